#!/usr/bin/env python3
"""The test Trojan server: its codecs against the wire format, and scripted clients over TLS for
the plain relay, the Vision frames both ways, direct copy each way and every refusal.

With TROJAN_SERVER_BIN naming the C++ server (tests/peers/fast), the scripted clients speak to
that program instead of the Python server, and the codec vectors (the Python server's own) are
skipped."""

import asyncio
import os
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from peer_testing import ClientTls, ExternalServer, each_request, echo_tcp, make_cert  # noqa: E402
import trojan_server as tr  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
PASSWORD = "password"
KEY = b"d63dc919e201d7bc4c825630d2cf25fdc93d4b2f0d46706d29038d01"
BIN = os.environ.get("TROJAN_SERVER_BIN")


def server_hello(tls13=True, length=90):
    """A ServerHello record of `length` bytes: session id of 32 bytes, the suite 0x1301, and the
    supported-versions extension for TLS 1.3 when asked."""
    body = b"\x02\x00\x00\x00" + b"\x03\x03" + bytes(32) + b"\x20" + bytes(32) + b"\x13\x01\x00"
    ext = b"\x00\x2b\x00\x02\x03\x04" if tls13 else b"\x00\x0b\x00\x02\x01\x00"
    body += ext
    body += bytes(length - 5 - len(body))
    return b"\x16\x03\x03" + struct.pack(">H", len(body)) + body


def request(host="127.0.0.1", port=80, terminator=b"\x00\x00", key=KEY):
    import ipaddress
    ip = ipaddress.ip_address(host)
    return (key + b"\r\n\x01" + (b"\x01" if ip.version == 4 else b"\x04") + ip.packed +
            struct.pack(">H", port) + terminator)


@unittest.skipIf(BIN, "the Python server's codecs")
class Vectors(unittest.TestCase):
    def test_key(self):
        self.assertEqual(tr.key_of(PASSWORD), KEY)
        self.assertEqual(len(tr.key_of("")), 56)

    def test_header_lengths(self):
        self.assertEqual(len(request("1.2.3.4")), 68)
        self.assertEqual(len(request("::1")), 80)

    def test_padding(self):
        for n, low, high in ((0, 900, 1399), (100, 800, 1299), (899, 1, 500), (900, 0, 0),
                             (8000, 0, 0)):
            for _ in range(50):
                with self.subTest(n=n):
                    p = tr.padding_length(n)
                    self.assertTrue(low <= p <= high, p)

    def test_frame(self):
        self.assertEqual(tr.encode_frame(0xB8, b"abc", 2), b"\xb8\x00\x03\x00\x02abc\x00\x00")
        frame = tr.encode_frame(0x30, b"x" * 100)
        p = struct.unpack(">H", frame[3:5])[0]
        self.assertTrue(800 <= p < 1300)
        self.assertEqual(frame[5:105], b"x" * 100)
        self.assertEqual(frame[105:], bytes(p))
        with self.assertRaises(ValueError):
            tr.encode_frame(0, bytes(65536), 0)

    def test_server_hello_flags(self):
        sh = server_hello()
        cases = [
            ("TLS 1.3", sh, tr.TLS12 | tr.TLS13),
            ("TLS 1.2", server_hello(False), tr.TLS12),
            ("78 bytes", sh[:78], 0),
            ("version 03 01", b"\x16\x03\x01" + sh[3:], 0),
            ("ClientHello", sh[:5] + b"\x01" + sh[6:], 0),
            ("not TLS", b"HTTP/1.1 200 OK\r\n" + bytes(80), 0),
            # The extension counts only inside the ServerHello record.
            ("extension behind it", server_hello(False) + b"\x00\x2b\x00\x02\x03\x04", tr.TLS12),
        ]
        for name, data, want in cases:
            with self.subTest(name):
                self.assertEqual(tr.server_hello_flags(data)[0], want)
        self.assertEqual(tr.server_hello_flags(sh)[1], 90)

    def test_record_tracker(self):
        app = b"\x17\x03\x03\x00\x03abc"
        hs = b"\x16\x03\x03\x00\x02hh"
        # chunks fed in turn | the end found in each
        cases = [
            ("app data first", [app + b"tail"], [8]),
            ("behind a handshake record", [hs + app], [15]),
            ("only a handshake record", [hs], [None]),
            ("body incomplete", [app[:6], app[6:] + app], [None, 10]),
            ("header split", [hs + app[:2], app[2:]], [None, 6]),
            ("continuation is not a boundary", [b"\x16\x03\x03\x00\x0a" + b"\x17\x03\x03\x00",
                                                b"\x00\x00\x00\x00\x00\x00" + app], [None, 14]),
        ]
        for name, chunks, want in cases:
            with self.subTest(name):
                t = tr.RecordTracker()
                self.assertEqual([t.first_app_data_end(c) for c in chunks], want)


class FramedTls(ClientTls):
    """The client's TLS with exact reads, for the frames of the Vision connection."""

    def __init__(self, reader, writer, ctx):
        super().__init__(reader, writer, ctx)
        self.buf = bytearray()

    async def readexactly(self, n):
        while len(self.buf) < n:
            chunk = await self.read()
            if not chunk:
                raise asyncio.IncompleteReadError(bytes(self.buf), n)
            self.buf += chunk
        out = bytes(self.buf[:n])
        del self.buf[:n]
        return out

    async def read_all(self):
        out = bytes(self.buf)
        self.buf.clear()
        while True:
            chunk = await self.read()
            if not chunk:
                return out
            out += chunk

    async def read_frame(self):
        flags, c, p = struct.unpack(">BHH", await self.readexactly(5))
        content = await self.readexactly(c)
        self.assertion_padding = await self.readexactly(p)
        return flags, content

    def switch_read(self):
        """What the exact reads hold comes before what TLS holds."""
        if self.buf:
            self.backlog.append(bytes(self.buf))
            self.buf.clear()
        super().switch_read()


class Live(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.cert, cls.key = make_cert(cls.tmp.name, "proxy.test")

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def setUp(self):
        self.loop = asyncio.new_event_loop()
        self.logs, self.servers, self.dialed, self.writers = [], [], [], []
        self.external = None

        async def connect(host, port):
            self.dialed.append((host, port))
            reader, writer = await asyncio.open_connection("127.0.0.1", port)
            self.writers.append(writer)
            return reader, writer

        if BIN:
            self.external = self.server = ExternalServer(
                [BIN, "--protocol", "trojan", "--cert", self.cert, "--key", self.key,
                 "--password", PASSWORD, "--password", "another"], "trojan_server")
            self.port = self.server.port
        else:
            self.server = tr.Server([PASSWORD, "another"],
                                    tr.make_ssl_context(self.cert, self.key), connect=connect,
                                    log=self.logs.append)
            srv = self.arun(asyncio.start_server(self.server.handle, "127.0.0.1", 0))
            self.servers.append(srv)
            self.port = srv.sockets[0].getsockname()[1]
        echo = self.arun(asyncio.start_server(echo_tcp, "127.0.0.1", 0))
        self.servers.append(echo)
        self.echo = echo.sockets[0].getsockname()[1]

    def tearDown(self):
        for w in self.writers:
            w.close()
        for s in self.servers:
            s.close()
        if self.external:
            self.external.close()
        pending = asyncio.all_tasks(self.loop)
        for task in pending:
            task.cancel()

        async def drain():
            await asyncio.gather(*pending, return_exceptions=True)

        self.loop.run_until_complete(drain())
        self.loop.close()

    def arun(self, coro):
        return self.loop.run_until_complete(asyncio.wait_for(coro, 60))

    def target_port(self, handler):
        """The port of a target served by `handler` (reader, writer) for the next request."""
        srv = self.arun(asyncio.start_server(handler, "127.0.0.1", 0))
        self.servers.append(srv)
        return srv.sockets[0].getsockname()[1]

    def record(self):
        async def wait():
            while not self.server.records:
                await asyncio.sleep(0.01)
            return self.server.records[-1]

        return self.arun(wait())

    async def connect(self):
        reader, writer = await asyncio.open_connection("127.0.0.1", self.port)
        self.writers.append(writer)
        tls = FramedTls(reader, writer, ssl.create_default_context(cafile=self.cert))
        await tls.handshake()
        return tls

    def test_plain_relay(self):
        async def go():
            tls = await self.connect()
            await tls.write(request(port=self.echo, terminator=b"\r\n") + b"hello")
            got = await tls.readexactly(5)
            await tls.write(b" world")
            got += await tls.readexactly(6)
            tls.writer.write_eof()
            return got

        self.assertEqual(self.arun(go()), b"hello world")
        r = self.record()
        self.assertEqual((r["vision"], r["error"], r["up_bytes"]), (False, None, 11))

    def test_refusals(self):
        frame = tr.encode_frame

        def request(**kw):
            return globals()["request"](port=self.echo, **kw)

        # name | bytes after the TLS handshake | the refusal
        cases = [
            ("unknown key", request(key=tr.key_of("wrong")), "unknown password key"),
            ("no CR LF", KEY + b"\n\n", "no CR LF"),
            ("command 02", KEY + b"\r\n\x02\x01" + bytes(6), "unsupported command 2"),
            ("address type 05", KEY + b"\r\n\x01\x05" + bytes(6), "unknown address type 5"),
            ("terminator", request()[:-2] + b"\x0d\x00", "bad terminator 0d00"),
            ("server flag", request() + frame(tr.TLS13, b"x"), "client frame flags 10"),
            ("reserved flag", request() + frame(0x01, b"x"), "client frame flags 01"),
            ("direct without last", request() + frame(tr.DIRECT, b"x"), "direct copy without"),
            ("padding not zero", request() + b"\x00\x00\x01\x00\x01x\x01", "padding that is not"),
            ("tenth frame not last", request() + b"".join(frame(tr.TLS, b"x", 0)
                                                          for _ in range(10)),
             "frame 10 is not the last"),
        ]

        async def answer(tls):
            return await tls.read_all()

        def check(_, text):
            self.assertIn(text, self.record()["error"] or "")

        each_request(self, cases, answer, check)

    def test_vision_not_tls(self):
        """A target that does not answer with TLS: the first frame with content is the last, and
        the stream goes on unframed inside TLS."""
        async def go():
            tls = await self.connect()
            # The header with an empty frame, then the client's last frame, then unframed bytes.
            await tls.write(request(port=self.echo) + tr.encode_frame(0, b""))
            await tls.write(tr.encode_frame(tr.LAST, b"ping"))
            first = await tls.read_frame()
            await tls.write(b"pong")
            rest = await tls.readexactly(4)
            tls.writer.write_eof()
            return first, rest, tls.assertion_padding

        (flags, content), rest, padding = self.arun(go())
        self.assertEqual((flags, content, rest), (tr.LAST, b"ping", b"pong"))
        self.assertEqual(padding, bytes(len(padding)))
        self.assertTrue(896 <= len(padding) < 1396)
        r = self.record()
        self.assertEqual((r["up_flags"], r["down_flags"], r["up_first_content_last"],
                          r["header_with_frame"], r["error"]), ([0, tr.LAST], [tr.LAST], True,
                                                                True, None))

    def test_vision_tls13_direct_copy(self):
        """Frames carry 0x20 and 0x10 from the ServerHello; the chunk holding the first complete
        application-data record behind it is cut after that record, and the rest goes raw."""
        sh = server_hello()
        app = b"\x17\x03\x03\x00\x04data"

        async def target(reader, writer):
            await reader.readexactly(6)
            writer.write(sh)
            await writer.drain()
            await reader.readexactly(6)
            writer.write(b"\x16\x03\x03\x00\x01h" + app + b"tail-raw")
            await writer.drain()
            await reader.read()
            writer.write(b"after")
            writer.close()

        port = self.target_port(target)

        async def go():
            tls = await self.connect()
            client_hello = b"\x16\x03\x01\x00\x01\x01"
            await tls.write(request(port=port) + tr.encode_frame(tr.TLS, client_hello))
            frames = [await tls.read_frame()]
            await tls.write(tr.encode_frame(tr.TLS, b"finish"))
            frames.append(await tls.read_frame())
            tls.switch_read()
            raw = await tls.readexactly(8)
            tls.writer.write_eof()
            return frames, raw + await tls.read_all()

        frames, raw = self.arun(go())
        both = tr.TLS12 | tr.TLS13
        self.assertEqual(frames, [(both, sh),
                                  (both | tr.LAST | tr.DIRECT, b"\x16\x03\x03\x00\x01h" + app)])
        self.assertEqual(raw, b"tail-rawafter")
        r = self.record()
        self.assertEqual((r["down_direct"], r["down_raw_bytes"], r["up_direct"], r["error"]),
                         (True, 13, False, None))

    def test_vision_tenth_frame_is_last(self):
        """A TLS 1.3 target that never sends a complete application-data record at a boundary:
        the tenth frame is the last, with direct copy."""
        async def target(reader, writer):
            await reader.readexactly(6)
            writer.write(server_hello())
            await writer.drain()
            for i in range(10):
                await reader.readexactly(1)
                writer.write(b"\x16\x03\x03\x00\x01" + bytes([i]))
                await writer.drain()
            await reader.read()
            writer.close()

        port = self.target_port(target)

        async def go():
            tls = await self.connect()
            await tls.write(request(port=port) +
                            tr.encode_frame(tr.TLS, b"\x16\x03\x01\x00\x01\x01"))
            flags = [(await tls.read_frame())[0]]
            # The client's tenth frame is its last; its eleventh write goes unframed.
            for i in range(9):
                await tls.write(tr.encode_frame(tr.TLS | (tr.LAST if i == 8 else 0), b"n"))
                flags.append((await tls.read_frame())[0])
            tls.switch_read()
            await tls.write(b"n")
            got = await tls.readexactly(6)
            tls.writer.write_eof()
            return flags, got

        flags, got = self.arun(go())
        both = tr.TLS12 | tr.TLS13
        self.assertEqual(flags, [both] * 9 + [both | tr.LAST | tr.DIRECT])
        self.assertEqual(got, b"\x16\x03\x03\x00\x01\x09")

    def test_client_direct_copy(self):
        """A client's last frame with direct copy: what follows it is read beneath TLS."""
        async def go():
            tls = await self.connect()
            await tls.write(request(port=self.echo) + tr.encode_frame(tr.TLS, b"a"))
            await tls.write(tr.encode_frame(tr.TLS | tr.LAST | tr.DIRECT, b"b"))
            tls.raw_write = True
            await tls.write(b"raw-up")
            first = await tls.read_frame()
            rest = await tls.readexactly(8 - len(first[1]))
            tls.writer.write_eof()
            return first, rest

        (flags, content), rest = self.arun(go())
        self.assertEqual(flags, tr.LAST)
        self.assertEqual(content + rest, b"abraw-up")
        r = self.record()
        self.assertEqual((r["up_direct"], r["up_bytes"]), (True, 8))


class ProgramTest(unittest.TestCase):
    def test_starts(self):
        with tempfile.TemporaryDirectory() as d:
            cert, key = make_cert(d, "proxy.test")
            program = ([BIN, "--protocol", "trojan"] if BIN else
                       [sys.executable, os.path.join(HERE, "trojan_server.py")])
            proc = subprocess.Popen(program + ["--cert", cert, "--key", key, "--password",
                                               PASSWORD], stdout=subprocess.PIPE, text=True)
            try:
                line = proc.stdout.readline()
                self.assertTrue(line.startswith("listening "), line)
                port = int(line.split()[1])
                ctx = ssl.create_default_context(cafile=cert)
                with socket.create_connection(("127.0.0.1", port), timeout=30) as raw:
                    with ctx.wrap_socket(raw, server_hostname="proxy.test") as s:
                        self.assertEqual(s.version(), "TLSv1.3")
            finally:
                proc.terminate()
                proc.wait(30)
                proc.stdout.close()


if __name__ == "__main__":
    unittest.main()
