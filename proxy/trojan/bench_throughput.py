#!/usr/bin/env python3
"""Single-stream bulk throughput of the Trojan client, beside Debian's trojan client.

source --SOCKS5--> client (quarl run, or trojan in client mode) --TLS--> trojan server --> sink,
all on loopback. The server allows TLS 1.3 with AES-128-GCM only, so both clients run the same
version and cipher. For each client it prints the throughput and the client process's CPU seconds
per GB (user + system, read from /proc), best and median over the rounds, and quarl's figures over
trojan's. The figures are printed, never judged.

On a machine of four CPUs or more, the server runs on one CPU of its own, the client under test on
another and this script's source and sink on the rest; --no-pin leaves placement to the scheduler.

usage: bench_throughput.py QUARL_BINARY [--mib N] [--rounds R] [--no-pin]
"""

import json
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
                        run_once, start_quarl, tls_to, wait_listening)

PASSWORD = "bench password"
CIPHER_TLS13 = "TLS_AES_128_GCM_SHA256"


def make_certs(workdir):
    """A CA and a certificate for proxy.test signed by it; returns the paths (ca, cert, key)."""
    ca_key, ca, key, csr, cert, ext = (os.path.join(workdir, n) for n in
                                       ("ca.key", "ca.pem", "server.key", "server.csr",
                                        "server.pem", "server.ext"))
    quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL, "check": True}
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-days", "1", "-keyout", ca_key, "-out",
                    ca, "-subj", "/CN=bench-ca", "-addext", "basicConstraints=critical,CA:TRUE",
                    "-addext", "keyUsage=critical,keyCertSign"], **quiet)
    subprocess.run(["openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                    "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=proxy.test"], **quiet)
    with open(ext, "w") as f:
        f.write("subjectAltName=DNS:proxy.test\nbasicConstraints=CA:FALSE\n")
    subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key,
                    "-CAcreateserial", "-days", "1", "-extfile", ext, "-out", cert], **quiet)
    return ca, cert, key


TCP = {"prefer_ipv4": True, "no_delay": True, "keep_alive": True, "reuse_port": False,
       "fast_open": False, "fast_open_qlen": 20}


def trojan_server(workdir, port, sink_port, cert, key):
    config = {
        "run_type": "server", "local_addr": "127.0.0.1", "local_port": port,
        "remote_addr": "127.0.0.1", "remote_port": sink_port, "password": [PASSWORD],
        "log_level": 3,
        "ssl": {"cert": cert, "key": key, "key_password": "", "cipher": "",
                "cipher_tls13": CIPHER_TLS13, "prefer_server_cipher": True,
                "alpn": ["http/1.1"], "reuse_session": True, "session_ticket": False,
                "session_timeout": 600, "plain_http_response": "", "curves": "", "dhparam": ""},
        "tcp": TCP, "mysql": {"enabled": False},
    }
    path = os.path.join(workdir, "trojan-server.json")
    with open(path, "w") as f:
        json.dump(config, f)
    return subprocess.Popen(["trojan", "-c", path], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, preexec_fn=on_cpu("server"))


def trojan_client(workdir, port, ca):
    socks = free_port()
    config = {
        "run_type": "client", "local_addr": "127.0.0.1", "local_port": socks,
        "remote_addr": "127.0.0.1", "remote_port": port, "password": [PASSWORD], "log_level": 3,
        "ssl": {"verify": True, "verify_hostname": True, "cert": ca, "cipher": "",
                "cipher_tls13": CIPHER_TLS13, "sni": "proxy.test", "alpn": ["http/1.1"],
                "reuse_session": True, "session_ticket": False, "curves": ""},
        "tcp": TCP,
    }
    path = os.path.join(workdir, "trojan-client.json")
    with open(path, "w") as f:
        json.dump(config, f)
    proc = subprocess.Popen(["trojan", "-c", path], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, preexec_fn=on_cpu("client"))
    return proc, socks


def quarl_client(quarl, workdir, port, ca):
    return start_quarl(quarl, workdir, {
        "tag": "trojan", "address": "127.0.0.1", "port": port, "transport": tls_to(ca),
        "protocol": {"@type": "type.googleapis.com/kivo.proxy.trojan.TrojanClientConfig",
                     "password": PASSWORD}})


def main():
    args = arguments(2048, 3)
    for tool in ("trojan", "openssl"):
        if not shutil.which(tool):
            print(f"{tool} is not installed")
            return 0
    total = args.mib << 20
    gb = total / 1e9
    placement = place(args.pin, "trojan server")
    print(f"single stream, {args.mib} MiB per round, {args.rounds} rounds per client, taking turns, "
          f"TLS 1.3 {CIPHER_TLS13}")
    print(placement)
    print(f"{'client':9} {'MB/s best':>10} {'median':>8} {'CPU s/GB best':>14} {'median':>8}")
    with tempfile.TemporaryDirectory() as workdir:
        ca, cert, key = make_certs(workdir)
        port = free_port()
        # The sink's port is the server's fallback; each round's sink is named in the request.
        server = trojan_server(workdir, port, free_port(), cert, key)
        clients = {}
        try:
            if not wait_listening(port, server):
                print("the trojan server did not start")
                return 1
            clients["quarl"] = quarl_client(args.quarl, workdir, port, ca)
            clients["trojan"] = trojan_client(workdir, port, ca)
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
            summary = {name: (max(rates[name]) / 1e6, statistics.median(rates[name]) / 1e6,
                              min(cpus[name]), statistics.median(cpus[name]))
                       for name in names}
            for name in names:
                print(f"{name:9} {summary[name][0]:10.0f} {summary[name][1]:8.0f} "
                      f"{summary[name][2]:14.3f} {summary[name][3]:8.3f}")
            r = [q / s for q, s in zip(summary["quarl"], summary["trojan"])]
            print(f"{'ratio':9} {r[0]:10.2f} {r[1]:8.2f} {r[2]:14.3f} {r[3]:8.3f}")
            # The server's own cost per GB bounds the throughput of both.
            print("trojan server CPU s/GB median, serving " + ", ".join(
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
