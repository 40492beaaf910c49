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

import os
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "tools", "bench"))
from throughput import (arguments, cpu_seconds, free_port, on_cpu, place,  # noqa: E402
                        run_once, start_quarl, wait_listening)

PASSWORD = "bench password"
METHODS = [("aes-128-gcm", "AES_128_GCM"), ("chacha20-ietf-poly1305", "CHACHA20_POLY1305")]


def quarl_client(quarl, workdir, ss_port, cipher):
    return start_quarl(quarl, workdir, {
        "tag": "ss", "address": "127.0.0.1", "port": ss_port,
        "protocol": {"@type": "type.googleapis.com/kivo.proxy.shadowsocks.ShadowsocksClientConfig",
                     "cipherType": cipher, "password": PASSWORD}})


def ss_local_client(ss_port, method):
    socks = free_port()
    proc = subprocess.Popen(
        ["ss-local", "-s", "127.0.0.1", "-p", str(ss_port), "-l", str(socks), "-b", "127.0.0.1",
         "-k", PASSWORD, "-m", method],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, preexec_fn=on_cpu("client"))
    return proc, socks


def main():
    args = arguments(2048, 3)
    for tool in ("ss-server", "ss-local"):
        if not shutil.which(tool):
            print(f"{tool} is not installed (shadowsocks-libev)")
            return 0
    total = args.mib << 20
    gb = total / 1e9
    # The two clients take turns, round by round and in alternating order, so that a change in
    # the machine's load falls on both alike; each is judged by its best and its median round.
    placement = place(args.pin, "ss-server")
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
