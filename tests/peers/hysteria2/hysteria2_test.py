#!/usr/bin/env python3
"""The Go Hysteria 2 test server and client, built offline here (their codec tests first),
against each other on the loopback: TCP through SOCKS5 CONNECT and a fixed forward to a local
HTTP server, UDP through SOCKS5 UDP ASSOCIATE and a fixed forward to a UDP echo with payloads
that need fragments, with and without Salamander; a wrong password and any other request get
the masquerade; the flags for UDP off and the announced rate show in the authentication
answer. Exits 77 when Go or Debian's quic-go is missing."""

import hashlib
import http.server
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
PASSWORD = "hy2-test-secret"
OBFS = "salamander-test"
UDP_SIZES = [1, 1500, 4000, 9000, 60000, 65507]

work = None
server_bin = client_bin = cert = key = None
http_port = echo_port = None
body = None


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def setUpModule():
    global work, server_bin, client_bin, cert, key, http_port, echo_port, body
    work = tempfile.mkdtemp(prefix="hy2test")
    built = subprocess.run([os.path.join(HERE, "build.sh"), os.path.join(work, "bin"), "--test"],
                           capture_output=True, text=True,
                           env=dict(os.environ, HYSTERIA2_GOCACHE=os.path.join(work, "gocache")))
    if built.returncode == 77:
        print("SKIP:", built.stderr.strip())
        shutil.rmtree(work, True)
        sys.exit(77)
    if built.returncode != 0:
        raise RuntimeError("build failed: " + built.stderr)
    server_bin, client_bin = built.stdout.split()
    if not shutil.which("openssl"):
        print("SKIP: openssl is not installed")
        sys.exit(77)
    cert, key = os.path.join(work, "cert.pem"), os.path.join(work, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:P-256", "-nodes", "-days", "1", "-keyout", key, "-out",
                    cert, "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost"],
                   check=True, capture_output=True)
    www = os.path.join(work, "www")
    os.mkdir(www)
    body = os.urandom(8 << 20)
    with open(os.path.join(www, "big.bin"), "wb") as f:
        f.write(body)

    def handler(*a, **kw):
        return Quiet(*a, directory=www, **kw)

    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    http_port = httpd.server_address[1]
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    echo = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    echo.bind(("127.0.0.1", 0))
    echo.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
    echo_port = echo.getsockname()[1]

    def run_echo():
        while True:
            data, addr = echo.recvfrom(65536)
            echo.sendto(data, addr)

    threading.Thread(target=run_echo, daemon=True).start()


def tearDownModule():
    shutil.rmtree(work, True)


class Program:
    """One of the two programs, started with its flags; `ports` holds the "KIND PORT" lines it
    printed up to "listening PORT" (or its exit)."""

    def __init__(self, argv):
        self.log = tempfile.TemporaryFile(mode="w+")
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=self.log, text=True)
        self.ports, self.lines = {}, []
        for line in self.proc.stdout:
            self.lines.append(line.rstrip("\n"))
            kind, _, rest = line.partition(" ")
            if rest.strip().isdigit():
                self.ports[kind] = int(rest)
            if kind == "listening":
                break

    def stderr(self):
        self.log.seek(0)
        return self.log.read()

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait(30)
        self.proc.stdout.close()
        self.log.close()


def start_server(*flags):
    s = Program([server_bin, "-cert", cert, "-key", key, "-password", PASSWORD] + list(flags))
    if "listening" not in s.ports:
        raise RuntimeError("the server did not start: " + s.stderr())
    return s


def client_argv(server, *flags, password=PASSWORD):
    return [client_bin, "-server", "127.0.0.1:%d" % server.ports["listening"], "-ca", cert,
            "-sni", "localhost", "-password", password] + list(flags)


def run_client(server, *flags, password=PASSWORD):
    return subprocess.run(client_argv(server, *flags, password=password), capture_output=True,
                          text=True, timeout=60)


def recv_exact(s, n):
    out = b""
    while len(out) < n:
        part = s.recv(n - len(out))
        if not part:
            raise ConnectionError("closed after %d of %d bytes" % (len(out), n))
        out += part
    return out


def socks_request(port, cmd, host, dport):
    """A SOCKS5 request without authentication; returns (socket, reply code, bound address)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=20)
    s.sendall(b"\x05\x01\x00")
    assert recv_exact(s, 2) == b"\x05\x00"
    s.sendall(b"\x05" + bytes([cmd]) + b"\x00\x01" + socket.inet_aton(host) +
              struct.pack(">H", dport))
    head = recv_exact(s, 4)
    bound = recv_exact(s, 6)
    return s, head[1], (socket.inet_ntoa(bound[:4]), struct.unpack(">H", bound[4:])[0])


def http_get(s, path):
    s.sendall(("GET %s HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n" % path).encode())
    data = b""
    while True:
        part = s.recv(1 << 16)
        if not part:
            break
        data += part
    head, _, rest = data.partition(b"\r\n\r\n")
    return head.split(b"\r\n")[0], rest


class Relay(unittest.TestCase):
    """Every path of the client through the server, plain and obfuscated."""

    def each_mode(self, check):
        for obfs in ([], ["-obfs-password", OBFS]):
            with self.subTest(salamander=bool(obfs)):
                server = start_server(*obfs)
                client = Program(client_argv(server, "-socks", "127.0.0.1:0", "-tcp",
                                             "127.0.0.1:0=127.0.0.1:%d" % http_port, "-udp",
                                             "127.0.0.1:0=127.0.0.1:%d" % echo_port, *obfs))
                try:
                    self.assertIn("listening", client.ports, client.stderr())
                    self.assertIn("udp=true", client.lines[0])
                    check(server, client)
                finally:
                    client.close()
                    log = server.stderr()
                    server.close()
                self.assertNotIn(PASSWORD, log)
                self.assertNotIn(OBFS, log)

    def test_tcp(self):
        def check(server, client):
            s, rep, _ = socks_request(client.ports["socks"], 1, "127.0.0.1", http_port)
            self.assertEqual(rep, 0)
            status, got = http_get(s, "/big.bin")
            s.close()
            self.assertIn(b" 200 ", status)
            self.assertEqual(hashlib.sha256(got).digest(), hashlib.sha256(body).digest())
            s = socket.create_connection(("127.0.0.1", client.ports["tcp"]), timeout=20)
            status, got = http_get(s, "/big.bin")
            s.close()
            self.assertEqual(len(got), len(body))
            self.assertEqual(got, body)
            self.assertIn("tcp 127.0.0.1:", server.stderr())
            self.assertIn("-> 127.0.0.1:%d" % http_port, server.stderr())

        self.each_mode(check)

    def test_refused_target(self):
        closed = socket.socket()
        closed.bind(("127.0.0.1", 0))
        port = closed.getsockname()[1]
        closed.close()

        def check(server, client):
            s, rep, _ = socks_request(client.ports["socks"], 1, "127.0.0.1", port)
            s.close()
            self.assertEqual(rep, 5)
            self.assertIn("server refused 127.0.0.1:%d" % port, client.stderr())
            self.assertIn("connection refused", client.stderr())

        self.each_mode(check)

    def test_udp(self):
        def check(server, client):
            # SOCKS5 UDP ASSOCIATE: replies carry the echo's address in their header.
            ctl, rep, bound = socks_request(client.ports["socks"], 3, "0.0.0.0", 0)
            self.assertEqual(rep, 0)
            u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            u.settimeout(10)
            head = b"\x00\x00\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", echo_port)
            for n in UDP_SIZES:
                payload = os.urandom(min(n, 65507 - len(head)))  # the header takes its room
                u.sendto(head + payload, bound)
                self.assertEqual(u.recv(70000), head + payload, "SOCKS UDP, %d bytes" % n)
            u.close()
            ctl.close()
            # The fixed forward.
            f = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            f.settimeout(10)
            for n in UDP_SIZES:
                payload = os.urandom(n)
                f.sendto(payload, ("127.0.0.1", client.ports["udp"]))
                self.assertEqual(f.recv(70000), payload, "UDP forward, %d bytes" % n)
            f.close()
            self.assertIn("datagrams to the client: true", server.stderr())

        self.each_mode(check)


class ShellFunctions(unittest.TestCase):
    def test_peer_sh(self):
        # What the end-to-end scripts source: build, then server and client with a password that
        # needs quoting and Salamander on both, and one download through the forward.
        script = r"""
set -uo pipefail
. "$E2E/lib.sh"
. "$HERE/peer.sh"
hysteria2_build || exit 1
hysteria2_start_server hs 'a pass; word' -obfs-password obfs1234 || exit 1
hysteria2_start_client hc 'a pass; word' "$peer_port" -obfs-password obfs1234 \
  -tcp "127.0.0.1:0=127.0.0.1:$HTTP_PORT" || exit 1
curl -s "http://127.0.0.1:$peer_port/big.bin" | sha256sum | cut -d' ' -f1
grep -c 'auth ok from' "$dir/hs.err"
exit "$failures"
"""
        if not shutil.which("curl"):
            self.skipTest("curl is not installed")
        got = subprocess.run(["bash", "-c", script], capture_output=True, text=True, timeout=120,
                             env=dict(os.environ, E2E=os.path.join(HERE, "..", "..", "e2e"),
                                      HERE=HERE, HTTP_PORT=str(http_port),
                                      HYSTERIA2_GOCACHE=os.path.join(work, "gocache")))
        self.assertEqual(got.returncode, 0, got.stdout + got.stderr)
        self.assertEqual(got.stdout.split(), [hashlib.sha256(body).hexdigest(), "1"])


class Authentication(unittest.TestCase):
    def test_masquerade(self):
        server = start_server()
        try:
            wrong = run_client(server, "-probe", password="not-the-password")
            self.assertEqual(wrong.returncode, 1, wrong.stderr)
            self.assertIn('auth failed: status 404 body "404 page not found"', wrong.stdout)
            for path in ("/", "/auth"):  # a GET, even to /auth, is not authentication
                got = run_client(server, "-masq-probe", path)
                self.assertEqual(got.returncode, 0, got.stderr)
                self.assertEqual(got.stdout.strip(), 'status 404 body "404 page not found"')
            ok = run_client(server, "-probe")
            self.assertEqual(ok.returncode, 0, ok.stderr)
            self.assertIn("auth ok udp=true rx=0 auto=false", ok.stdout)
        finally:
            log = server.stderr()
            server.close()
        self.assertEqual(log.count("auth refused from 127.0.0.1:"), 1, log)
        self.assertEqual(log.count("auth ok from 127.0.0.1:"), 1, log)
        self.assertNotIn("not-the-password", log)
        self.assertNotIn(PASSWORD, log)

    def test_tries_on_one_connection(self):
        # The Go server answers every try on its connection (it sets no bound), each on its own.
        server = start_server()
        try:
            got = run_client(server, "-auth-tries", "wrong-1,%s,wrong-2,%s" % (PASSWORD, PASSWORD))
            self.assertEqual(got.returncode, 0, got.stderr)
            self.assertEqual(got.stdout.splitlines(), ["try 1 status 404", "try 2 status 233",
                                                       "try 3 status 233", "try 4 status 233",
                                                       "open"])
        finally:
            log = server.stderr()
            server.close()
        self.assertEqual(log.count("auth refused from 127.0.0.1:"), 1, log)

    def test_hold(self):
        server = start_server()
        try:
            p = subprocess.Popen(client_argv(server, "-hold", "5"), stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            try:
                self.assertEqual(p.stdout.readline().strip(), "held 5")
            finally:
                _, err = p.communicate(timeout=30)  # the input's end lets the connections go
                self.assertEqual(p.returncode, 0, err)
        finally:
            log = server.stderr()
            server.close()
        self.assertEqual(log.count("auth ok from 127.0.0.1:"), 5, log)

    def test_answer_flags(self):
        cases = [
            ([], "auth ok udp=true rx=0 auto=false"),
            (["-disable-udp"], "auth ok udp=false rx=0 auto=false"),
            (["-cc-rx", "12500000"], "auth ok udp=true rx=12500000 auto=false"),
            (["-cc-rx", "auto"], "auth ok udp=true rx=0 auto=true"),
        ]
        for flags, want in cases:
            with self.subTest(flags=flags):
                server = start_server(*flags)
                try:
                    got = run_client(server, "-probe", "-rx", "1000000")
                finally:
                    log = server.stderr()
                    server.close()
                self.assertEqual(got.returncode, 0, got.stderr)
                self.assertIn(want, got.stdout)
                self.assertIn("rx=1000000", log)

    def test_udp_off(self):
        server = start_server("-disable-udp")
        client = Program(client_argv(server, "-socks", "127.0.0.1:0"))
        try:
            ctl, rep, _ = socks_request(client.ports["socks"], 3, "0.0.0.0", 0)
            ctl.close()
            self.assertEqual(rep, 1)
            self.assertIn("UDP not enabled", client.stderr())
        finally:
            client.close()
            server.close()

    def test_salamander_mismatch(self):
        # Obfuscated on one end only, or with another password, QUIC never hears the other side.
        cases = [([], ["-obfs-password", OBFS]), (["-obfs-password", OBFS], []),
                 (["-obfs-password", OBFS], ["-obfs-password", OBFS + "x"])]
        for server_flags, client_flags in cases:
            with self.subTest(server=server_flags, client=client_flags):
                server = start_server(*server_flags)
                try:
                    got = run_client(server, "-probe", *client_flags)
                finally:
                    log = server.stderr()
                    server.close()
                self.assertNotEqual(got.returncode, 0)
                self.assertIn("connect error", got.stderr)
                self.assertNotIn("auth ok", log)

    def test_short_salamander_password(self):
        got = subprocess.run([server_bin, "-cert", cert, "-key", key, "-password", PASSWORD,
                              "-obfs-password", "abc"], capture_output=True, text=True, timeout=30)
        self.assertNotEqual(got.returncode, 0)
        self.assertIn("PSK must be at least 4 bytes", got.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
