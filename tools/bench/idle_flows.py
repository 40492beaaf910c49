#!/usr/bin/env python3
"""Many idle TCP flows, for memory-per-flow figures.

  idle_flows.py hold PORT
      accepts connections on PORT (every address), sends each one byte so that its client knows
      the whole path is up, and keeps them open; prints "listening PORT" once it serves.
  idle_flows.py open COUNT HOST PORT [--socks HOST:PORT] [--pid PID]
      opens COUNT connections to HOST:PORT (through a SOCKS5 proxy when given), waits for each
      one's byte, then prints the resident memory of PID (the proxy under test) before and after,
      and per flow, as one line of JSON, and closes everything.
"""

import argparse
import json
import resource
import selectors
import socket
import struct
import sys
import time


def raise_nofile():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def hold(port):
    raise_nofile()
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("0.0.0.0", port))
    srv.listen(4096)
    srv.setblocking(False)
    sel = selectors.DefaultSelector()
    sel.register(srv, selectors.EVENT_READ)
    held = []
    print(f"listening {port}", flush=True)
    while True:
        for key, _ in sel.select():
            if key.fileobj is srv:
                while True:
                    try:
                        c, _ = srv.accept()
                    except BlockingIOError:
                        break
                    c.setblocking(False)
                    try:
                        c.send(b"!")
                    except OSError:
                        c.close()
                        continue
                    held.append(c)


def open_flows(count, host, port, socks, pid, limit):
    raise_nofile()
    before = rss_kib(pid) if pid else 0
    sel = selectors.DefaultSelector()
    pending = {}
    target = socket.inet_aton(host)
    socks_addr = None
    if socks:
        h, p = socks.rsplit(":", 1)
        socks_addr = (h, int(p))
    # Each flow: connect, (SOCKS greeting, reply, request, reply), then the holder's byte.
    socks_reply = b"\x05\x00"
    connect_reply_len = 10
    started = time.monotonic()
    opened = []
    batch = 200
    i = 0
    while i < count or pending:
        while i < count and len(pending) < batch:
            s = socket.socket()
            s.setblocking(False)
            try:
                s.connect(socks_addr or (host, port))
            except BlockingIOError:
                pass
            state = {"stage": "connect", "buf": b""}
            pending[s] = state
            sel.register(s, selectors.EVENT_WRITE, state)
            i += 1
        if time.monotonic() - started > limit:
            print(json.dumps({"error": f"only {len(opened)} of {count} flows in {limit} s"}))
            return 1
        for key, ev in sel.select(timeout=1.0):
            s, st = key.fileobj, key.data
            if st["stage"] == "connect":
                err = s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                if err:
                    print(json.dumps({"error": f"connect: {err}"}))
                    return 1
                if socks_addr:
                    s.send(b"\x05\x01\x00")
                    st["stage"] = "greeting"
                else:
                    st["stage"] = "byte"
                sel.modify(s, selectors.EVENT_READ, st)
                continue
            data = s.recv(64)
            if not data:
                print(json.dumps({"error": f"closed at {st['stage']}"}))
                return 1
            st["buf"] += data
            if st["stage"] == "greeting" and len(st["buf"]) >= 2:
                if st["buf"][:2] != socks_reply:
                    print(json.dumps({"error": "SOCKS greeting refused"}))
                    return 1
                st["buf"] = st["buf"][2:]
                s.send(b"\x05\x01\x00\x01" + target + struct.pack(">H", port))
                st["stage"] = "reply"
            if st["stage"] == "reply" and len(st["buf"]) >= connect_reply_len:
                if st["buf"][1] != 0:
                    print(json.dumps({"error": f"SOCKS reply {st['buf'][1]}"}))
                    return 1
                st["buf"] = st["buf"][connect_reply_len:]
                st["stage"] = "byte"
            if st["stage"] == "byte" and st["buf"]:
                sel.unregister(s)
                del pending[s]
                opened.append(s)
    # Let the proxy settle its buffers before reading its memory.
    time.sleep(1.0)
    after = rss_kib(pid) if pid else 0
    print(json.dumps({"flows": len(opened), "rss_before_kib": before, "rss_after_kib": after,
                      "kib_per_flow": round((after - before) / max(1, len(opened)), 2),
                      "seconds": round(time.monotonic() - started, 2)}), flush=True)
    for s in opened:
        s.close()
    return 0


def main():
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest="cmd", required=True)
    h = sub.add_parser("hold")
    h.add_argument("port", type=int)
    o = sub.add_parser("open")
    o.add_argument("count", type=int)
    o.add_argument("host")
    o.add_argument("port", type=int)
    o.add_argument("--socks")
    o.add_argument("--pid", type=int, default=0)
    o.add_argument("--limit", type=float, default=120.0)
    a = ap.parse_args()
    if a.cmd == "hold":
        hold(a.port)
        return 0
    return open_flows(a.count, a.host, a.port, a.socks, a.pid, a.limit)


if __name__ == "__main__":
    sys.exit(main())
