#!/usr/bin/env python3
"""A user-space UDP NAT of the hardest common kind for hole punching: symmetric, with ports given out
in sequence. Every new (inside address, inside port, outside address, outside port) gets the next
public port, so a host behind it shows each destination a different port, one above the last; only
the destination a mapping was made for may answer through it (address- and port-dependent
filtering). Mappings never expire: a test's run is short.

It runs in the NAT's network namespace, where the routing sends the UDP of the inside network into
the TUN device it opens. It sends each datagram on from a socket bound to the public address and the
mapping's port, and writes each answer back into the TUN device as an IPv4 datagram addressed to the
inside host, which the kernel routes to it. IPv4 only; fragments are dropped.

  seq_nat.py TUN PUBLIC FIRST_PORT   prints "ready" once the device exists, then one
                                     "map INSIDE -> OUTSIDE as PORT" line per mapping"""

import fcntl
import os
import select
import socket
import struct
import sys

TUNSETIFF = 0x400454CA
IFF_TUN = 0x0001
IFF_NO_PI = 0x1000
UDP = 17


def checksum(header):
    total = 0
    for i in range(0, len(header), 2):
        total += (header[i] << 8) | header[i + 1]
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def ipv4_udp(src, dst, payload):
    """An IPv4 datagram from src to dst ((ip, port) pairs); the UDP checksum left out (zero)."""
    udp = struct.pack("!HHHH", src[1], dst[1], 8 + len(payload), 0) + payload
    header = bytearray(struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0x4000, 64, UDP, 0,
                                   socket.inet_aton(src[0]), socket.inet_aton(dst[0])))
    header[10:12] = struct.pack("!H", checksum(header))
    return bytes(header) + udp


def parse(packet):
    """(inside, outside, payload) of an unfragmented IPv4 UDP datagram, else None."""
    if len(packet) < 28 or packet[0] >> 4 != 4:
        return None
    ihl = (packet[0] & 0x0F) * 4
    total, frag, proto = struct.unpack("!H", packet[2:4])[0], struct.unpack("!H", packet[6:8])[0], packet[9]
    if proto != UDP or ihl < 20 or total > len(packet) or frag & 0x3FFF:
        return None
    src, dst = socket.inet_ntoa(packet[12:16]), socket.inet_ntoa(packet[16:20])
    sport, dport, length = struct.unpack("!HHH", packet[ihl:ihl + 6])
    if length < 8 or ihl + length > total:
        return None
    return (src, sport), (dst, dport), packet[ihl + 8:ihl + length]


def main():
    name, public, next_port = sys.argv[1], sys.argv[2], int(sys.argv[3])
    tun = os.open("/dev/net/tun", os.O_RDWR)
    fcntl.ioctl(tun, TUNSETIFF, struct.pack("16sH", name.encode(), IFF_TUN | IFF_NO_PI))
    print("ready", flush=True)
    mappings = {}  # (inside, outside) -> socket
    owner = {}  # socket -> (inside, outside)
    while True:
        ready, _, _ = select.select([tun] + list(owner), [], [])
        for r in ready:
            if r is tun:
                got = parse(os.read(tun, 65536))
                if got is None:
                    continue
                inside, outside, payload = got
                sock = mappings.get((inside, outside))
                if sock is None:
                    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                    while True:
                        try:
                            sock.bind((public, next_port))
                            break
                        except OSError:
                            next_port += 1
                    print("map %s:%d -> %s:%d as %d" % (inside + outside + (next_port,)), flush=True)
                    next_port += 1
                    mappings[(inside, outside)] = sock
                    owner[sock] = (inside, outside)
                try:
                    sock.sendto(payload, outside)
                except OSError:
                    pass
            else:
                inside, outside = owner[r]
                try:
                    payload, source = r.recvfrom(65536)
                except OSError:
                    continue
                if source != outside:
                    continue
                os.write(tun, ipv4_udp(outside, inside, payload))


if __name__ == "__main__":
    main()
