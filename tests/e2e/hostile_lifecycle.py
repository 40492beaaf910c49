#!/usr/bin/env python3
"""Hostile checks of the core's life cycle, run by hand (they take minutes and print figures):

  hostile_lifecycle.py fds QUARL             quarl under `ulimit -n 256`: 300 concurrent flows, all
                                             closed, then a new flow must be relayed
  hostile_lifecycle.py stop QUARL_SO         Stop with four flows relaying: how long it takes, and
                                             whether any byte passes after it
  hostile_lifecycle.py cycles QUARL_SO [N]   N (200) Start/Stop cycles under traffic: descriptors,
                                             threads and memory at the start and the end
  hostile_lifecycle.py sigterm QUARL [N]     N (50) rounds of SIGTERM under a connection flood: every
                                             exit status must be 0

Everything runs on loopback: an echo server and a "black hole" (a listener whose queue is full, so
that dials to it stay pending) of the script's own, quarl's SOCKS inbound on a free port and its
direct outbound. Exit status 0 when every check held.
"""

import ctypes
import os
import resource
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

failures = []


def fail(msg):
    print("FAIL:", msg, flush=True)
    failures.append(msg)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


class Echo:
    """Echoes every stream; counts the bytes it received."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4096)
        self.port = self.sock.getsockname()[1]
        self.received = 0
        self.ended = 0
        self.lock = threading.Lock()
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(c,), daemon=True).start()

    def serve(self, c):
        c.settimeout(60)
        try:
            while True:
                b = c.recv(65536)
                if not b:
                    break
                with self.lock:
                    self.received += len(b)
                c.sendall(b)
        except OSError:
            pass
        with self.lock:
            self.ended += 1
        c.close()


class BlackHole:
    """A listener with a full queue: a connect to it waits for ever."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(0)
        self.port = self.sock.getsockname()[1]
        self.fillers = []
        for _ in range(4):
            f = socket.socket()
            f.setblocking(False)
            try:
                f.connect(("127.0.0.1", self.port))
            except BlockingIOError:
                pass
            self.fillers.append(f)


def socks_connect(proxy, port, timeout=10, wait_reply=True):
    s = socket.create_connection(("127.0.0.1", proxy), timeout=timeout)
    s.sendall(b"\x05\x01\x00")
    if recv_n(s, 2) != b"\x05\x00":
        raise OSError("socks greeting refused")
    s.sendall(b"\x05\x01\x00\x01\x7f\x00\x00\x01" + struct.pack(">H", port))
    if wait_reply:
        r = recv_n(s, 10)
        if r[:2] != b"\x05\x00":
            raise OSError("socks connect refused: %r" % r)
    return s


def recv_n(s, n):
    out = b""
    while len(out) < n:
        b = s.recv(n - len(out))
        if not b:
            break
        out += b
    return out


def socks_config(port):
    """TmConfig { inbound_manager { handlers { address, tag, port, SOCKS } } }, binary."""

    def varint(v):
        out = b""
        while v >= 0x80:
            out += bytes([(v & 0x7F) | 0x80])
            v >>= 7
        return out + bytes([v])

    def field(n, b):
        return varint(n << 3 | 2) + varint(len(b)) + b

    any_ = field(1, b"type.googleapis.com/kivo.proxy.socks.SocksServerConfig")
    handler = field(1, b"127.0.0.1") + field(2, b"socks-in") + varint(3 << 3) + varint(port)
    handler += field(7, any_)
    return field(1, field(1, handler))


def json_config(port, log=False):
    text = (
        '{"inboundManager": {"handlers": [{"tag": "socks-in", "address": "127.0.0.1", "port": %d,'
        ' "protocol": {"@type": "type.googleapis.com/kivo.proxy.socks.SocksServerConfig"}}]}'
        % port
    )
    if log:
        text += ', "log": {"logLevel": "WARN", "consoleWriter": true}'
    return text + "}"


def wait_listening(port, proc=None, limit=20):
    end = time.time() + limit
    while time.time() < end:
        if proc is not None and proc.poll() is not None:
            return False
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.01)
    return False


def start_quarl(quarl, port, tmp, limit_fds=None):
    path = os.path.join(tmp, "config-%d.json" % port)
    with open(path, "w") as f:
        f.write(json_config(port, log=limit_fds is not None))

    def limit():
        if limit_fds:
            resource.setrlimit(resource.RLIMIT_NOFILE, (limit_fds, limit_fds))

    out = open(os.path.join(tmp, "quarl-%d.out" % port), "w+")
    p = subprocess.Popen([quarl, "run", "--config", path], stdout=out, stderr=out, preexec_fn=limit)
    p.out = out
    return p


def output_of(p):
    p.out.seek(0)
    return p.out.read()[-3000:]


# ---- ulimit -n 256: 300 concurrent flows, all closed, then a new flow ----
def check_fds(quarl, tmp):
    echo = Echo()
    port = free_port()
    p = start_quarl(quarl, port, tmp, limit_fds=256)
    if not wait_listening(port, p):
        fail("fds: quarl did not come up: " + output_of(p))
        return
    flows, served = [], 0
    for _ in range(300):
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=5)
            flows.append(s)
        except OSError as e:
            fail("fds: connect: %s" % e)
            break

    def handshake(s):
        s.settimeout(3)
        s.sendall(b"\x05\x01\x00")
        if recv_n(s, 2) != b"\x05\x00":
            return False
        s.sendall(b"\x05\x01\x00\x01\x7f\x00\x00\x01" + struct.pack(">H", echo.port))
        if recv_n(s, 10)[:2] != b"\x05\x00":
            return False
        s.sendall(b"ping")
        return recv_n(s, 4) == b"ping"

    results = [False] * len(flows)

    def run(i):
        try:
            results[i] = handshake(flows[i])
        except OSError:
            pass

    ts = [threading.Thread(target=run, args=(i,)) for i in range(len(flows))]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    served = sum(results)
    for s in flows:
        s.close()
    # The new flow: relayed once the closed flows' descriptors are free again.
    t0 = time.time()
    ok = False
    while time.time() - t0 < 20 and not ok:
        try:
            s = socks_connect(port, echo.port, timeout=5)
            s.sendall(b"after")
            ok = recv_n(s, 5) == b"after"
            s.close()
        except OSError:
            time.sleep(0.1)
    took = time.time() - t0
    warns = output_of(p).count("accept failed, retrying")
    p.send_signal(signal.SIGTERM)
    st = p.wait(30)
    print(
        "fds: %d of 300 concurrent flows served under ulimit -n 256; new flow relayed: %s after %.2f s;"
        " warnings in the log: %d; exit status %d" % (served, ok, took, warns, st),
        flush=True,
    )
    if not ok:
        fail("fds: the new flow was not relayed: " + output_of(p))
    if st != 0:
        fail("fds: exit status %d: %s" % (st, output_of(p)))


# ---- quarl.so ----
class Library:
    def __init__(self, path):
        self.lib = ctypes.CDLL(path)
        self.lib.Start.restype = ctypes.c_void_p
        self.lib.Start.argtypes = [ctypes.c_char_p, ctypes.c_int]
        self.lib.Stop.restype = ctypes.c_void_p
        self.lib.FreeString.argtypes = [ctypes.c_void_p]

    def _text(self, ptr):
        text = ctypes.string_at(ptr).decode()
        self.lib.FreeString(ptr)
        return text

    def start(self, config):
        return self._text(self.lib.Start(config, len(config)))

    def stop(self):
        return self._text(self.lib.Stop())


class Relaying:
    """A flow that keeps sending and reading its echo until its stream ends."""

    def __init__(self, proxy, port):
        self.s = socks_connect(proxy, port)
        self.s.settimeout(10)
        self.ended = threading.Event()
        self.t = threading.Thread(target=self.run, daemon=True)
        self.t.start()

    def run(self):
        chunk = b"x" * 4096
        try:
            while True:
                self.s.sendall(chunk)
                if not recv_n(self.s, len(chunk)):
                    break
        except OSError:
            pass
        self.ended.set()


def proc_figures():
    fds = len(os.listdir("/proc/self/fd"))
    threads = len(os.listdir("/proc/self/task"))
    rss = 0
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    return fds, threads, rss


def check_stop(so, rounds=5):
    lib = Library(so)
    echo = Echo()
    worst = 0.0
    for r in range(rounds):
        port = free_port()
        err = lib.start(socks_config(port))
        if err:
            fail("stop: Start: " + err)
            return
        flows = [Relaying(port, echo.port) for _ in range(4)]
        time.sleep(0.3)
        t0 = time.time()
        err = lib.stop()
        took = time.time() - t0
        worst = max(worst, took)
        at_stop = echo.received
        if err:
            fail("stop: Stop: " + err)
        ended = all(f.ended.wait(10) for f in flows)
        time.sleep(1)
        after = echo.received - at_stop
        print(
            "stop: round %d: Stop took %.3f s; flows ended: %s; bytes reaching the server after"
            " Stop returned: %d" % (r, took, ended, after),
            flush=True,
        )
        if took >= 1:
            fail("stop: Stop took %.3f s" % took)
        if not ended or after != 0:
            fail("stop: flows went on after Stop (ended %s, %d bytes)" % (ended, after))
        for f in flows:
            f.s.close()
    print("stop: slowest Stop %.3f s" % worst, flush=True)


def check_cycles(so, n):
    lib = Library(so)
    echo = Echo()
    first = None
    for i in range(n):
        port = free_port()
        err = lib.start(socks_config(port))
        if err:
            fail("cycles: Start %d: %s" % (i, err))
            return
        flows = [Relaying(port, echo.port) for _ in range(2)]
        s = socks_connect(port, echo.port)
        s.sendall(b"cycle")
        if recv_n(s, 5) != b"cycle":
            fail("cycles: round %d: no echo" % i)
        s.close()
        err = lib.stop()
        if err:
            fail("cycles: Stop %d: %s" % (i, err))
        for f in flows:
            f.ended.wait(10)
            f.t.join()
            f.s.close()
        if i == 9:
            first = proc_figures()
    last = proc_figures()
    print(
        "cycles: %d Start/Stop cycles under traffic: descriptors %d -> %d, threads %d -> %d,"
        " RSS %d KiB -> %d KiB (after cycle 10 -> after cycle %d)"
        % (n, first[0], last[0], first[1], last[1], first[2], last[2], n),
        flush=True,
    )
    if last[0] > first[0] or last[1] > first[1]:
        fail("cycles: descriptors or threads grew")
    if last[2] > first[2] * 1.25 + 8192:
        fail("cycles: memory grew")


def check_sigterm(quarl, tmp, rounds):
    echo = Echo()
    hole = BlackHole()
    statuses = []
    for r in range(rounds):
        port = free_port()
        p = start_quarl(quarl, port, tmp)
        if not wait_listening(port, p):
            fail("sigterm: round %d: quarl did not come up: %s" % (r, output_of(p)))
            p.kill()
            p.wait()
            continue
        stop = threading.Event()

        def flood(target, reply):
            while not stop.is_set():
                try:
                    s = socks_connect(port, target, timeout=2, wait_reply=reply)
                    if reply:
                        s.sendall(b"hi")
                        recv_n(s, 2)
                    s.close()
                except OSError:
                    pass

        ts = [threading.Thread(target=flood, args=(echo.port, True)) for _ in range(6)]
        ts += [threading.Thread(target=flood, args=(hole.port, False)) for _ in range(2)]
        for t in ts:
            t.start()
        time.sleep(0.2 + (r % 5) * 0.1)
        p.send_signal(signal.SIGTERM)
        try:
            st = p.wait(30)
        except subprocess.TimeoutExpired:
            p.kill()
            st = p.wait()
            fail("sigterm: round %d: no exit within 30 s" % r)
        stop.set()
        for t in ts:
            t.join()
        statuses.append(st)
        if st != 0:
            fail("sigterm: round %d: status %d: %s" % (r, st, output_of(p)))
    print(
        "sigterm: %d rounds; exit statuses: %s"
        % (rounds, {s: statuses.count(s) for s in sorted(set(statuses))}),
        flush=True,
    )


def main():
    if len(sys.argv) < 3:
        print(__doc__)
        return 2
    what, path = sys.argv[1], sys.argv[2]
    n = int(sys.argv[3]) if len(sys.argv) > 3 else None
    with tempfile.TemporaryDirectory() as tmp:
        if what == "fds":
            check_fds(path, tmp)
        elif what == "stop":
            check_stop(path, n or 5)
        elif what == "cycles":
            check_cycles(path, n or 200)
        elif what == "sigterm":
            check_sigterm(path, tmp, n or 50)
        else:
            print(__doc__)
            return 2
    print("%d failures" % len(failures) if failures else "all held", flush=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
