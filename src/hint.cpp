#include "hint.h"

#include <cstdio>

#include "distpeek.h"

void hint_extended() {
    static bool given = false;
    if (given || conf->show_extended) return;
    given = true;
    fputs("distpeek: this looks like Erlang/OTP 23 or later; -e decodes it\n", stderr);
}
