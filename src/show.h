// The control message printer. All output goes to the output sink (output.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "layers.h"
#include "term.h"

// Prints one distribution message body (old framing: 131 and the control tuple; new
// framing: the distribution header 68 first). Returns 0 when shown (an unknown
// operation included), -1 when it could not be read whole, *index then holding the
// position reached (counted from the control tuple after a distribution header).
int show_message(pinfo_t* pkt, const char* buf, int buflen, int* index);

// What show_message printed, part by part, for the JSON form: while `shown` points at
// one, show_message fills it with the operation's name and code and, for each part it
// printed, the part's name (from, to, reason, ...) and where its text begins and ends
// in what the sink wrote (positions as sink_written() counts them).
struct shown_part_t {
    std::string_view key;
    size_t begin, end;
};
struct shown_message_t {
    std::string_view op;  // "REG_SEND", "UNKNOWN", ...; empty until the code is read
    long code = -1;
    int count = 0;
    shown_part_t part[8];
    int64_t reply_usec = -1;  // the wire time since the call this message answers, if any
};
extern shown_message_t* shown;
