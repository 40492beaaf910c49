#!/usr/bin/env python3
"""Abuse of quarl's DNS port (a port-forward inbound routed to the "dns" outbound).

  spoof PORT: one DNS reply whose source is the DNS port itself (raw socket, needs root), then a
    query of our own, which must be answered.
  pipeline PORT PID COUNT: COUNT queries for static.test pipelined on one TCP connection and read
    slowly; every reply must come back whole. Prints quarl's resident memory before and after
    (kB), from /proc/PID/status.
"""
import socket
import struct
import sys
import threading
import time


def message(ident, flags, name=b"static.test"):
    m = struct.pack(">HHHHHH", ident, flags, 1, 0, 0, 0)
    for label in name.split(b"."):
        m += bytes([len(label)]) + label
    return m + b"\x00" + struct.pack(">HH", 1, 1)


def spoof(port):
    reply = message(0x4242, 0x8180)
    length = 8 + len(reply)
    lo = socket.inet_aton("127.0.0.1")
    ip = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + length, 0x1234, 0, 64, socket.IPPROTO_UDP, 0,
                     lo, lo)
    udp = struct.pack(">HHHH", port, port, length, 0) + reply  # checksum 0: none, on IPv4
    raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    raw.sendto(ip + udp, ("127.0.0.1", 0))
    c = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    c.settimeout(5)
    c.sendto(message(0x0707, 0x0100), ("127.0.0.1", port))
    data = c.recv(4096)
    ident, flags = struct.unpack(">HH", data[:4])
    if ident != 0x0707 or not flags & 0x8000:
        print("FAIL the query after the spoofed reply got", data)
        return 1
    print("ok   the query after the spoofed reply is answered")
    return 0


def rss(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def pipeline(port, pid, count):
    before = rss(pid)
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
    blob = b"".join(struct.pack(">H", len(m)) + m
                    for m in (message(i & 0xFFFF, 0x0100) for i in range(count)))
    threading.Thread(target=lambda: s.sendall(blob), daemon=True).start()
    pending, replies, bad, highest = b"", 0, 0, before
    while replies < count:
        chunk = s.recv(1024)
        if not chunk:
            break
        time.sleep(0.0005)  # a slow reader
        pending += chunk
        while len(pending) >= 2:
            n = struct.unpack(">H", pending[:2])[0]
            if len(pending) < 2 + n:
                break
            msg, pending = pending[2:2 + n], pending[2 + n:]
            flags, questions = struct.unpack(">HH", msg[2:6])
            if not flags & 0x8000 or questions != 1 or b"\x06static\x04test\x00" not in msg:
                bad += 1
            replies += 1
            if replies % 1000 == 0:
                highest = max(highest, rss(pid))
    print(f"replies {replies} of {count}, malformed {bad}, bytes left over {len(pending)}")
    print(f"quarl resident memory (kB): before {before}, highest while reading {highest}")
    if replies != count or bad or pending:
        print("FAIL pipelined queries did not all come back whole")
        return 1
    print("ok   pipelined queries all come back whole")
    return 0


if sys.argv[1] == "spoof":
    sys.exit(spoof(int(sys.argv[2])))
sys.exit(pipeline(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])))
