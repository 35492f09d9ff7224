// The term printer and the control message printer. All output goes to the output sink (output.h).
#pragma once

#include "decode.h"
#include "layers.h"

// Prints the term at buf[*index] (a leading version byte is passed over). Returns 0
// with *index past the term when it was printed whole; -1 when a truncation mark
// ("...") or an unknown tag was printed at some level, *index then being at the start
// of the innermost term not printed. Nesting deeper than max_term_depth (decode.h)
// prints the truncation mark.
int show_term(const char* buf, int buflen, int* index);
// "#Pid<node.num.serial.creation>", after "prefix " when a prefix is given.
void show_pid(const erlang_pid* pid, const char* prefix);
void show_ref(const erlang_ref* ref);
void show_trace(const erlang_trace* t);

// Prints one distribution message body (old framing: 131 and the control tuple; new
// framing: the distribution header 68 first). Returns 0 when shown (an unknown
// operation included), -1 when it could not be read whole, *index then holding the
// position reached (counted from the control tuple after a distribution header).
int show_message(pinfo_t* pkt, const char* buf, int buflen, int* index);
