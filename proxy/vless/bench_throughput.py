#!/usr/bin/env python3
"""Single-stream download through the VLESS client, without and with Vision, beside Debian's
trojan client and server.

curl --SOCKS5--> client --outer TLS 1.3--> server --> nginx, all on loopback, in one run. curl
downloads a file from nginx over HTTPS (TLS 1.3, the inner TLS that Vision looks for):
- quarl with the VLESS outbound and no flow, to the test VLESS server (by default the C++ one of
  tests/peers/fast; --test-server python takes tests/peers/vless_server.py);
- quarl with the flow "xtls-rprx-vision", the copy loop (kernel copies off);
- the same with kernel copies on (KIVO_ENABLE_SPLICE=1): the downlink spliced after the switch;
- trojan in client mode to trojan in server mode.
Every outer TLS is 1.3 with TLS_AES_128_GCM_SHA256 (the test server is held to it through its
settings). For each it prints the throughput, the client's CPU seconds per GB (user + system,
read from /proc), the server's and curl's (which decrypts the inner TLS), and the ratios. When
a process's CPU per GB times the throughput reaches one CPU, it sets the pace, and the client's
CPU per GB is the figure that compares the clients. The figures are printed, never judged.

usage: bench_throughput.py QUARL_BINARY [--mib N] [--no-pin] [--test-server PATH]
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(ROOT, "proxy", "trojan"))
import bench_throughput as tb  # noqa: E402  (certificates, trojan, placement, CPU readings)
sys.path.insert(0, os.path.join(ROOT, "tools", "bench"))
import throughput as tp  # noqa: E402  (ports, source and sink, CPU readings, placement)

UUID = "b831381d-6324-4d53-ad4f-8cda48b30811"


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
    """MB/s, client CPU s/GB, server CPU s/GB and curl's CPU s/GB (it decrypts the inner TLS) of
    one curl download of `total` bytes."""
    c0, s0 = tp.cpu_seconds(client_pid), tp.cpu_seconds(server_pid)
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
            (tp.cpu_seconds(server_pid) - s0) / gb, curl / gb)


def main():
    args = tp.arguments(1024, test_server=True)
    for tool in ("trojan", "openssl", "curl", "nginx"):
        if not shutil.which(tool) and not os.path.exists("/usr/sbin/" + tool):
            print(f"{tool} is not installed")
            return 0
    total = args.mib << 20
    placement = tp.place(args.pin)
    test_kind = "Python" if args.test_server == "python" else "C++"
    print(f"single-stream download of {args.mib} MiB over HTTPS (TLS 1.3) from nginx, one run "
          f"per client; outer TLS 1.3 {tb.CIPHER_TLS13}; the test server is the {test_kind} one")
    print(placement)
    rows = {}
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
        web_proc = nginx(workdir, web, cert, key)
        url = f"https://127.0.0.1:{web}/big.bin"
        try:
            if not tp.wait_listening(web, web_proc):
                print("nginx did not start")
                return 1
            for name, flow, splice in (("vless", "", False),
                                       ("vless+vision", "xtls-rprx-vision", False),
                                       ("vless+vision+splice", "xtls-rprx-vision", True)):
                server = client = None
                try:
                    server, port = tb.test_server(args.test_server, "vless", workdir, cert,
                                                  key, UUID)
                    client = quarl_client(args.quarl, workdir, port, ca, flow, splice)
                    if not tp.wait_listening(client[1], client[0]):
                        print("quarl did not start")
                        return 1
                    rows[name] = download(client[0].pid, server.pid, client[1], url, total)
                finally:
                    tp.stop(client and client[0], server)
            server = client = None
            try:
                port = tp.free_port()
                server = tb.trojan_server(workdir, port, tp.free_port(), cert, key)
                if not tp.wait_listening(port, server):
                    print("the trojan server did not start")
                    return 1
                client = tb.trojan_client(workdir, port, ca)
                if not tp.wait_listening(client[1], client[0]):
                    print("the trojan client did not start")
                    return 1
                rows["trojan"] = download(client[0].pid, server.pid, client[1], url, total)
            finally:
                tp.stop(client and client[0], server)
        finally:
            tp.stop(web_proc)
    print(f"{'client':28} {'MB/s':>8} {'client CPU s/GB':>16} {'server CPU s/GB':>16} "
          f"{'curl CPU s/GB':>14}")
    for name, r in rows.items():
        print(f"{name:28} {r[0]:8.0f} {r[1]:16.3f} {r[2]:16.3f} {r[3]:14.3f}")
    t = rows["trojan"]
    for name in ("vless", "vless+vision", "vless+vision+splice"):
        r = rows[name]
        print(f"{name + ' / trojan':28} {r[0] / t[0]:8.2f} {r[1] / t[1]:16.3f}")
    plain = rows["vless"]
    for name in ("vless+vision", "vless+vision+splice"):
        print(f"{name + ' / vless':28} {rows[name][0] / plain[0]:8.2f} "
              f"{rows[name][1] / plain[1]:16.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
