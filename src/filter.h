// The capture filter. The user's expression is compiled once. With extended decoding on
// Ethernet it also matches frames inside one or two VLAN tags: the capture passes every
// tagged frame, and distpeek applies the same program to the frame with its tags taken
// out.
#pragma once

#include <cstdint>
#include <pcap/pcap.h>

// Compiles text and sets it on the capture: 0; -1 when text does not compile, -2 when
// the program cannot be set, with the library's reason in pcap_geterr(pcap).
[[nodiscard]] int filter_set(pcap_t* pcap, int link, const char* text, bpf_u_int32 netmask, bool vlan);
// Whether a frame the capture passed matches the filter: false only for a tagged frame
// whose untagged form the filter rejects.
[[nodiscard]] bool filter_passes(const struct pcap_pkthdr* hdr, const uint8_t* frame);
// Tagged frames the capture passed and filter_passes rejected.
unsigned long filter_rejected();
void filter_free();
