// The out-of-line part of the short-run helpers.
#include "bytes.h"

void copy_long(char* d, const char* s, size_t n) { memcpy(d, s, n); }
