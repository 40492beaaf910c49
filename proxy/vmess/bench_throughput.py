#!/usr/bin/env python3
"""Single-stream bulk throughput of the VMess client, beside shadowsocks-libev's ss-local.

source --SOCKS5--> quarl (VMess outbound) --> the test VMess server --> sink, for AES128_GCM and
CHACHA20_POLY1305; and source --SOCKS5--> ss-local --> ss-server --> sink with aes-128-gcm and
chacha20-ietf-poly1305; all on loopback, in one run. For each it prints the throughput, the
client's CPU seconds per GB (user + system, read from /proc), the server's, the source's and
sink's (this script's own threads) and the three together (the chain), and quarl's figures over
ss-local's. The figures are printed, never judged.

The test server is by default the C++ one (tests/peers/vmess_fast, the program vmess_fast_server
of quarl's build folder, or the one --server names); `--server python` takes vmess_server.py,
which tops out at one CPU: when its CPU per GB times the throughput reaches one CPU, the server
sets the pace, and the client's CPU per GB is then the figure that compares the clients.

On a machine of four CPUs or more, each server runs on one CPU of its own, the client under test
on another and this script's source and sink on the rest; --no-pin leaves placement to the
scheduler, as do fewer CPUs (taskset -c 7-9, say). Then all of them share the CPUs, and the
chains' CPU per GB, not the client's alone, sets the throughput ratio: the ratio row's last figure
is ss-local's chain over quarl's.

With --download the target sends and the SOCKS side reads: the response body, which the
client opens, instead of the request body it seals.

usage: bench_throughput.py QUARL_BINARY [--mib N] [--rounds R] [--no-pin] [--download]
                          [--server VMESS_FAST_SERVER|python]
"""

import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(ROOT, "proxy", "shadowsocks"))
import bench_throughput as ss  # noqa: E402  (the source, sink and CPU helpers)
sys.path.insert(0, os.path.join(ROOT, "tools", "bench"))
import throughput as tp  # noqa: E402  (ports, source and sink, CPU readings, placement)

UUID = "b831381d-6324-4d53-ad4f-8cda48b30811"
# VMess security type, shadowsocks-libev method of the same AEAD.
PAIRS = [("AES128_GCM", "aes-128-gcm"), ("CHACHA20_POLY1305", "chacha20-ietf-poly1305")]


def fast_server_of(quarl):
    """vmess_fast_server in the build folder that holds the quarl executable."""
    d = os.path.dirname(os.path.abspath(quarl))
    while d != os.path.dirname(d) and not os.path.exists(os.path.join(d, "CMakeCache.txt")):
        d = os.path.dirname(d)
    return os.path.join(d, "tests", "peers", "vmess_fast", "vmess_fast_server")


def vmess_server(server):
    if server == "python":
        program = ["/usr/bin/python3", os.path.join(ROOT, "tests", "peers", "vmess_server.py")]
    else:
        program = [server]
    proc = subprocess.Popen(
        program + ["--uuid", UUID], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
        preexec_fn=tp.on_cpu("server"))
    line = proc.stdout.readline().split()
    if len(line) != 2 or line[0] != "listening":
        proc.kill()
        raise RuntimeError("the VMess test server did not start")
    return proc, int(line[1])


def quarl_client(quarl, workdir, port, security):
    return tp.start_quarl(quarl, workdir, {
        "tag": "vmess", "address": "127.0.0.1", "port": port,
        "protocol": {"@type": "type.googleapis.com/kivo.proxy.vmess.VmessClientConfig",
                     "id": UUID, "security": "SecurityType_" + security}})


def own_cpu_seconds():
    """CPU seconds of this process: the source and the sink run in its threads."""
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def measure(client, server, total, rounds, download=False):
    """Best and median MB/s, best and median client CPU s/GB, median server CPU s/GB, median
    source and sink CPU s/GB."""
    proc, socks = client
    once = tp.run_download_once if download else tp.run_once
    gb = total / 1e9
    rates, cpus, server_cpus, ends_cpus = [], [], [], []
    for _ in range(rounds):
        s0 = tp.cpu_seconds(server.pid)
        e0 = own_cpu_seconds()
        rate, cpu = once(proc.pid, socks, total)
        rates.append(rate)
        cpus.append(cpu / gb)
        server_cpus.append((tp.cpu_seconds(server.pid) - s0) / gb)
        ends_cpus.append((own_cpu_seconds() - e0) / gb)
    return (max(rates) / 1e6, statistics.median(rates) / 1e6, min(cpus),
            statistics.median(cpus), statistics.median(server_cpus), statistics.median(ends_cpus))


def main():
    def extra(ap):
        ap.add_argument("--server",
                        help="the VMess test server: a vmess_fast_server program, or python")
        ap.add_argument("--download", action="store_true",
                        help="the target sends and the SOCKS side reads (the response body)")

    args = tp.arguments(1024, 1, extra=extra)
    server_program = args.server or fast_server_of(args.quarl)
    if server_program != "python" and not os.access(server_program, os.X_OK):
        print(f"{server_program} is not built (ninja vmess_fast_server), or pass --server")
        return 1
    for tool in ("ss-server", "ss-local"):
        if not shutil.which(tool):
            print(f"{tool} is not installed (shadowsocks-libev)")
            return 0
    total = args.mib << 20
    placement = tp.place(args.pin)
    direction = "download" if args.download else "upload"
    print(f"single stream {direction}, {args.mib} MiB per round, {args.rounds} round(s) per client")
    print(f"VMess test server: {server_program}")
    print(placement)
    print(f"{'cipher':42} {'client':9} {'MB/s best':>10} {'median':>8} "
          f"{'CPU s/GB best':>14} {'median':>8} {'server s/GB':>12} {'ends s/GB':>10} "
          f"{'chain s/GB':>11}")
    with tempfile.TemporaryDirectory() as workdir:
        for security, method in PAIRS:
            rows = {}
            server = client = None
            try:
                server, port = vmess_server(server_program)
                client = quarl_client(args.quarl, workdir, port, security)
                if not tp.wait_listening(client[1], client[0]):
                    print("quarl did not start")
                    return 1
                rows["quarl"] = measure(client, server, total, args.rounds, args.download)
            finally:
                tp.stop(client and client[0], server)
            server = client = None
            try:
                ss_port = tp.free_port()
                server = subprocess.Popen(
                    ["ss-server", "-s", "127.0.0.1", "-p", str(ss_port), "-k", ss.PASSWORD, "-m",
                     method], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                    preexec_fn=tp.on_cpu("server"))
                if not tp.wait_listening(ss_port, server):
                    print("ss-server did not start")
                    return 1
                client = ss.ss_local_client(ss_port, method)
                if not tp.wait_listening(client[1], client[0]):
                    print("ss-local did not start")
                    return 1
                rows["ss-local"] = measure(client, server, total, args.rounds, args.download)
            finally:
                tp.stop(client and client[0], server)
            for name, r in rows.items():
                print(f"{security + '/' + method:42} {name:9} {r[0]:10.0f} {r[1]:8.0f} "
                      f"{r[2]:14.3f} {r[3]:8.3f} {r[4]:12.3f} {r[5]:10.3f} "
                      f"{r[3] + r[4] + r[5]:11.3f}")
            q, s = rows["quarl"], rows["ss-local"]
            # The last figure is ss-local's chain over quarl's: where the client, the server, the
            # source and the sink share too few CPUs to each have one, the CPU the whole chain
            # takes per byte sets the throughput, and this is the throughput ratio to expect.
            print(f"{security + '/' + method:42} {'ratio':9} {q[0] / s[0]:10.2f} "
                  f"{q[1] / s[1]:8.2f} {q[2] / s[2]:14.3f} {q[3] / s[3]:8.3f} {'':12} {'':10} "
                  f"{(s[3] + s[4] + s[5]) / (q[3] + q[4] + q[5]):11.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
