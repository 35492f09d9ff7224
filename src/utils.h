// Small utilities of the front end: time stamps, the local time offset, the interface MTU.
#pragma once

#include <ctime>
#include <sys/time.h>

extern int thiszone;

unsigned int gmt2local(time_t t);
void show_time(const struct timeval* tv);
int get_mtu(const char* device);
