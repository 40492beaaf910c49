#!/usr/bin/env python3
"""A STUN server of the smallest kind (RFC 5389, section 7 and 15.2): every Binding request gets a
Binding success response carrying XOR-MAPPED-ADDRESS, the transport address the request came from
as this server sees it, so that a host behind a NAT learns its public address. IPv4 only; no
authentication, no other methods. For tests where coturn is not installed.

  stun_reflector.py ADDRESS PORT   prints "listening PORT" once it serves"""

import socket
import struct
import sys

MAGIC = 0x2112A442
BINDING_REQUEST = 0x0001
BINDING_SUCCESS = 0x0101
XOR_MAPPED_ADDRESS = 0x0020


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
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((sys.argv[1], int(sys.argv[2])))
    print("listening", sock.getsockname()[1], flush=True)
    while True:
        data, source = sock.recvfrom(2048)
        reply = answer(data, source)
        if reply is not None:
            sock.sendto(reply, source)


if __name__ == "__main__":
    main()
