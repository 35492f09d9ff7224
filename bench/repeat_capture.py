#!/usr/bin/env python3
"""Writes a classic pcap file holding N copies of one, one after the other.

   repeat_capture.py IN N OUT

Every copy moves the TCP ports of its IPv4 packets (Ethernet, Linux cooked or raw IP
links) by a step of its own and its time stamps past the end of the copy before, so
that each copy is new connections with new sequence numbers: decoded in full, not
passed over as a retransmission."""
import struct
import sys

LINK_L3_OFFSET = {1: 14, 113: 16, 276: 20, 101: None, 12: 0}


def records(data, endian):
    pos = 24
    hdr = struct.Struct(endian + "IIII")
    while pos + 16 <= len(data):
        sec, usec, caplen, length = hdr.unpack_from(data, pos)
        yield sec, usec, caplen, length, data[pos + 16:pos + 16 + caplen]
        pos += 16 + caplen


def main():
    src, n, dst = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    data = open(src, "rb").read()
    magic = data[:4]
    endian = {b"\xd4\xc3\xb2\xa1": "<", b"\xa1\xb2\xc3\xd4": ">",
              b"\x4d\x3c\xb2\xa1": "<", b"\xa1\xb2\x3c\x4d": ">"}.get(magic)
    if endian is None:
        sys.exit("not a classic pcap file (pcapng is not handled)")
    link = struct.unpack_from(endian + "I", data, 20)[0] & 0xFFFF
    l3 = LINK_L3_OFFSET.get(link, 14) if link != 101 else 0
    recs = list(records(data, endian))
    if not recs:
        sys.exit("no packets")
    span = recs[-1][0] - recs[0][0] + 1
    hdr = struct.Struct(endian + "IIII")
    with open(dst, "wb") as out:
        out.write(data[:24])
        for k in range(n):
            for sec, usec, caplen, length, frame in recs:
                frame = bytearray(frame)
                ip = l3
                if k and len(frame) >= ip + 20 and frame[ip] >> 4 == 4 and frame[ip + 9] == 6:
                    tcp = ip + (frame[ip] & 15) * 4
                    if len(frame) >= tcp + 4:
                        for off in (tcp, tcp + 2):
                            port = struct.unpack_from(">H", frame, off)[0]
                            struct.pack_into(">H", frame, off, (port + 7 * k) % 65536)
                out.write(hdr.pack(sec + k * span, usec, caplen, length))
                out.write(frame)


if __name__ == "__main__":
    main()
