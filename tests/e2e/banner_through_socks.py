#!/usr/bin/env python3
"""A server-first exchange through a SOCKS 5 proxy, for the end-to-end scripts: starts a loopback
server that sends a banner as soon as a connection arrives (and then, with --bytes, that many
random bytes), connects to it through the proxy without ever sending anything after the CONNECT
request, checks that everything arrives as sent and prints how long the banner took to arrive (the
proxy must open its server connection without waiting for client data)."""

import argparse
import os
import socket
import struct
import sys
import threading
import time


def banner_server(sock, banner, body):
    conn, _ = sock.accept()
    with conn:
        conn.sendall(banner)
        conn.sendall(body)
        conn.recv(1)  # until the client leaves


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--proxy", required=True, help="HOST:PORT of the SOCKS 5 proxy")
    p.add_argument("--bytes", type=int, default=0, help="random bytes the server sends after the banner")
    p.add_argument("--timeout", type=float, default=10.0)
    args = p.parse_args()
    host, port = args.proxy.rsplit(":", 1)
    banner = b"220 kivo banner\r\n"
    body = os.urandom(args.bytes)
    want = banner + body
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(1)
    threading.Thread(target=banner_server, args=(srv, banner, body), daemon=True).start()
    target = srv.getsockname()[1]
    c = socket.create_connection((host, int(port)), timeout=args.timeout)
    c.sendall(b"\x05\x01\x00")
    if c.recv(2) != b"\x05\x00":
        sys.exit("the proxy refused the greeting")
    c.sendall(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", target))
    reply = c.recv(10)
    if len(reply) < 2 or reply[1] != 0:
        sys.exit("the proxy refused the connection: %r" % reply)
    start = time.monotonic()
    banner_ms = None
    got = bytearray()
    try:
        while len(got) < len(want):
            data = c.recv(1 << 16)
            if not data:
                break
            got += data
            if banner_ms is None and len(got) >= len(banner):
                banner_ms = (time.monotonic() - start) * 1000
    except socket.timeout:
        sys.exit("%d of %d bytes within %.0f s of silence" % (len(got), len(want), args.timeout))
    if bytes(got[: len(banner)]) != banner[: len(got)]:
        sys.exit("wrong banner: %r" % bytes(got[: len(banner)]))
    if len(got) != len(want):
        sys.exit("the stream ended after %d of %d bytes" % (len(got), len(want)))
    if got != want:
        sys.exit("the %d bytes after the banner differ from those sent" % args.bytes)
    print("banner after %.0f ms, %d bytes in all" % (banner_ms, len(got)))
    c.close()


if __name__ == "__main__":
    main()
