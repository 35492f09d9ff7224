// The term printer and the control message printer.
#include "show.h"

// The control message display is not built yet: every message is shown as its
// header line, the position and the dump.
int show_message(pinfo_t*, const char*, int, int*) { return -1; }
