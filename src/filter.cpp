// The capture filter, compiled once, with VLAN tags matched outside the filter program.
//
// The library's "vlan" moves the offsets of everything after it, so a filter that
// matches a frame with or without tags has to repeat the expression once per depth,
// and compiling it costs many times as much. Instead, the program set on the capture
// is "vlan" followed by the user's program: a tagged frame passes the first part, any
// other frame goes on to the second. For a tagged frame that reached us, the user's
// program then runs here on a copy of the frame without its tags.
#include "filter.h"

#include <cstring>
#include <vector>

#include "reader.h"

namespace {

constexpr int max_vlan_tags = 2;

bool is_vlan_type(uint16_t t) { return t == 0x8100 || t == 0x88a8 || t == 0x9100; }

struct state_t {
    bool active = false;            // tagged frames are checked here
    bool check_all = false;         // untagged ones too: the two programs could not be chained
    struct bpf_program user = {};   // the user's program
    std::vector<uint8_t> untagged;  // the frame without its tags; grows to the largest one
    unsigned long rejected = 0;
};
state_t st;

// first, then second where first rejects: each return of nothing in first becomes a
// jump to the start of second. False when first ends otherwise than in a constant.
bool chain(const bpf_program& first, const bpf_program& second, std::vector<bpf_insn>& out) {
    const u_int n = first.bf_len;
    out.assign(first.bf_insns, first.bf_insns + n);
    for (u_int i = 0; i < n; i++) {
        bpf_insn& in = out[i];
        if (BPF_CLASS(in.code) != BPF_RET) continue;
        if (BPF_RVAL(in.code) != BPF_K) return false;
        if (in.k == 0) in = {BPF_JMP | BPF_JA, 0, 0, n - i - 1};
    }
    out.insert(out.end(), second.bf_insns, second.bf_insns + second.bf_len);
    return true;
}

}  // namespace

int filter_set(pcap_t* pcap, int link, const char* text, bpf_u_int32 netmask, bool vlan) {
    filter_free();
    if (pcap_compile(pcap, &st.user, text, 1, netmask) != 0) return -1;
    if (!vlan || link != DLT_EN10MB) return pcap_setfilter(pcap, &st.user) == 0 ? 0 : -2;
    struct bpf_program tagged = {};
    if (pcap_compile(pcap, &tagged, "vlan", 1, netmask) != 0) return -2;
    std::vector<bpf_insn> both;
    bool ok = chain(tagged, st.user, both);
    pcap_freecode(&tagged);
    if (!ok) {
        // The capture passes everything and every frame is checked here.
        both = {BPF_STMT(BPF_RET | BPF_K, 0xffffffffu)};
        st.check_all = true;
    }
    struct bpf_program prog = {u_int(both.size()), both.data()};
    int rc = pcap_setfilter(pcap, &prog);  // the library keeps its own copy
    st.active = true;
    return rc == 0 ? 0 : -2;
}

bool filter_passes(const struct pcap_pkthdr* hdr, const uint8_t* frame) {
    if (!st.active) return true;
    reader r(frame, hdr->caplen);
    uint16_t type;
    if (!r.skip(12) || !r.be16(type)) return !st.check_all || pcap_offline_filter(&st.user, hdr, frame);
    if (!is_vlan_type(type) && !st.check_all) return true;  // the program set matched it
    int tags = 0;
    while (is_vlan_type(type) && tags < max_vlan_tags && r.skip(2) && r.be16(type)) tags++;
    // The addresses, then what follows the last tag.
    const size_t cut = size_t(tags) * 4;
    if (st.untagged.size() < hdr->caplen - cut) st.untagged.resize(hdr->caplen - cut);
    memcpy(st.untagged.data(), frame, 12);
    memcpy(st.untagged.data() + 12, frame + 12 + cut, hdr->caplen - 12 - cut);
    struct pcap_pkthdr h = *hdr;
    h.caplen -= uint32_t(cut);
    h.len = h.len >= cut ? h.len - uint32_t(cut) : 0;
    if (pcap_offline_filter(&st.user, &h, st.untagged.data())) return true;
    st.rejected++;
    return false;
}

unsigned long filter_rejected() { return st.rejected; }

void filter_free() {
    pcap_freecode(&st.user);
    st.user = {};
    st.active = st.check_all = false;
}
