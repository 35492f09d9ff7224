/*
 * Writes the text and a small Python script to temporary files, runs python3 on them through a
 * shell, and turns what the script prints into a result. The first printed line decides between
 * success and error.
 */
#include "support/json_lines.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "support/capture.h"

namespace {

// The script exits with 0 for bad input too and reports it in its output, so a nonzero status
// means that python3 itself failed. Empty input passes with no objects.
const char* const checker = R"PY(
import json, sys
data = sys.stdin.buffer.read()
if data and not data.endswith(b"\n"):
    print("ERROR: the last line has no newline"); sys.exit(0)
out = []
for i, raw in enumerate(data.split(b"\n")[:-1], 1):
    try:
        obj = json.loads(raw.decode("utf-8", "strict"), strict=True)
    except Exception as e:
        print("ERROR: line %d: %s: %r" % (i, e, raw[:200])); sys.exit(0)
    if not isinstance(obj, dict):
        print("ERROR: line %d is no object" % i); sys.exit(0)
    out.append(json.dumps(obj, sort_keys=True, ensure_ascii=True))
print("OK")
for o in out: print(o)
)PY";

}  // namespace

json_lines_result parse_json_lines(const std::string& text) {
    static int serial = 0;
    const std::string in = temp_path("json-lines-" + std::to_string(getpid()) + "-" + std::to_string(serial++));
    {
        // The inner block closes the file, so its content is flushed before python3 reads it.
        std::ofstream f(in, std::ios::binary);
        f << text;
    }
    const std::string py = in + ".py";
    {
        std::ofstream f(py);
        f << checker;
    }
    const std::string cmd = "python3 " + py + " < " + in;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) throw std::runtime_error("cannot run python3");
    std::string out;
    char buf[65536];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    int st = pclose(p);
    unlink(in.c_str());
    unlink(py.c_str());
    json_lines_result r;
    if (st != 0 || !out.starts_with("OK\n")) {
        r.error = out.empty() ? "python3 failed" : out;
        return r;
    }
    r.ok = true;
    // Skips the 3 characters of "OK\n".
    r.canonical = out.substr(3);
    return r;
}
