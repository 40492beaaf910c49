#!/usr/bin/env python3
"""A STUN server of the smallest kind (RFC 5389, section 7 and 15.2): every Binding request gets a
Binding success response carrying XOR-MAPPED-ADDRESS, the transport address the request came from
as this server sees it, so that a host behind a NAT learns its public address. IPv4 only; no
authentication, no other methods. For tests where coturn is not installed.

Given a second address it also serves the CHANGE-REQUEST attribute of NAT behaviour discovery
(RFC 5780, section 7.2, with RFC 3489's flags: 0x4 change IP, 0x2 change port): it listens on both
addresses at PORT and PORT+1 and answers from the address and port the flags ask for, the way
miniupnpd tests that nothing upstream filters what it forwards.

  stun_reflector.py ADDRESS PORT [ALTERNATE]   prints "listening PORT" once it serves"""

import select
import socket
import struct
import sys

MAGIC = 0x2112A442
BINDING_REQUEST = 0x0001
BINDING_SUCCESS = 0x0101
XOR_MAPPED_ADDRESS = 0x0020
CHANGE_REQUEST = 0x0003
CHANGE_IP = 0x04
CHANGE_PORT = 0x02


def change_flags(request):
    """The flags of a CHANGE-REQUEST attribute, 0 without one."""
    at = 20
    while at + 4 <= len(request):
        kind, length = struct.unpack("!HH", request[at:at + 4])
        if kind == CHANGE_REQUEST and length == 4 and at + 8 <= len(request):
            return struct.unpack("!I", request[at + 4:at + 8])[0]
        at += 4 + (length + 3) // 4 * 4
    return 0


def answer(request, source):
    if len(request) < 20:
        return None
    kind, length, magic = struct.unpack("!HHI", request[:8])
    # The two top bits of a STUN message type are zero; the length counts the attributes only.
    if kind != BINDING_REQUEST or magic != MAGIC or length != len(request) - 20 or length % 4:
        return None
    transaction = request[8:20]
    ip, port = source
    xport = port ^ (MAGIC >> 16)
    xaddr = struct.unpack("!I", socket.inet_aton(ip))[0] ^ MAGIC
    value = struct.pack("!BBHI", 0, 0x01, xport, xaddr)
    attr = struct.pack("!HH", XOR_MAPPED_ADDRESS, len(value)) + value
    return struct.pack("!HHI", BINDING_SUCCESS, len(attr), MAGIC) + transaction + attr


def main():
    port = int(sys.argv[2])
    addrs = sys.argv[1:2] + sys.argv[3:4]
    # (address index, port index) -> socket; one socket alone without an alternate address.
    socks = {}
    for i, addr in enumerate(addrs):
        for j in range(2 if len(addrs) > 1 else 1):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind((addr, port + j))
            socks[(i, j)] = s
    print("listening", port, flush=True)
    where = {s: key for key, s in socks.items()}
    while True:
        ready, _, _ = select.select(list(socks.values()), [], [])
        for sock in ready:
            data, source = sock.recvfrom(2048)
            reply = answer(data, source)
            if reply is None:
                continue
            i, j = where[sock]
            if len(addrs) > 1:
                flags = change_flags(data)
                if flags & CHANGE_IP:
                    i = 1 - i
                if flags & CHANGE_PORT:
                    j = 1 - j
            socks[(i, j)].sendto(reply, source)


if __name__ == "__main__":
    main()
