#!/usr/bin/env python3
"""Single-stream download through the Trojan client with Vision, beside the plain Trojan client
and Debian's trojan client, each in front of a Trojan server.

curl --SOCKS5--> client --outer TLS 1.3--> server --> nginx, all on loopback, in one run. curl
downloads a file from nginx over HTTPS (TLS 1.3, the inner TLS that Vision looks for):
- quarl with the Trojan outbound and `vision`, to the test Trojan server (by default the C++ one
  of tests/peers/fast; --test-server python takes tests/peers/trojan_server.py), the copy loop
  (kernel copies off);
- the same with kernel copies on (KIVO_ENABLE_SPLICE=1);
- quarl with the Trojan outbound without Vision, to the same test server (what the test server
  costs when it carries everything inside TLS);
- quarl with the Trojan outbound without Vision, to Debian's trojan server;
- trojan in client mode to trojan in server mode.
Every outer TLS is 1.3 with TLS_AES_128_GCM_SHA256 (the test server is held to it through its
settings). For each it prints the throughput, the client's CPU seconds per GB (user + system,
read from /proc), the server's and curl's (which decrypts the inner TLS), and the ratios. When
a process's CPU per GB times the throughput reaches one CPU, it sets the pace, and the client's
CPU per GB is the figure that compares the clients. The figures are printed, never judged.

usage: bench_vision.py QUARL_BINARY [--mib N] [--no-pin] [--test-server PATH]
"""

import importlib.util
import os
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, HERE)
import bench_throughput as tb  # noqa: E402  (certificates, trojan client and server)
sys.path.insert(0, os.path.join(ROOT, "tools", "bench"))
import throughput as tp  # noqa: E402  (ports, CPU readings, placement)


def _vless_bench():
    """The VLESS benchmark's nginx over HTTPS, curl download and OpenSSL cipher setting."""
    spec = importlib.util.spec_from_file_location(
        "vless_bench", os.path.join(ROOT, "proxy", "vless", "bench_throughput.py"))
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


vb = _vless_bench()


def debian_trojan_server(workdir, cert, key):
    port = tp.free_port()
    proc = tb.trojan_server(workdir, port, tp.free_port(), cert, key)
    if not tp.wait_listening(port, proc):
        proc.kill()
        raise RuntimeError("the trojan server did not start")
    return proc, port


def quarl_client(quarl, workdir, port, ca, vision, splice):
    env = dict(os.environ, KIVO_ENABLE_SPLICE="1" if splice else "0")
    return tp.start_quarl(quarl, workdir, {
        "tag": "trojan", "address": "127.0.0.1", "port": port, "transport": tp.tls_to(ca),
        "protocol": {"@type": "type.googleapis.com/kivo.proxy.trojan.TrojanClientConfig",
                     "password": tb.PASSWORD, "vision": vision}}, env)


def direct_switches(workdir):
    """How many connections the test server reports as switched to direct copy downwards."""
    path = os.path.join(workdir, "trojan-server.err")
    with open(path) as f:
        return sum("'down_direct': True" in line for line in f)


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
    # name | server | quarl's vision | kernel copies (None: Debian's trojan client)
    legs = (("quarl trojan+vision", "test", True, False),
            ("quarl trojan+vision+splice", "test", True, True),
            ("quarl trojan -> test server", "test", False, False),
            ("quarl trojan -> trojan", "debian", False, False),
            ("trojan -> trojan", "debian", False, None))
    with tempfile.TemporaryDirectory() as workdir:
        ca, cert, key = tb.make_certs(workdir)
        # nginx's workers read the key and the file under their own user.
        os.chmod(workdir, 0o755)
        os.chmod(key, 0o644)
        with open(os.path.join(workdir, "big.bin"), "wb") as f:
            for _ in range(args.mib):
                f.write(os.urandom(1 << 20))
        os.chmod(os.path.join(workdir, "big.bin"), 0o644)
        web = tp.free_port()
        web_proc = vb.nginx(workdir, web, cert, key)
        url = f"https://127.0.0.1:{web}/big.bin"
        try:
            if not tp.wait_listening(web, web_proc):
                print("nginx did not start")
                return 1
            for name, kind, vision, splice in legs:
                server = client = None
                try:
                    if kind == "test":
                        server, port = tb.test_server(args.test_server, "trojan", workdir,
                                                      cert, key, tb.PASSWORD)
                    else:
                        server, port = debian_trojan_server(workdir, cert, key)
                    if splice is None:
                        client = tb.trojan_client(workdir, port, ca)
                    else:
                        client = quarl_client(args.quarl, workdir, port, ca, vision, splice)
                    if not tp.wait_listening(client[1], client[0]):
                        print(f"{name}: the client did not start")
                        return 1
                    before = direct_switches(workdir) if kind == "test" else 0
                    rows[name] = vb.download(client[0].pid, server.pid, client[1], url, total)
                finally:
                    tp.stop(client and client[0], server)
                if vision and direct_switches(workdir) <= before:
                    print(f"{name}: the server saw no switch to direct copy")
                    return 1
        finally:
            tp.stop(web_proc)
    print(f"{'client':30} {'MB/s':>8} {'client CPU s/GB':>16} {'server CPU s/GB':>16} "
          f"{'curl CPU s/GB':>14}")
    for name, r in rows.items():
        print(f"{name:30} {r[0]:8.0f} {r[1]:16.3f} {r[2]:16.3f} {r[3]:14.3f}")
    for base in ("trojan -> trojan", "quarl trojan -> trojan"):
        b = rows[base]
        for name in ("quarl trojan+vision", "quarl trojan+vision+splice"):
            r = rows[name]
            print(f"{name + ' / ' + base:52} {r[0] / b[0]:6.2f} x MB/s "
                  f"{r[1] / b[1]:6.3f} x client CPU")
    for name in ("quarl trojan+vision", "quarl trojan+vision+splice",
                 "quarl trojan -> test server"):
        r = rows[name]
        if r[2] > 0:
            # One CPU second of server work per second is the rate the server alone allows.
            print(f"{name}: the test server alone caps it near {1000 / r[2]:.0f} MB/s "
                  f"(1 CPU / {r[2]:.3f} s/GB), it ran at {r[0]:.0f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
