// The control message printer. All output goes to the output sink (output.h).
#pragma once

#include "layers.h"
#include "term.h"

// Prints one distribution message body (old framing: 131 and the control tuple; new
// framing: the distribution header 68 first). Returns 0 when shown (an unknown
// operation included), -1 when it could not be read whole, *index then holding the
// position reached (counted from the control tuple after a distribution header).
int show_message(pinfo_t* pkt, const char* buf, int buflen, int* index);
