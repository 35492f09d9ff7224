/*
 * Builds handshake and distribution messages by joining big-endian fields, and the dump text for
 * bodies that cannot be decoded. Each length field counts the bytes after itself; it is 2 bytes
 * wide in the handshake builders and 4 in tick and dist_msg. dist_body takes the output of
 * dist_msg, and its result can go to undecoded_item.
 */
#include "support/expect.h"

#include <cstdio>

const std::string extended_hint = "distpeek: this looks like Erlang/OTP 23 or later; -e decodes it\n";

// 7 is the tag (1), the version (2) and the flags (4); a node name of 3 bytes gives length 10.
bytes hs_name(uint32_t flags, const std::string& node) {
    return be16(uint32_t(7 + node.size())) + str("n") + be16(5) + be32(flags) + str(node);
}
bytes hs_challenge(uint32_t flags, uint32_t challenge, const std::string& node) {
    return be16(uint32_t(11 + node.size())) + str("n") + be16(5) + be32(flags) + be32(challenge) + str(node);
}
bytes hs_status(const std::string& text) { return be16(uint32_t(1 + text.size())) + str("s") + str(text); }
// The length is fixed at 1 + 4 + 16, so digest16 must hold exactly 16 bytes.
bytes hs_reply(uint32_t challenge, const bytes& digest16) {
    return be16(21) + str("r") + be32(challenge) + digest16;
}
bytes hs_ack(const bytes& digest16) { return be16(17) + str("a") + digest16; }
bytes tick() { return be32(0); }
// 15 is the tag (1), flags (8), creation (4) and the name's own length field (2).
bytes hs_v6_name(uint64_t flags, uint32_t creation, const std::string& node) {
    return be16(uint32_t(15 + node.size())) + str("N") + be64(flags) + be32(creation) +
           be16(uint32_t(node.size())) + str(node);
}
bytes hs_v6_challenge(uint64_t flags, uint32_t challenge, uint32_t creation, const std::string& node) {
    return be16(uint32_t(19 + node.size())) + str("N") + be64(flags) + be32(challenge) + be32(creation) +
           be16(uint32_t(node.size())) + str(node);
}

bytes dist_msg(const bytes& rest) { return be32(uint32_t(3 + rest.size())) + bytes{131, 68, 0} + rest; }
// Needs at least 5 bytes: it drops the 4-byte length and the 131, so the body starts at 68.
bytes dist_body(const bytes& msg) { return bytes(msg.begin() + 5, msg.end()); }

std::string hexdump(const bytes& b) {
    std::string out;
    for (size_t line = 0; line < b.size(); line += 16) {
        std::string text;
        for (size_t i = 0; i < 16; i++) {
            if (i == 8) out += ' ';
            if (line + i < b.size()) {
                char h[4];
                snprintf(h, sizeof h, "%02x ", b[line + i]);
                out += h;
                uint8_t c = b[line + i];
                text += (c >= 32 && c <= 126) ? char(c) : '.';
            } else {
                // Missing bytes of the last line are padded, so it is as long as the others: 48
                // for hex, 1 in the middle, 2 before the text, 16 of text and the newline make 68.
                out += "   ";
                text += ' ';
            }
        }
        out += "  " + text + "\n";
    }
    return out;
}

std::string undecoded_item(const std::string& header, const bytes& body, int pos) {
    return header + " (header truncated at pos " + std::to_string(pos) + ")\ndump\n" + hexdump(body) + "\n\n";
}
