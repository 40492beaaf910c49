#!/usr/bin/env python3
"""Single-stream bulk throughput of the AnyTLS client, beside the SOCKS client over TLS.

source --SOCKS5--> quarl --AnyTLS over TLS--> the test server (tests/peers/anytls_server.py) --> sink,
beside source --SOCKS5--> quarl --SOCKS over TLS--> stunnel4 --> dante --> sink, all on loopback.
For each path it prints the throughput and quarl's CPU seconds per GB (user + system, read from
/proc), best and median over the rounds, the AnyTLS figures over the SOCKS-over-TLS ones, and what
the servers spent per GB: the test server is Python, and when it uses a whole CPU it sets the pace.
The figures are printed, never judged.

On a machine of four CPUs or more, the servers run on one CPU of their own, quarl on another and
this script's source and sink on the rest; --no-pin leaves placement to the scheduler.

usage: bench_throughput.py QUARL_BINARY [--mib N] [--rounds R] [--no-pin]
"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(ROOT, "tools", "bench"))
from throughput import (arguments, cpu_seconds, free_port, on_cpu, place,  # noqa: E402
                        run_once, start_quarl, stop, tls_to, wait_listening)

PASSWORD = "bench password"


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


def anytls_server(workdir, cert, key):
    """The test server; returns the process and its port."""
    out = os.path.join(workdir, "anytls.out")
    proc = subprocess.Popen(
        ["/usr/bin/python3", os.path.join(ROOT, "tests", "peers", "anytls_server.py"),
         "--password", PASSWORD, "--cert", cert, "--key", key],
        stdout=open(out, "w"), stderr=open(os.path.join(workdir, "anytls.err"), "w"),
        preexec_fn=on_cpu("server"))
    for _ in range(200):
        with open(out) as f:
            line = f.readline()
        if line.startswith("listening "):
            return proc, int(line.split()[1])
        if proc.poll() is not None:
            break
        subprocess.run(["sleep", "0.05"])
    stop(proc)
    return None, 0


def dante_behind_stunnel(workdir, cert, key):
    """dante on loopback with stunnel4 in front; returns both processes and stunnel's port."""
    dante = free_port()
    lines = [f"logoutput: {workdir}/danted.log", f"internal: 127.0.0.1 port = {dante}",
             "external: 127.0.0.1", "clientmethod: none", "socksmethod: none"]
    if os.getuid() == 0:
        lines += ["user.privileged: root", "user.unprivileged: nobody"]
    lines += ["client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }",
              "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 command: connect }"]
    conf = os.path.join(workdir, "danted.conf")
    with open(conf, "w") as f:
        f.write("\n".join(lines) + "\n")
    danted = shutil.which("danted") or "/usr/sbin/danted"
    dp = subprocess.Popen([danted, "-f", conf, "-p", os.path.join(workdir, "danted.pid")],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                          preexec_fn=on_cpu("server"))
    tls = free_port()
    sconf = os.path.join(workdir, "stunnel.conf")
    with open(sconf, "w") as f:
        f.write(f"foreground = yes\npid =\ndebug = 3\n[socks]\naccept = 127.0.0.1:{tls}\n"
                f"connect = 127.0.0.1:{dante}\ncert = {cert}\nkey = {key}\n")
    sp = subprocess.Popen([shutil.which("stunnel4") or "stunnel4", sconf],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                          preexec_fn=on_cpu("server"))
    if not wait_listening(dante, dp) or not wait_listening(tls, sp):
        stop(dp, sp)
        return None, None, 0
    return dp, sp, tls


def main():
    args = arguments(1024, 3)
    for tool in ("stunnel4", "openssl"):
        if not shutil.which(tool):
            print(f"{tool} is not installed")
            return 0
    if not (shutil.which("danted") or os.path.exists("/usr/sbin/danted")):
        print("danted is not installed")
        return 0
    total = args.mib << 20
    gb = total / 1e9
    placement = place(args.pin, "the servers")
    print(f"single stream, {args.mib} MiB per round, {args.rounds} rounds per path, taking turns; "
          f"load average {' '.join(open('/proc/loadavg').read().split()[:3])}")
    print(placement)
    with tempfile.TemporaryDirectory() as workdir:
        ca, cert, key = make_certs(workdir)
        server, server_port = anytls_server(workdir, cert, key)
        dante, stunnel, tls_port = dante_behind_stunnel(workdir, cert, key)
        clients = {}
        try:
            if server is None or dante is None:
                print("a server did not start")
                return 1
            os.makedirs(os.path.join(workdir, "anytls"))
            os.makedirs(os.path.join(workdir, "socks-tls"))
            clients["anytls"] = start_quarl(args.quarl, os.path.join(workdir, "anytls"), {
                "tag": "anytls", "address": "127.0.0.1", "port": server_port,
                "transport": tls_to(ca),
                "protocol": {"@type": "type.googleapis.com/kivo.proxy.anytls.AnytlsClientConfig",
                             "password": PASSWORD}})
            clients["socks-tls"] = start_quarl(args.quarl, os.path.join(workdir, "socks-tls"), {
                "tag": "socks-tls", "address": "127.0.0.1", "port": tls_port,
                "transport": tls_to(ca),
                "protocol": {"@type": "type.googleapis.com/kivo.proxy.socks.SocksClientConfig"}})
            for name, (proc, socks) in clients.items():
                if not wait_listening(socks, proc):
                    print(f"quarl for {name} did not start")
                    return 1
            names = list(clients)
            servers = {"anytls": [server], "socks-tls": [stunnel, dante]}
            rates = {name: [] for name in names}
            cpus = {name: [] for name in names}
            server_cpus = {name: [] for name in names}
            for r in range(args.rounds):
                for name in (names if r % 2 == 0 else names[::-1]):
                    proc, socks = clients[name]
                    before = sum(cpu_seconds(p.pid) for p in servers[name])
                    rate, cpu = run_once(proc.pid, socks, total)
                    rates[name].append(rate)
                    cpus[name].append(cpu / gb)
                    after = sum(cpu_seconds(p.pid) for p in servers[name])
                    server_cpus[name].append((after - before) / gb)
            print(f"{'path':10} {'MB/s best':>10} {'median':>8} {'quarl CPU s/GB best':>20} "
                  f"{'median':>8} {'server CPU s/GB':>16}")
            summary = {}
            for name in names:
                summary[name] = (max(rates[name]) / 1e6, statistics.median(rates[name]) / 1e6,
                                 min(cpus[name]), statistics.median(cpus[name]))
                print(f"{name:10} {summary[name][0]:10.0f} {summary[name][1]:8.0f} "
                      f"{summary[name][2]:20.3f} {summary[name][3]:8.3f} "
                      f"{statistics.median(server_cpus[name]):16.3f}")
            q = [a / b for a, b in zip(summary["anytls"], summary["socks-tls"])]
            print(f"{'ratio':10} {q[0]:10.2f} {q[1]:8.2f} {q[2]:20.3f} {q[3]:8.3f}")
            # Seconds of server CPU per second of transfer: near 1, the server is the ceiling.
            busy = statistics.median(server_cpus["anytls"]) * statistics.median(
                rates["anytls"]) / 1e9
            print(f"the AnyTLS test server was busy {busy:.2f} of a CPU while it served")
        finally:
            for proc, _ in clients.values():
                stop(proc)
            stop(server, stunnel, dante)
    return 0


if __name__ == "__main__":
    sys.exit(main())
