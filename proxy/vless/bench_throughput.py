#!/usr/bin/env python3
"""Single-stream download through the VLESS client, without and with Vision, beside Debian's
trojan client and server.

All on loopback, in one run, with every leg's processes started once and the legs taking turns
round by round:
- source --> server --> client --SOCKS5--> sink: this script's byte source sends, through the
  server and the client, to its own reader on the SOCKS side, for
  - quarl with the VLESS outbound and no flow, to the test VLESS server (by default the C++ one
    of tests/peers/fast; --test-server python takes tests/peers/vless_server.py), and
  - trojan in client mode to trojan in server mode, which it is compared with;
- curl --SOCKS5--> client --> server --> nginx over HTTPS (TLS 1.3, the inner TLS that Vision
  looks for), for
  - quarl with the VLESS outbound and no flow again (the plain leg the Vision legs are set
    against: the same inner TLS, the same curl),
  - quarl with the flow "xtls-rprx-vision", the copy loop (kernel copies off), and
  - the same with kernel copies on (KIVO_ENABLE_SPLICE=1): the downlink spliced after the switch.
Every outer TLS is 1.3 with TLS_AES_128_GCM_SHA256 (the test server is held to it through its
settings). For each leg it prints the throughput and the client's CPU seconds per GB (user +
system, read from /proc), best and median over the rounds, the median of its system part (the
kernel's work: a spliced leg's cost is almost all there), and the medians of the server's and of
curl's (which decrypts the inner TLS); then the VLESS leg over trojan's, and the Vision legs
over the plain leg over HTTPS. When a process's CPU per GB times the throughput reaches one CPU,
it sets the pace, and the client's CPU per GB is the figure that compares the clients. The
figures are printed, never judged.

On a machine of four CPUs or more, the servers run on one CPU of their own, the clients on
another and this script's source, sink and curl on the rest; --no-pin leaves placement to the
scheduler.

usage: bench_throughput.py QUARL_BINARY [--mib N] [--rounds R] [--no-pin] [--test-server PATH]
"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(ROOT, "proxy", "trojan"))
import bench_throughput as tb  # noqa: E402  (certificates, trojan, the test servers)
sys.path.insert(0, os.path.join(ROOT, "tools", "bench"))
import throughput as tp  # noqa: E402  (ports, source and sink, CPU readings, placement)

UUID = "b831381d-6324-4d53-ad4f-8cda48b30811"
# What the SOCKS side of a byte-source leg sends before the source answers, as curl sends its GET
# on the other legs: without it the VLESS client would wait half a second for a first payload
# before it sends its header, and that wait would count in the figure.
REQUEST = b"GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
# Legs: name -> (shape, flow, splice); "trojan -> trojan" is Debian's pair.
LEGS = {
    "vless": ("sink", "", False),
    "trojan -> trojan": ("sink", None, False),
    "vless https": ("https", "", False),
    "vless+vision": ("https", "xtls-rprx-vision", False),
    "vless+vision+splice": ("https", "xtls-rprx-vision", True),
}


def nginx(workdir, port, cert, key):
    tmp = os.path.join(workdir, "tmp")
    os.makedirs(tmp, exist_ok=True)
    conf = os.path.join(workdir, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""daemon off;
pid {workdir}/nginx.pid;
error_log {workdir}/nginx.log;
events {{}}
http {{
  access_log off;
  client_body_temp_path {tmp};
  proxy_temp_path {tmp};
  fastcgi_temp_path {tmp};
  uwsgi_temp_path {tmp};
  scgi_temp_path {tmp};
  sendfile on;
  server {{ listen 127.0.0.1:{port} ssl; ssl_certificate {cert}; ssl_certificate_key {key};
           ssl_protocols TLSv1.3; root {workdir}; }}
}}
""")
    return subprocess.Popen([shutil.which("nginx") or "/usr/sbin/nginx", "-c", conf, "-p",
                             workdir], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def quarl_client(quarl, workdir, port, ca, flow, splice):
    env = dict(os.environ, KIVO_ENABLE_SPLICE="1" if splice else "0")
    return tp.start_quarl(quarl, workdir, {
        "tag": "vless", "address": "127.0.0.1", "port": port, "transport": tp.tls_to(ca),
        "protocol": {"@type": "type.googleapis.com/kivo.proxy.vless.VlessClientConfig",
                     "id": UUID, "flow": flow}}, env)


def download(client_pid, server_pid, socks, url, total):
    """MB/s, client CPU s/GB, server CPU s/GB, curl's CPU s/GB (it decrypts the inner TLS) and the
    client's system CPU s/GB (the kernel's share of its CPU) of one curl download of `total`
    bytes."""
    c0, s0 = tp.cpu_seconds(client_pid), tp.cpu_seconds(server_pid)
    k0 = tp.cpu_split(client_pid)[1]
    t0 = os.times()
    start = time.monotonic()
    out = subprocess.run(["curl", "--fail", "--silent", "--show-error", "--insecure",
                          "--max-time", "900", "-o", "/dev/null", "-w", "%{size_download}",
                          "--socks5-hostname", f"127.0.0.1:{socks}", url],
                         capture_output=True, text=True)
    secs = time.monotonic() - start
    t1 = os.times()
    curl = t1.children_user + t1.children_system - t0.children_user - t0.children_system
    if out.returncode != 0 or int(out.stdout or 0) != total:
        raise RuntimeError(f"curl failed ({out.returncode}): {out.stderr.strip()} {out.stdout}")
    gb = total / 1e9
    return (total / secs / 1e6, (tp.cpu_seconds(client_pid) - c0) / gb,
            (tp.cpu_seconds(server_pid) - s0) / gb, curl / gb,
            (tp.cpu_split(client_pid)[1] - k0) / gb)


def sink_download(client_pid, server_pid, socks, total):
    """download's figures for the byte source read through SOCKS (no curl: None)."""
    s0 = tp.cpu_seconds(server_pid)
    k0 = tp.cpu_split(client_pid)[1]
    rate, cpu = tp.run_download_once(client_pid, socks, total, REQUEST)
    gb = total / 1e9
    return (rate / 1e6, cpu / gb, (tp.cpu_seconds(server_pid) - s0) / gb, None,
            (tp.cpu_split(client_pid)[1] - k0) / gb)


def start_legs(args, workdir, ca, cert, key, procs):
    """Starts every leg's server and client; name -> (client process, SOCKS port, server process).
    Every process started goes into `procs` as soon as it runs."""
    legs = {}
    for name, (_, flow, splice) in LEGS.items():
        sub = os.path.join(workdir, name.replace(" ", "").replace(">", ""))
        os.mkdir(sub)
        if flow is None:
            port = tp.free_port()
            # The fallback port is never used: each round's source is named in the request.
            server = tb.trojan_server(sub, port, tp.free_port(), cert, key)
            procs.append(server)
            if not tp.wait_listening(port, server):
                raise RuntimeError("the trojan server did not start")
            client = tb.trojan_client(sub, port, ca)
        else:
            server, port = tb.test_server(args.test_server, "vless", sub, cert, key, UUID)
            procs.append(server)
            client = quarl_client(args.quarl, sub, port, ca, flow, splice)
        procs.append(client[0])
        if not tp.wait_listening(client[1], client[0]):
            raise RuntimeError(f"the client of {name} did not start")
        legs[name] = client + (server,)
    return legs


def main():
    args = tp.arguments(1024, 3, test_server=True)
    for tool in ("trojan", "openssl", "curl", "nginx"):
        if not shutil.which(tool) and not os.path.exists("/usr/sbin/" + tool):
            print(f"{tool} is not installed")
            return 0
    total = args.mib << 20
    placement = tp.place(args.pin)
    test_kind = "Python" if args.test_server == "python" else "C++"
    print(f"single-stream download, {args.mib} MiB per round, {args.rounds} rounds per leg, "
          f"taking turns; outer TLS 1.3 {tb.CIPHER_TLS13}; the test server is the {test_kind} one")
    print("legs 'vless' and 'trojan -> trojan': byte source -> server -> client -> SOCKS reader; "
          "the others: curl through SOCKS from nginx over HTTPS (TLS 1.3)")
    print(placement)
    rates = {name: [] for name in LEGS}
    cpus = {name: [] for name in LEGS}
    server_cpus = {name: [] for name in LEGS}
    curl_cpus = {name: [] for name in LEGS}
    sys_cpus = {name: [] for name in LEGS}
    procs = []
    with tempfile.TemporaryDirectory() as workdir:
        ca, cert, key = tb.make_certs(workdir)
        # nginx's workers read the key and the file under their own user.
        os.chmod(workdir, 0o755)
        os.chmod(key, 0o644)
        big = os.path.join(workdir, "big.bin")
        with open(big, "wb") as f:
            for _ in range(args.mib):
                f.write(os.urandom(1 << 20))
        os.chmod(big, 0o644)
        web = tp.free_port()
        url = f"https://127.0.0.1:{web}/big.bin"
        try:
            web_proc = nginx(workdir, web, cert, key)
            procs.append(web_proc)
            if not tp.wait_listening(web, web_proc):
                print("nginx did not start")
                return 1
            try:
                legs = start_legs(args, workdir, ca, cert, key, procs)
            except RuntimeError as e:
                print(e)
                return 1
            names = list(LEGS)
            for r in range(args.rounds):
                for name in (names if r % 2 == 0 else names[::-1]):
                    proc, socks, server = legs[name]
                    if LEGS[name][0] == "sink":
                        r = sink_download(proc.pid, server.pid, socks, total)
                    else:
                        r = download(proc.pid, server.pid, socks, url, total)
                        curl_cpus[name].append(r[3])
                    rates[name].append(r[0])
                    cpus[name].append(r[1])
                    server_cpus[name].append(r[2])
                    sys_cpus[name].append(r[4])
        finally:
            # The clients first, then the servers and nginx they talk to.
            tp.stop(*reversed(procs))
    summary = {name: (max(rates[name]), statistics.median(rates[name]), min(cpus[name]),
                      statistics.median(cpus[name]), statistics.median(server_cpus[name]))
               for name in LEGS}
    print(f"{'leg':22} {'MB/s best':>10} {'median':>8} {'client CPU s/GB best':>21} "
          f"{'median':>8} {'of it system':>13} {'server CPU s/GB':>16} {'curl CPU s/GB':>14}")
    for name in LEGS:
        b, m, cb, cm, sc = summary[name]
        curl = f"{statistics.median(curl_cpus[name]):14.3f}" if curl_cpus[name] else f"{'-':>14}"
        ks = statistics.median(sys_cpus[name])
        print(f"{name:22} {b:10.0f} {m:8.0f} {cb:21.3f} {cm:8.3f} {ks:13.3f} {sc:16.3f} {curl}")
    print("ratios, best and median: throughput, then client CPU per GB")

    def ratio(name, base):
        r = [q / s for q, s in zip(summary[name][:4], summary[base][:4])]
        print(f"{name + ' / ' + base:40} {r[0]:6.2f} {r[1]:6.2f} x MB/s "
              f"{r[2]:6.3f} {r[3]:6.3f} x client CPU")

    ratio("vless", "trojan -> trojan")
    # Vision is set against the plain leg of the same shape: the same curl and inner TLS.
    ratio("vless+vision", "vless https")
    ratio("vless+vision+splice", "vless https")
    return 0


if __name__ == "__main__":
    sys.exit(main())
