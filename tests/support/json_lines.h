// Test support: JSON Lines read by a JSON parser outside distpeek (Python's json
// module), so that what the tests call valid is what other programs accept.
#pragma once

#include <string>

struct json_lines_result {
    bool ok = false;
    std::string error;      // the first line that failed and why, when !ok
    std::string canonical;  // each line's object again: keys sorted, ASCII only, one a line
};

// Checks that `text` is lines ending in "\n", each one JSON object in strict UTF-8 (no
// overlong forms, no surrogates, no raw control characters in strings), and gives
// each object back in a canonical form (Python's json.dumps, sort_keys, ensure_ascii)
// that tests compare exactly.
json_lines_result parse_json_lines(const std::string& text);
