#!/usr/bin/env python3
"""Large datagrams through quarl: a SOCKS 5 UDP association and a UDP port-forward inbound, both to
an echo server of our own on loopback. Each datagram must come back whole; one too large for the
SOCKS header to fit in an IPv4 datagram is dropped and the session goes on.

usage: udp_datagrams.py SOCKS_PORT FORWARD_PORT ECHO_PORT
"""
import socket
import struct
import sys
import threading

socks_port, forward_port, echo_port = (int(a) for a in sys.argv[1:4])
BIG = b"big"  # the echo server answers this with the largest IPv4 datagram
LARGEST = 65507

def echo():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
    s.bind(("127.0.0.1", echo_port))
    while True:
        data, peer = s.recvfrom(70000)
        s.sendto(b"x" * LARGEST if data == BIG else data, peer)

def udp_socket():
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
    u.bind(("127.0.0.1", 0))
    u.settimeout(5)
    return u

threading.Thread(target=echo, daemon=True).start()
failures = 0
def check(what, ok):
    global failures
    print(("ok   " if ok else "FAIL ") + what)
    failures += not ok

ctl = socket.create_connection(("127.0.0.1", socks_port), timeout=5)
ctl.sendall(b"\x05\x01\x00")
assert ctl.recv(2) == b"\x05\x00"
u = udp_socket()
ctl.sendall(b"\x05\x03\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", u.getsockname()[1]))
rep = ctl.recv(10)
assert rep[1] == 0, rep
relay = (socket.inet_ntoa(rep[4:8]), struct.unpack(">H", rep[8:10])[0])
header = b"\x00\x00\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", echo_port)

# The largest payload that fits with the 10-byte header in an IPv4 datagram is 65497.
for size in (8122, 8123, 60000, LARGEST - len(header)):
    payload = bytes((i * 7) % 251 for i in range(size))
    u.sendto(header + payload, relay)
    data, _ = u.recvfrom(70000)
    check(f"socks udp {size} bytes come back whole", data[:10] == header and data[10:] == payload)

u.sendto(header + BIG, relay)
try:
    data, _ = u.recvfrom(70000)
    check("a reply too large for its SOCKS header is dropped, not cut", False)
except socket.timeout:
    check("a reply too large for its SOCKS header is dropped, not cut", True)
u.sendto(header + b"after", relay)
data, _ = u.recvfrom(70000)
check("the association's session goes on", data[10:] == b"after")

f = udp_socket()
for size in (8132, 8133, 60000, LARGEST):
    payload = bytes((i * 13) % 251 for i in range(size))
    f.sendto(payload, ("127.0.0.1", forward_port))
    data, _ = f.recvfrom(70000)
    check(f"port-forward udp {size} bytes come back whole", data == payload)
sys.exit(1 if failures else 0)
