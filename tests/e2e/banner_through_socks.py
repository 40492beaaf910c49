#!/usr/bin/env python3
"""A server-first exchange through a SOCKS 5 proxy, for the end-to-end scripts: starts a loopback
server that sends a banner as soon as a connection arrives, connects to it through the proxy
without sending anything, and prints how long the banner took to arrive (the proxy must open its
server connection without waiting for client data)."""

import argparse
import socket
import struct
import sys
import threading
import time


def banner_server(sock, banner):
    conn, _ = sock.accept()
    with conn:
        conn.sendall(banner)
        conn.recv(1)  # until the client leaves


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--proxy", required=True, help="HOST:PORT of the SOCKS 5 proxy")
    p.add_argument("--timeout", type=float, default=10.0)
    args = p.parse_args()
    host, port = args.proxy.rsplit(":", 1)
    banner = b"220 kivo banner\r\n"
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(1)
    threading.Thread(target=banner_server, args=(srv, banner), daemon=True).start()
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
    got = b""
    try:
        while len(got) < len(banner):
            data = c.recv(100)
            if not data:
                break
            got += data
    except socket.timeout:
        sys.exit("no banner within %.0f s" % args.timeout)
    if got != banner:
        sys.exit("wrong banner: %r" % got)
    print("banner after %.0f ms" % ((time.monotonic() - start) * 1000))
    c.close()


if __name__ == "__main__":
    main()
