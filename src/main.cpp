#include "distpeek.h"

int main(int argc, char** argv) { return distpeek_main(argc, argv); }
