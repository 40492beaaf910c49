#!/usr/bin/env python3
"""Single-stream bulk throughput of the Trojan client, beside Debian's trojan client.

source --SOCKS5--> client --TLS--> server --> sink, all on loopback, for three legs:
- quarl's Trojan client to the test Trojan server (by default the C++ one of tests/peers/fast;
  --test-server python takes tests/peers/trojan_server.py);
- quarl's Trojan client to Debian's trojan server;
- trojan in client mode to trojan in server mode.
Every server allows TLS 1.3 with AES-128-GCM only, so every client runs the same version and
cipher. For each leg it prints the throughput and the client process's CPU seconds per GB (user +
system, read from /proc), best and median over the rounds, the server's CPU seconds per GB, and the
quarl legs' figures over trojan's. The figures are printed, never judged.

On a machine of four CPUs or more, the server runs on one CPU of its own, the client under test on
another and this script's source and sink on the rest; --no-pin leaves placement to the scheduler.

usage: bench_throughput.py QUARL_BINARY [--mib N] [--rounds R] [--no-pin] [--test-server PATH]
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

ROOT = os.path.dirname(os.path.dirname(HERE))
PASSWORD = "bench password"
CIPHER_TLS13 = "TLS_AES_128_GCM_SHA256"
# For the Python test servers, which take their TLS 1.3 suites from OpenSSL's configuration.
OPENSSL_CONF = """openssl_conf = conf
[conf]
ssl_conf = ssl
[ssl]
system_default = tls
[tls]
Ciphersuites = TLS_AES_128_GCM_SHA256
"""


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


def test_server(program, protocol, workdir, cert, key, secret):
    """The test server of `protocol` ("trojan" or "vless") on the server's CPU, held to TLS 1.3
    with AES-128-GCM: the C++ program at `program`, or the Python one when it is "python".
    `secret` is the password or the user id. Its records go to PROTOCOL-server.err in `workdir`.
    Returns the process and its port."""
    option = "--password" if protocol == "trojan" else "--uuid"
    env = None
    if program == "python":
        conf = os.path.join(workdir, "openssl.cnf")
        with open(conf, "w") as f:
            f.write(OPENSSL_CONF)
        env = dict(os.environ, OPENSSL_CONF=conf)
        argv = ["/usr/bin/python3", os.path.join(ROOT, "tests", "peers", protocol + "_server.py")]
    else:
        if not os.access(program, os.X_OK):
            raise RuntimeError(f"no test server at {program} (ninja fast_server, or "
                               f"--test-server python)")
        argv = [program, "--protocol", protocol, "--ciphersuites", CIPHER_TLS13]
    proc = subprocess.Popen(
        argv + [option, secret, "--cert", cert, "--key", key], stdout=subprocess.PIPE,
        stderr=open(os.path.join(workdir, protocol + "-server.err"), "a"), text=True, env=env,
        preexec_fn=on_cpu("server"))
    line = proc.stdout.readline().split()
    if len(line) != 2 or line[0] != "listening":
        proc.kill()
        raise RuntimeError(f"the {protocol} test server did not start")
    return proc, int(line[1])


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
    args = arguments(2048, 3, test_server=True)
    for tool in ("trojan", "openssl"):
        if not shutil.which(tool):
            print(f"{tool} is not installed")
            return 0
    total = args.mib << 20
    gb = total / 1e9
    placement = place(args.pin, "trojan server")
    test_kind = "Python" if args.test_server == "python" else "C++"
    print(f"single stream, {args.mib} MiB per round, {args.rounds} rounds per client, taking turns, "
          f"TLS 1.3 {CIPHER_TLS13}; the test server is the {test_kind} one")
    print(placement)
    with tempfile.TemporaryDirectory() as workdir:
        ca, cert, key = make_certs(workdir)
        port = free_port()
        # The sink's port is the server's fallback; each round's sink is named in the request.
        server = trojan_server(workdir, port, free_port(), cert, key)
        legs = {}  # name -> (client process, SOCKS port, server process)
        fast = None
        try:
            if not wait_listening(port, server):
                print("the trojan server did not start")
                return 1
            fast, fast_port = test_server(args.test_server, "trojan", workdir, cert, key,
                                          PASSWORD)
            # Each quarl reads a configuration file of its own.
            for sub in ("test", "trojan"):
                os.mkdir(os.path.join(workdir, sub))
            legs["quarl -> test"] = (quarl_client(args.quarl, os.path.join(workdir, "test"),
                                                  fast_port, ca) + (fast,))
            legs["quarl -> trojan"] = (quarl_client(args.quarl, os.path.join(workdir, "trojan"),
                                                    port, ca) + (server,))
            legs["trojan -> trojan"] = trojan_client(workdir, port, ca) + (server,)
            for name, (proc, socks, _) in legs.items():
                if not wait_listening(socks, proc):
                    print(f"{name} did not start")
                    return 1
            rates = {name: [] for name in legs}
            cpus = {name: [] for name in legs}
            server_cpus = {name: [] for name in legs}
            names = list(legs)
            for r in range(args.rounds):
                for name in (names if r % 2 == 0 else names[::-1]):
                    proc, socks, srv = legs[name]
                    server_cpu = cpu_seconds(srv.pid)
                    rate, cpu = run_once(proc.pid, socks, total)
                    rates[name].append(rate)
                    cpus[name].append(cpu / gb)
                    server_cpus[name].append((cpu_seconds(srv.pid) - server_cpu) / gb)
            summary = {name: (max(rates[name]) / 1e6, statistics.median(rates[name]) / 1e6,
                              min(cpus[name]), statistics.median(cpus[name]),
                              statistics.median(server_cpus[name]))
                       for name in names}
            print(f"{'leg':17} {'MB/s best':>10} {'median':>8} {'CPU s/GB best':>14} "
                  f"{'median':>8} {'server CPU s/GB':>16}")
            for name in names:
                b, m, cb, cm, sc = summary[name]
                print(f"{name:17} {b:10.0f} {m:8.0f} {cb:14.3f} {cm:8.3f} {sc:16.3f}")
            base = summary["trojan -> trojan"]
            for name in ("quarl -> test", "quarl -> trojan"):
                r = [q / s for q, s in zip(summary[name][:4], base[:4])]
                print(f"{name + ' / trojan -> trojan':36} {r[0]:6.2f} {r[1]:6.2f} x MB/s "
                      f"{r[2]:6.3f} {r[3]:6.3f} x client CPU")
            # A server's own cost per GB bounds the throughput of the leg it serves: one CPU
            # second per second is all it has.
            for name in names:
                sc = summary[name][4]
                if sc > 0:
                    print(f"{name}: its server alone caps it near {1000 / sc:.0f} MB/s "
                          f"(1 CPU / {sc:.3f} s/GB)")
        finally:
            for proc, _, _ in legs.values():
                proc.terminate()
                proc.wait()
            if fast is not None:
                fast.terminate()
                fast.wait()
            server.terminate()
            server.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
