#!/usr/bin/env python3
"""A local UDP port whose datagrams go through a SOCKS 5 UDP association, for the end-to-end
scripts: lets a stock DNS client (kdig) ask through a SOCKS proxy.

Opens the association over TCP, binds 127.0.0.1 on a free port and writes that port to
--port-file. Each datagram that arrives there is sent to --target through the association (in the
SOCKS 5 UDP header); each answer of the association goes back, without the header, to the last
sender. Ends when the proxy closes the association or after --lifetime seconds.
"""

import argparse
import ipaddress
import select
import socket
import struct
import sys
import time


def host_port(text):
    host, port = text.rsplit(":", 1)
    return host, int(port)


def strip_header(data):
    """The payload behind a SOCKS 5 UDP header, or None when the header is broken."""
    if len(data) < 4 or data[2] != 0:
        return None
    atyp = data[3]
    if atyp == 1:
        start = 4 + 4
    elif atyp == 4:
        start = 4 + 16
    elif atyp == 3 and len(data) > 4:
        start = 5 + data[4]
    else:
        return None
    start += 2
    return data[start:] if len(data) >= start else None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--proxy", type=host_port, required=True)
    ap.add_argument("--target", type=host_port, required=True)
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--lifetime", type=float, default=120.0)
    args = ap.parse_args()

    ctl = socket.create_connection(args.proxy, timeout=10)
    ctl.sendall(b"\x05\x01\x00")
    if ctl.recv(2) != b"\x05\x00":
        sys.exit("the proxy refused the greeting")
    ctl.sendall(b"\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00")
    reply = ctl.recv(262)
    if len(reply) < 10 or reply[1] != 0 or reply[3] != 1:
        sys.exit("the proxy refused UDP ASSOCIATE: %r" % reply)
    relay = (str(ipaddress.IPv4Address(reply[4:8])), struct.unpack(">H", reply[8:10])[0])
    if relay[0] == "0.0.0.0":
        relay = (args.proxy[0], relay[1])

    out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    out.bind(("127.0.0.1", 0))
    local = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    local.bind(("127.0.0.1", 0))
    with open(args.port_file, "w") as f:
        f.write("%d\n" % local.getsockname()[1])

    header = b"\x00\x00\x00\x01" + ipaddress.IPv4Address(args.target[0]).packed + struct.pack(
        ">H", args.target[1])
    client = None
    end = time.monotonic() + args.lifetime
    while time.monotonic() < end:
        ready, _, _ = select.select([ctl, local, out], [], [], 1.0)
        if ctl in ready and not ctl.recv(1):
            return
        if local in ready:
            data, client = local.recvfrom(65535)
            out.sendto(header + data, relay)
        if out in ready:
            data, _ = out.recvfrom(65535)
            payload = strip_header(data)
            if payload is not None and client is not None:
                local.sendto(payload, client)


if __name__ == "__main__":
    main()
