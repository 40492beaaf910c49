#!/usr/bin/env python3
"""The test Shadowsocks 2022 server: its BLAKE3 and XChaCha20-Poly1305 against published vectors,
then scripted byte-level clients over loopback for TCP and UDP with every method, the refusals
(replayed salt, bad timestamps, bad headers, replayed UDP packets) and the three fault switches.

The client side here is written from the protocol's byte layout with python3-cryptography's AEADs;
it shares only the vector-checked BLAKE3 and XChaCha20-Poly1305 with the server."""

import base64
import json
import os
import socket
import socketserver
import struct
import subprocess
import sys
import threading
import time
import unittest

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM, ChaCha20Poly1305

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import ss2022_server as ss  # noqa: E402

TIMEOUT = 30
METHODS = [
    ("2022-blake3-aes-128-gcm", 16, False),
    ("2022-blake3-aes-256-gcm", 32, False),
    ("2022-blake3-chacha20-poly1305", 32, True),
]


def subkey(psk, salt):
    return ss.blake3_derive_key("shadowsocks 2022 session subkey", psk + salt, len(psk))


def socks_addr(host, port):
    return b"\x01" + socket.inet_aton(host) + struct.pack(">H", port)


class Chunks:
    """One direction of a TCP stream: AEAD under the session subkey, u96 little-endian counter."""

    def __init__(self, chacha, key):
        self.aead = ChaCha20Poly1305(key) if chacha else AESGCM(key)
        self.n = 0

    def seal(self, data):
        out = self.aead.encrypt(self.n.to_bytes(12, "little"), data, None)
        self.n += 1
        return out

    def open(self, data):
        out = self.aead.decrypt(self.n.to_bytes(12, "little"), data, None)
        self.n += 1
        return out


def request_bytes(key_len, chacha, psk, target, payload, padding=0, ts=None, typ=0, salt=None,
                  padding_field=None):
    """Salt, fixed header chunk, variable header chunk (address, padding, initial payload)."""
    salt = salt or os.urandom(key_len)
    c = Chunks(chacha, subkey(psk, salt))
    var = socks_addr(*target)
    var += struct.pack(">H", padding if padding_field is None else padding_field)
    var += os.urandom(padding) + payload
    ts = int(time.time()) if ts is None else ts
    fixed = struct.pack(">BQH", typ, ts, len(var))
    return salt, salt + c.seal(fixed) + c.seal(var), c


def recv_exact(sock, n):
    out = b""
    while len(out) < n:
        more = sock.recv(n - len(out))
        if not more:
            raise EOFError("stream ended after %d of %d bytes" % (len(out), n))
        out += more
    return out


class Response:
    """Reads the server's stream: salt, header chunk with the first length, then chunks."""

    def __init__(self, sock, key_len, chacha, psk):
        self.sock, self.key_len, self.chacha, self.psk = sock, key_len, chacha, psk

    def header(self):
        salt = recv_exact(self.sock, self.key_len)
        self.c = Chunks(self.chacha, subkey(self.psk, salt))
        plain = self.c.open(recv_exact(self.sock, 1 + 8 + self.key_len + 2 + 16))
        typ, ts = struct.unpack(">BQ", plain[:9])
        req_salt = plain[9:9 + self.key_len]
        (length,) = struct.unpack(">H", plain[-2:])
        first = self.c.open(recv_exact(self.sock, length + 16))
        return salt, typ, ts, req_salt, first

    def chunk(self):
        (length,) = struct.unpack(">H", self.c.open(recv_exact(self.sock, 18)))
        return self.c.open(recv_exact(self.sock, length + 16))


class Echo(socketserver.BaseRequestHandler):
    def handle(self):
        while True:
            data = self.request.recv(65536)
            if not data:
                break
            self.request.sendall(data)


class EchoTcp(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


class EchoUdp(threading.Thread):
    def __init__(self):
        super().__init__(daemon=True)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]

    def run(self):
        while True:
            try:
                data, addr = self.sock.recvfrom(65535)
            except OSError:
                return
            self.sock.sendto(b"echo:" + data, addr)


class Peer:
    def __init__(self, method, psk, fault=None, extra=()):
        args = [sys.executable, os.path.join(HERE, "ss2022_server.py"), "--method", method,
                "--psk", base64.b64encode(psk).decode()]
        if fault:
            args += ["--fault", fault]
        args += list(extra)
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("listening "):
            self.proc.kill()
            raise RuntimeError("server did not start: %r %s" % (line, self.proc.stderr.read()))
        self.port = int(line.split()[1])

    def stop(self):
        if self.proc.returncode is not None:
            return self.err
        self.proc.terminate()
        try:
            _, err = self.proc.communicate(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            _, err = self.proc.communicate()
        self.proc.stdout.close()
        self.proc.stderr.close()
        self.err = err
        return err


class Base(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.echo = EchoTcp(("127.0.0.1", 0), Echo)
        threading.Thread(target=cls.echo.serve_forever, daemon=True).start()
        cls.echo_port = cls.echo.server_address[1]
        cls.uecho = EchoUdp()
        cls.uecho.start()

    @classmethod
    def tearDownClass(cls):
        cls.echo.shutdown()
        cls.echo.server_close()
        cls.uecho.sock.close()

    def start(self, method="2022-blake3-aes-128-gcm", fault=None, extra=()):
        key_len = dict((m, k) for m, k, _ in METHODS)[method]
        psk = os.urandom(key_len)
        peer = Peer(method, psk, fault, extra)
        self.logs = ""

        def stop():
            self.logs = peer.stop()
        self.addCleanup(stop)
        return peer, psk

    def connect(self, peer):
        s = socket.create_connection(("127.0.0.1", peer.port), timeout=TIMEOUT)
        self.addCleanup(s.close)
        return s

    def assertSilentlyRefused(self, sock):
        """No byte comes back, and the server half-closes (FIN) rather than resetting."""
        self.assertEqual(sock.recv(1), b"")


# ---------------------------------------------------------------- vectors


class Vectors(unittest.TestCase):
    def test_blake3(self):
        with open(os.path.join(HERE, "testdata", "blake3_vectors.json")) as f:
            d = json.load(f)
        for case in d["cases"]:
            data = bytes(i % 251 for i in range(case["input_len"]))
            with self.subTest(input_len=case["input_len"]):
                self.assertEqual(ss.blake3_hash(data, 131).hex(), case["hash"])
                self.assertEqual(ss.blake3_keyed_hash(d["key"].encode(), data, 131).hex(),
                                 case["keyed_hash"])
                self.assertEqual(ss.blake3_derive_key(d["context_string"], data, 131).hex(),
                                 case["derive_key"])
                self.assertEqual(ss.blake3_derive_key(d["context_string"], data).hex(),
                                 case["derive_key"][:64])

    def test_xchacha20_poly1305(self):
        with open(os.path.join(HERE, "testdata", "xchacha20_poly1305_test.json")) as f:
            d = json.load(f)
        count = 0
        for group in d["testGroups"]:
            if group["ivSize"] != 192 or group["keySize"] != 256 or group["tagSize"] != 128:
                continue
            for t in group["tests"]:
                key, iv, aad, msg = (bytes.fromhex(t[k]) for k in ("key", "iv", "aad", "msg"))
                sealed = bytes.fromhex(t["ct"] + t["tag"])
                with self.subTest(tc=t["tcId"]):
                    count += 1
                    if t["result"] == "valid":
                        self.assertEqual(ss.xchacha_seal(key, iv, msg, aad), sealed)
                        self.assertEqual(ss.xchacha_open(key, iv, sealed, aad), msg)
                    else:
                        with self.assertRaises(InvalidTag):
                            ss.xchacha_open(key, iv, sealed, aad)
        self.assertGreater(count, 300)

    def test_socks_addresses(self):
        cases = [
            ("127.0.0.1", 80, b"\x01\x7f\x00\x00\x01\x00\x50"),
            ("::1", 53, b"\x04" + bytes(15) + b"\x01\x00\x35"),
            ("example.com", 443, b"\x03\x0bexample.com\x01\xbb"),
        ]
        for host, port, wire in cases:
            with self.subTest(host=host):
                self.assertEqual(ss.encode_address(host, port), wire)
                self.assertEqual(ss.decode_address(b"x" + wire + b"rest", 1),
                                 (host, port, 1 + len(wire)))
        for bad in (b"", b"\x02\x01\x02\x03\x04\x00\x50", b"\x01\x7f\x00\x00\x01\x00",
                    b"\x03\x0bexample.co"):
            with self.subTest(bad=bad), self.assertRaises(ValueError):
                ss.decode_address(bad, 0)

    def test_replay_window(self):
        w = ss.ReplayWindow(size=64)
        for pid in (0, 2, 1, 70):
            self.assertTrue(w.check(pid), pid)
            w.accept(pid)
        for pid in (0, 1, 2, 70, 6):  # seen, or 64 or more below the newest
            self.assertFalse(w.check(pid), pid)
        self.assertTrue(w.check(7))  # within the window, never seen
        self.assertTrue(w.check(71))

    def test_salt_store_forgets_after_the_period(self):
        now = [1000.0]
        store = ss.SaltStore(seconds=60, now=lambda: now[0])
        self.assertTrue(store.add(b"a"))
        now[0] += 59
        self.assertFalse(store.add(b"a"))
        now[0] += 1
        self.assertTrue(store.add(b"a"))


# ---------------------------------------------------------------- TCP


class Tcp(Base):
    def test_request_in_one_segment_each_method(self):
        for method, key_len, chacha in METHODS:
            with self.subTest(method=method):
                peer, psk = self.start(method)
                s = self.connect(peer)
                salt, first, up = request_bytes(key_len, chacha, psk,
                                                ("127.0.0.1", self.echo_port), b"hello",
                                                padding=17)
                s.sendall(first)  # salt and both header chunks with the payload: one write
                r = Response(s, key_len, chacha, psk)
                rsalt, typ, ts, req_salt, data = r.header()
                self.assertEqual(len(rsalt), key_len)
                self.assertNotEqual(rsalt, salt)
                self.assertEqual(typ, 1)
                self.assertLessEqual(abs(ts - time.time()), 30)
                self.assertEqual(req_salt, salt)
                got = data
                while len(got) < 5:
                    got += r.chunk()
                self.assertEqual(got, b"hello")
                # Payload chunks up to 0xFFFF; the largest the client may send, then more.
                big = os.urandom(65535 + 1000)
                for piece in (big[:65535], big[65535:]):
                    s.sendall(up.seal(struct.pack(">H", len(piece))) + up.seal(piece))
                got = b""
                while len(got) < len(big):
                    chunk = r.chunk()
                    self.assertLessEqual(len(chunk), 0xFFFF)
                    got += chunk
                self.assertEqual(got, big)
                s.shutdown(socket.SHUT_WR)
                self.assertEqual(s.recv(1), b"")  # the target closed; the server passes it on

    def test_domain_target(self):
        peer, psk = self.start()
        s = self.connect(peer)
        salt = os.urandom(16)
        c = Chunks(False, subkey(psk, salt))
        var = (b"\x03\x09localhost" + struct.pack(">H", self.echo_port) + b"\x00\x00" +
               b"by name")
        s.sendall(salt + c.seal(struct.pack(">BQH", 0, int(time.time()), len(var))) +
                  c.seal(var))
        self.assertEqual(Response(s, 16, False, psk).header()[4], b"by name")

    def test_padding_only_request(self):
        peer, psk = self.start()
        s = self.connect(peer)
        _, first, up = request_bytes(16, False, psk, ("127.0.0.1", self.echo_port), b"",
                                     padding=900)
        s.sendall(first + up.seal(b"\x00\x03") + up.seal(b"abc"))
        _, typ, _, _, data = Response(s, 16, False, psk).header()
        self.assertEqual((typ, data), (1, b"abc"))

    def test_replayed_stream_refused(self):
        peer, psk = self.start()
        _, first, _ = request_bytes(16, False, psk, ("127.0.0.1", self.echo_port), b"once")
        s = self.connect(peer)
        s.sendall(first)
        self.assertEqual(Response(s, 16, False, psk).header()[4], b"once")
        again = self.connect(peer)
        again.sendall(first)
        self.assertSilentlyRefused(again)
        peer_logs = peer.stop()
        self.assertIn("repeated salt", peer_logs)
        # The server reports what the first read of the accepted stream held.
        self.assertIn("(first read: salt and both header chunks with 4 payload bytes)", peer_logs)

    def test_bad_requests_refused_without_a_byte(self):
        now = int(time.time())
        target = ("127.0.0.1", self.echo_port)
        cases = [
            ("stale timestamp", dict(payload=b"x", ts=now - 60), "timestamp"),
            ("future timestamp", dict(payload=b"x", ts=now + 60), "timestamp"),
            ("response type", dict(payload=b"x", typ=1), "header type 1"),
            ("no payload, no padding", dict(payload=b""), "neither payload nor padding"),
            ("padding over 900", dict(payload=b"x", padding=901), "padding of 901"),
            ("padding beyond the chunk", dict(payload=b"", padding=4, padding_field=40),
             "padding beyond"),
        ]
        peer, psk = self.start()
        for name, kw, _ in cases:
            with self.subTest(name):
                s = self.connect(peer)
                s.sendall(request_bytes(16, False, psk, target, **kw)[1])
                self.assertSilentlyRefused(s)
        # Probes: too few bytes for salt and fixed header, and a stream under another key.
        for name, data in (("short", os.urandom(20)),
                           ("wrong key", request_bytes(16, False, os.urandom(16), target,
                                                       b"x")[1])):
            with self.subTest(name):
                s = self.connect(peer)
                s.sendall(data)
                self.assertSilentlyRefused(s)
        logs = peer.stop()
        for name, _, want in cases:
            self.assertIn(want, logs, name)
        self.assertIn("less than salt and fixed header", logs)
        self.assertIn("does not authenticate", logs)


# ---------------------------------------------------------------- UDP


class UdpClient:
    """One client session: a random session ID and packet IDs counted from 0."""

    def __init__(self, key_len, chacha, psk, sid=None):
        self.key_len, self.chacha, self.psk = key_len, chacha, psk
        self.sid = sid or os.urandom(8)
        self.pid = 0
        if not chacha:
            self.block = Cipher(algorithms.AES(psk), modes.ECB())
            self.aead = AESGCM(subkey(psk, self.sid))

    def packet(self, target, payload, pid=None, ts=None, typ=0):
        pid = self.pid if pid is None else pid
        self.pid = max(self.pid, pid + 1)
        ts = int(time.time()) if ts is None else ts
        pad = os.urandom(5)
        main = struct.pack(">BQH", typ, ts, len(pad)) + pad + socks_addr(*target) + payload
        header = self.sid + struct.pack(">Q", pid)
        if self.chacha:
            n = os.urandom(24)
            return n + ss.xchacha_seal(self.psk, n, header + main)
        return (self.block.encryptor().update(header) +
                self.aead.encrypt(header[4:], main, None))

    def parse(self, data):
        """(server session ID, server packet ID, type, timestamp, client session ID, (host,
        port), payload)."""
        if self.chacha:
            body = ss.xchacha_open(self.psk, data[:24], data[24:])
            header, body = body[:16], body[16:]
        else:
            header = self.block.decryptor().update(data[:16])
            body = AESGCM(subkey(self.psk, header[:8])).decrypt(header[4:], data[16:], None)
        typ, ts = struct.unpack(">BQ", body[:9])
        csid = body[9:17]
        (plen,) = struct.unpack(">H", body[17:19])
        pos = 19 + plen
        self_host, self_port, pos = ss.decode_address(body, pos)
        return (header[:8], struct.unpack(">Q", header[8:])[0], typ, ts, csid,
                (self_host, self_port), body[pos:])


class Udp(Base):
    def udp_socket(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.settimeout(TIMEOUT)
        s.bind(("127.0.0.1", 0))
        self.addCleanup(s.close)
        return s

    def test_packets_each_method(self):
        for method, key_len, chacha in METHODS:
            with self.subTest(method=method):
                peer, psk = self.start(method)
                server = ("127.0.0.1", peer.port)
                target = ("127.0.0.1", self.uecho.port)
                s = self.udp_socket()
                c = UdpClient(key_len, chacha, psk)
                answers = []
                for payload in (b"one", b"two"):
                    s.sendto(c.packet(target, payload), server)
                    answers.append(c.parse(s.recvfrom(65535)[0]))
                for i, (ssid, spid, typ, ts, csid, src, data) in enumerate(answers):
                    self.assertNotEqual(ssid, c.sid)
                    self.assertEqual(ssid, answers[0][0])
                    self.assertEqual(spid, i)
                    self.assertEqual(typ, 1)
                    self.assertLessEqual(abs(ts - time.time()), 30)
                    self.assertEqual(csid, c.sid)
                    self.assertEqual(src, target)
                self.assertEqual([a[6] for a in answers], [b"echo:one", b"echo:two"])
                # A replayed packet ID is dropped: the next answer is for the fresh packet.
                s.sendto(c.packet(target, b"again", pid=1), server)
                s.sendto(c.packet(target, b"three"), server)
                self.assertEqual(c.parse(s.recvfrom(65535)[0])[6], b"echo:three")
                # A stale packet never gets through either.
                s.sendto(c.packet(target, b"old", ts=int(time.time()) - 90), server)
                s.sendto(c.packet(target, b"four"), server)
                self.assertEqual(c.parse(s.recvfrom(65535)[0])[6], b"echo:four")

    def test_new_server_session_switch(self):
        for method, key_len, chacha in METHODS:
            with self.subTest(method=method):
                peer, psk = self.start(method, extra=["--udp-server-session-packets", "2"])
                s = self.udp_socket()
                c = UdpClient(key_len, chacha, psk)
                got = []
                for i in range(5):
                    s.sendto(c.packet(("127.0.0.1", self.uecho.port), b"%d" % i),
                             ("127.0.0.1", peer.port))
                    r = c.parse(s.recvfrom(65535)[0])
                    got.append((r[0], r[1], r[4], r[6]))
                sids = [g[0] for g in got]
                self.assertEqual(sids[0], sids[1])
                self.assertEqual(sids[2], sids[3])
                self.assertEqual(len(set(sids)), 3)
                self.assertEqual([g[1] for g in got], [0, 1, 0, 1, 0])
                self.assertEqual({g[2] for g in got}, {c.sid})
                self.assertEqual([g[3] for g in got], [b"echo:%d" % i for i in range(5)])

    def test_burst_opening_a_session(self):
        # Packets of a new session that arrive before its socket towards targets is open.
        peer, psk = self.start()
        s = self.udp_socket()
        c = UdpClient(16, False, psk)
        sent = [b"p%d" % i for i in range(20)]
        for p in sent:
            s.sendto(c.packet(("127.0.0.1", self.uecho.port), p), ("127.0.0.1", peer.port))
        got = sorted(c.parse(s.recvfrom(65535)[0])[6] for _ in sent)
        self.assertEqual(got, sorted(b"echo:" + p for p in sent))

    def test_sessions_routed_by_client_session_id(self):
        for method, key_len, chacha in METHODS:
            with self.subTest(method=method):
                peer, psk = self.start(method)
                server = ("127.0.0.1", peer.port)
                target = ("127.0.0.1", self.uecho.port)
                a, b = self.udp_socket(), self.udp_socket()
                old, new = UdpClient(key_len, chacha, psk), UdpClient(key_len, chacha, psk)
                # Two client sessions from one socket (a client restarted): two server sessions.
                a.sendto(old.packet(target, b"old"), server)
                ra = old.parse(a.recvfrom(65535)[0])
                a.sendto(new.packet(target, b"new"), server)
                rb = new.parse(a.recvfrom(65535)[0])
                self.assertEqual((ra[4], ra[6]), (old.sid, b"echo:old"))
                self.assertEqual((rb[4], rb[6]), (new.sid, b"echo:new"))
                self.assertNotEqual(ra[0], rb[0])
                # The old session is still served, and follows its client to a new address.
                b.sendto(old.packet(target, b"moved"), server)
                r = old.parse(b.recvfrom(65535)[0])
                self.assertEqual((r[0], r[1], r[6]), (ra[0], 1, b"echo:moved"))
                a.sendto(new.packet(target, b"stay"), server)
                r = new.parse(a.recvfrom(65535)[0])
                self.assertEqual((r[0], r[6]), (rb[0], b"echo:stay"))


# ---------------------------------------------------------------- fault switches


class Faults(Base):
    def tcp_header(self, fault):
        peer, psk = self.start(fault=fault)
        s = self.connect(peer)
        salt, first, _ = request_bytes(16, False, psk, ("127.0.0.1", self.echo_port), b"hi")
        s.sendall(first)
        _, typ, ts, req_salt, data = Response(s, 16, False, psk).header()
        return salt, typ, ts, req_salt, data, peer, psk

    def udp_answer(self, peer, psk):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(s.close)
        s.settimeout(TIMEOUT)
        c = UdpClient(16, False, psk)
        s.sendto(c.packet(("127.0.0.1", self.uecho.port), b"u"), ("127.0.0.1", peer.port))
        return c.parse(s.recvfrom(65535)[0])

    def test_wrong_request_salt(self):
        salt, typ, ts, req_salt, data, _, _ = self.tcp_header("request-salt")
        self.assertNotEqual(req_salt, salt)
        self.assertEqual(len(req_salt), len(salt))
        self.assertEqual((typ, data), (1, b"hi"))  # only the salt is wrong

    def test_wrong_type(self):
        salt, typ, _, req_salt, _, peer, psk = self.tcp_header("type")
        self.assertEqual((typ, req_salt), (0, salt))
        self.assertEqual(self.udp_answer(peer, psk)[2], 0)

    def test_stale_timestamp(self):
        salt, typ, ts, req_salt, _, peer, psk = self.tcp_header("timestamp")
        self.assertEqual((typ, req_salt), (1, salt))
        self.assertGreater(time.time() - ts, 30)
        self.assertGreater(time.time() - self.udp_answer(peer, psk)[3], 30)


if __name__ == "__main__":
    unittest.main()
