"""What the single-stream throughput benchmarks share: loopback ports, a SOCKS5 source and a
counting sink, CPU seconds read from /proc, and the placement of the processes on CPUs.

source --SOCKS5--> client under test --> ... --> sink, all on loopback. A benchmark script puts
this folder on its path and imports the module; the figures it prints are never judged.
"""

import argparse
import base64
import json
import os
import socket
import subprocess
import struct
import threading
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, proc, limit=10.0):
    # Polls for another process's port to open.
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if proc.poll() is not None:
            return False
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return True
        except OSError:
            time.sleep(0.01)
    return False


def cpu_split(pid):
    """The user and the system CPU seconds of process `pid` so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return int(fields[11]) / ticks, int(fields[12]) / ticks


def cpu_seconds(pid):
    return sum(cpu_split(pid))


class Sink:
    """Counts what one connection sends and notes when `want` bytes have come."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.port = self.sock.getsockname()[1]

    def receive(self, want):
        done = threading.Event()
        result = {}

        def run():
            conn, _ = self.sock.accept()
            got = 0
            with conn:
                while got < want:
                    chunk = conn.recv(1 << 20)
                    if not chunk:
                        break
                    got += len(chunk)
            result["bytes"] = got
            result["end"] = time.monotonic()
            done.set()

        threading.Thread(target=run, daemon=True).start()
        return done, result


def socks_connect(socks_port, port):
    s = socket.create_connection(("127.0.0.1", socks_port))
    s.sendall(b"\x05\x01\x00")
    if s.recv(2) != b"\x05\x00":
        raise RuntimeError("SOCKS greeting refused")
    s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", port))
    reply = b""
    while len(reply) < 10:
        more = s.recv(10 - len(reply))
        if not more:
            raise RuntimeError("SOCKS connect refused")
        reply += more
    if reply[1] != 0:
        raise RuntimeError(f"SOCKS connect failed: {reply[1]}")
    return s


def run_once(client_pid, socks_port, total):
    sink = Sink()
    done, result = sink.receive(total)
    block = os.urandom(1 << 20)
    cpu0 = cpu_seconds(client_pid)
    start = time.monotonic()
    s = socks_connect(socks_port, sink.port)
    sent = 0
    while sent < total:
        n = min(len(block), total - sent)
        s.sendall(block[:n])
        sent += n
    s.shutdown(socket.SHUT_WR)
    done.wait(300)
    s.close()
    sink.sock.close()
    cpu = cpu_seconds(client_pid) - cpu0
    secs = result.get("end", time.monotonic()) - start
    if result.get("bytes") != total:
        raise RuntimeError(f"sink got {result.get('bytes')} of {total} bytes")
    return total / secs, cpu


class Source:
    """Sends `total` bytes to the one connection it accepts, then closes it; with `request`, only
    once that many bytes have come, as a server answers a request."""

    def __init__(self, total, request=b""):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.port = self.sock.getsockname()[1]
        self.total = total
        self.request = request

    def start(self):
        def run():
            conn, _ = self.sock.accept()
            block = os.urandom(1 << 20)
            with conn:
                got = 0
                while got < len(self.request):
                    more = conn.recv(len(self.request) - got)
                    if not more:
                        return
                    got += len(more)
                sent = 0
                while sent < self.total:
                    n = min(len(block), self.total - sent)
                    conn.sendall(block[:n])
                    sent += n

        threading.Thread(target=run, daemon=True).start()


def run_download_once(client_pid, socks_port, total, request=b""):
    """run_once the other way: the target sends `total` bytes, read through the SOCKS client. With
    `request`, the SOCKS client sends it first and the target answers it, as in a download over
    HTTP: a client that holds its header back for a first payload (VLESS waits half a second)
    then sends it at once, and the figure is the transfer's, not that wait's."""
    source = Source(total, request)
    source.start()
    cpu0 = cpu_seconds(client_pid)
    start = time.monotonic()
    s = socks_connect(socks_port, source.port)
    if request:
        s.sendall(request)
    # One buffer read into again and again: a new object per read would cost this process as
    # much CPU as the copy itself.
    space = memoryview(bytearray(1 << 20))
    got = 0
    while got < total:
        n = s.recv_into(space)
        if not n:
            break
        got += n
    secs = time.monotonic() - start
    s.close()
    source.sock.close()
    cpu = cpu_seconds(client_pid) - cpu0
    if got != total:
        raise RuntimeError(f"the client read {got} of {total} bytes")
    return total / secs, cpu


# The CPU each started process is held to (None: any), set by main.
PLACEMENT = {"server": None, "client": None}


def on_cpu(role):
    """A preexec_fn that holds the new process to the CPU of `role`, or None."""
    cpu = PLACEMENT[role]
    return None if cpu is None else (lambda: os.sched_setaffinity(0, {cpu}))


def place(pin, server="the server"):
    """Chooses the CPUs of the server and the client and keeps this process off them; a line that
    says where everything runs."""
    cpus = sorted(os.sched_getaffinity(0))
    if not pin or len(cpus) < 4:
        return "placement left to the scheduler"
    PLACEMENT["server"], PLACEMENT["client"] = cpus[-1], cpus[-2]
    os.sched_setaffinity(0, set(cpus[:-2]))
    return (f"{server} on CPU {cpus[-1]}, the client on CPU {cpus[-2]}, "
            f"source and sink on CPUs {cpus[0]}-{cpus[-3]}")


def stop(*procs):
    for p in procs:
        if p is not None:
            p.terminate()
            p.wait()


def arguments(mib, rounds=None, test_server=False, extra=None):
    """The benchmarks' command line: the quarl executable, MiB per round, rounds, --no-pin, with
    `test_server` the test server to measure against (--test-server: the C++ server's path, by
    default the one built beside quarl, or "python" for the Python server of tests/peers), and what
    `extra` (given the parser) adds."""
    ap = argparse.ArgumentParser()
    ap.add_argument("quarl")
    ap.add_argument("--mib", type=int, default=mib)
    if rounds is not None:
        ap.add_argument("--rounds", type=int, default=rounds)
    ap.add_argument("--no-pin", dest="pin", action="store_false",
                    help="leave the processes' CPUs to the scheduler")
    if test_server:
        ap.add_argument("--test-server", help="the C++ test server (tests/peers/fast) or "
                        "\"python\"; by default the one built in quarl's build tree")
    if extra:
        extra(ap)
    args = ap.parse_args()
    if test_server and not args.test_server:
        build = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(args.quarl))))
        args.test_server = os.path.join(build, "tests", "peers", "fast", "fast_server")
    return args


def tls_to(ca, server_name="proxy.test"):
    """A transport setting that trusts only the CA in the file `ca`."""
    with open(ca, "rb") as f:
        ca_b64 = base64.b64encode(f.read()).decode()
    return {"tls": {"serverName": server_name, "disableSystemRoot": True, "rootCas": [ca_b64]}}


def start_quarl(quarl, workdir, outbound, env=None):
    """quarl with a SOCKS inbound whose every flow goes to `outbound` (a handler's outbound
    settings, with its tag), on the client's CPU; returns the process and the SOCKS port."""
    socks = free_port()
    config = {
        "log": {"logLevel": "WARN", "consoleWriter": True},
        "inboundManager": {"handlers": [{
            "tag": "socks-in", "address": "127.0.0.1", "port": socks,
            "protocol": {"@type": "type.googleapis.com/kivo.proxy.socks.SocksServerConfig"}}]},
        "outbound": {"handlers": [{"outbound": outbound}]},
        "router": {"rules": [{"ruleName": "everything", "matchAll": True,
                              "outboundTag": outbound["tag"]}]},
    }
    path = os.path.join(workdir, "quarl.json")
    with open(path, "w") as f:
        json.dump(config, f)
    log = open(os.path.join(workdir, "quarl.log"), "a")
    proc = subprocess.Popen([quarl, "run", "--config", path], stdout=log, stderr=log, env=env,
                            preexec_fn=on_cpu("client"))
    return proc, socks
