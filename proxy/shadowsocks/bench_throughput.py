#!/usr/bin/env python3
"""Single-stream bulk throughput of the Shadowsocks client, beside shadowsocks-libev's ss-local.

source --SOCKS5--> client (quarl run, or ss-local) --> ss-server --> sink, all on loopback. For
each cipher and client it prints the throughput and the client process's CPU seconds per GB
(user + system, read from /proc), best and median over the rounds, and quarl's figures over
ss-local's. The figures are printed, never judged.

On a machine of four CPUs or more, ss-server runs on one CPU of its own, the client under test on
another (the same one for both clients) and this script's source and sink on the rest: left to the
scheduler, the three land on different CPUs from one round to the next, and on a virtual machine
whose CPUs differ in speed that placement sways the figures more than the clients do. --no-pin
leaves placement to the scheduler.

usage: bench_throughput.py QUARL_BINARY [--mib N] [--rounds R] [--no-pin]
"""

import argparse
import json
import os
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

PASSWORD = "bench password"
METHODS = [("aes-128-gcm", "AES_128_GCM"), ("chacha20-ietf-poly1305", "CHACHA20_POLY1305")]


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


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / ticks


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


# The CPU each started process is held to (None: any), set by main.
PLACEMENT = {"server": None, "client": None}


def on_cpu(role):
    """A preexec_fn that holds the new process to the CPU of `role`, or None."""
    cpu = PLACEMENT[role]
    return None if cpu is None else (lambda: os.sched_setaffinity(0, {cpu}))


def quarl_client(quarl, workdir, ss_port, cipher):
    socks = free_port()
    config = {
        "log": {"logLevel": "WARN", "consoleWriter": True},
        "inboundManager": {"handlers": [{
            "tag": "socks-in", "address": "127.0.0.1", "port": socks,
            "protocol": {"@type": "type.googleapis.com/kivo.proxy.socks.SocksServerConfig"}}]},
        "outbound": {"handlers": [{"outbound": {
            "tag": "ss", "address": "127.0.0.1", "port": ss_port,
            "protocol": {
                "@type": "type.googleapis.com/kivo.proxy.shadowsocks.ShadowsocksClientConfig",
                "cipherType": cipher, "password": PASSWORD}}}]},
        "router": {"rules": [{"ruleName": "everything", "matchAll": True, "outboundTag": "ss"}]},
    }
    path = os.path.join(workdir, "quarl.json")
    with open(path, "w") as f:
        json.dump(config, f)
    log = open(os.path.join(workdir, "quarl.log"), "w")
    proc = subprocess.Popen([quarl, "run", "--config", path], stdout=log, stderr=log,
                            preexec_fn=on_cpu("client"))
    return proc, socks


def ss_local_client(ss_port, method):
    socks = free_port()
    proc = subprocess.Popen(
        ["ss-local", "-s", "127.0.0.1", "-p", str(ss_port), "-l", str(socks), "-b", "127.0.0.1",
         "-k", PASSWORD, "-m", method],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, preexec_fn=on_cpu("client"))
    return proc, socks


def place(pin):
    """Chooses the CPUs of ss-server and the client and keeps this process off them; a line that
    says where everything runs."""
    cpus = sorted(os.sched_getaffinity(0))
    if not pin or len(cpus) < 4:
        return "placement left to the scheduler"
    PLACEMENT["server"], PLACEMENT["client"] = cpus[-1], cpus[-2]
    os.sched_setaffinity(0, set(cpus[:-2]))
    return (f"ss-server on CPU {cpus[-1]}, the client on CPU {cpus[-2]}, "
            f"source and sink on CPUs {cpus[0]}-{cpus[-3]}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("quarl")
    ap.add_argument("--mib", type=int, default=2048)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--no-pin", dest="pin", action="store_false",
                    help="leave the processes' CPUs to the scheduler")
    args = ap.parse_args()
    for tool in ("ss-server", "ss-local"):
        if not shutil.which(tool):
            print(f"{tool} is not installed (shadowsocks-libev)")
            return 0
    total = args.mib << 20
    gb = total / 1e9
    # The two clients take turns, round by round and in alternating order, so that a change in
    # the machine's load falls on both alike; each is judged by its best and its median round.
    placement = place(args.pin)
    print(f"single stream, {args.mib} MiB per round, {args.rounds} rounds per client, taking turns")
    print(placement)
    print(f"{'cipher':26} {'client':9} {'MB/s best':>10} {'median':>8} "
          f"{'CPU s/GB best':>14} {'median':>8}")
    with tempfile.TemporaryDirectory() as workdir:
        for method, cipher in METHODS:
            ss_port = free_port()
            server = subprocess.Popen(
                ["ss-server", "-s", "127.0.0.1", "-p", str(ss_port), "-k", PASSWORD, "-m", method],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, preexec_fn=on_cpu("server"))
            clients = {}
            try:
                if not wait_listening(ss_port, server):
                    print("ss-server did not start")
                    return 1
                clients["quarl"] = quarl_client(args.quarl, workdir, ss_port, cipher)
                clients["ss-local"] = ss_local_client(ss_port, method)
                for name, (proc, socks) in clients.items():
                    if not wait_listening(socks, proc):
                        print(f"{name} did not start")
                        return 1
                rates = {name: [] for name in clients}
                cpus = {name: [] for name in clients}
                server_cpus = {name: [] for name in clients}
                names = list(clients)
                for r in range(args.rounds):
                    for name in (names if r % 2 == 0 else names[::-1]):
                        proc, socks = clients[name]
                        server_cpu = cpu_seconds(server.pid)
                        rate, cpu = run_once(proc.pid, socks, total)
                        rates[name].append(rate)
                        cpus[name].append(cpu / gb)
                        server_cpus[name].append((cpu_seconds(server.pid) - server_cpu) / gb)
                # Best and median throughput (MB/s), best and median CPU (s/GB).
                summary = {name: (max(rates[name]) / 1e6, statistics.median(rates[name]) / 1e6,
                                  min(cpus[name]), statistics.median(cpus[name]))
                           for name in names}
                for name in names:
                    print(f"{method:26} {name:9} {summary[name][0]:10.0f} {summary[name][1]:8.0f} "
                          f"{summary[name][2]:14.3f} {summary[name][3]:8.3f}")
                r = [q / s for q, s in zip(summary["quarl"], summary["ss-local"])]
                print(f"{method:26} {'ratio':9} {r[0]:10.2f} {r[1]:8.2f} {r[2]:14.3f} {r[3]:8.3f}")
                # ss-server's own cost per GB bounds the throughput of both.
                print(f"{method:26} ss-server CPU s/GB median, serving " + ", ".join(
                    f"{name} {statistics.median(server_cpus[name]):.3f}" for name in names))
            finally:
                for proc, _ in clients.values():
                    proc.terminate()
                    proc.wait()
                server.terminate()
                server.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
