#!/usr/bin/env python3
"""The test AnyTLS server: its codecs against bytes written out by hand, and scripted clients
over TLS that write frame by frame: streams to TCP targets, the scheme push, version 1 and 2,
heartbeats, UDP over TCP in both modes, and the refusals."""

import asyncio
import hashlib
import os
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from peer_testing import ClientTls, EchoUdp, echo_tcp, make_cert  # noqa: E402
import anytls_server as at  # noqa: E402


HERE = os.path.dirname(os.path.abspath(__file__))
PASSWORD = "any-pass"
DEFAULT_MD5 = "75cff2ad89aadf5e257059ee571ebe11"


def auth(password=PASSWORD, padding=30):
    return hashlib.sha256(password.encode()).digest() + struct.pack(">H", padding) + bytes(padding)


def settings(md5=DEFAULT_MD5, version="2"):
    text = "v=%s\nclient=kivo-test/1.0\npadding-md5=%s" % (version, md5)
    return at.frame(at.CMD_SETTINGS, 0, text.encode())


# ---------------------------------------------------------------- codecs


class Codecs(unittest.TestCase):
    def test_frames(self):
        self.assertEqual(at.frame(at.CMD_SYN, 1), bytes.fromhex("01 00000001 0000"))
        self.assertEqual(at.frame(at.CMD_PSH, 0x01020304, b"ab"),
                         bytes.fromhex("02 01020304 0002 6162"))
        self.assertEqual([at.CMD_SYNACK, at.CMD_HEART_REQUEST, at.CMD_HEART_RESPONSE,
                          at.CMD_SERVER_SETTINGS], [7, 8, 9, 10])
        with self.assertRaises(ValueError):
            at.frame(at.CMD_PSH, 1, bytes(65536))
        out = at.data_frames(3, bytes(150000))
        sizes, pos = [], 0
        while pos < len(out):
            cmd, sid, ln = struct.unpack(">BIH", out[pos:pos + 7])
            self.assertEqual((cmd, sid), (at.CMD_PSH, 3))
            sizes.append(ln)
            pos += 7 + ln
        self.assertEqual(sizes, [65535, 65535, 150000 - 2 * 65535])

    def test_settings(self):
        cases = [
            (b"v=2\nclient=x/1\npadding-md5=ab", {"v": "2", "client": "x/1", "padding-md5": "ab"}),
            (b"v=1", {"v": "1"}),
            (b"", {}),
            (b"k=a=b\n\n", {"k": "a=b"}),
        ]
        for data, want in cases:
            with self.subTest(data=data):
                self.assertEqual(at.parse_settings(data), want)
        for bad in (b"v2", b"\xff=1"):
            with self.subTest(bad=bad), self.assertRaises(at.Refused):
                at.parse_settings(bad)
        self.assertEqual(at.encode_settings([("v", "2")]), b"v=2")

    def test_scheme(self):
        self.assertEqual(at.scheme_md5(at.DEFAULT_SCHEME), DEFAULT_MD5)
        stop, lines = at.parse_scheme(at.DEFAULT_SCHEME)
        self.assertEqual(stop, 8)
        self.assertEqual(lines[0], [(30, 30)])
        self.assertEqual(lines[2][:3], [(400, 500), "c", (500, 1000)])
        self.assertEqual(lines[3], [(9, 9), (500, 1000)])
        self.assertEqual(at.padding0_range(at.DEFAULT_SCHEME), (30, 30))
        self.assertEqual(at.padding0_range("stop=3\n0=c,5-9"), (5, 9))
        self.assertEqual(at.padding0_range("stop=3\n1=5-9"), (0, 0))
        self.assertEqual(at.padding0_range("stop=0\n0=5-9"), (0, 0))
        for bad in ("0=1-2", "stop=x", "stop=2\n0=5", "stop=2\n0=9-5", "stop=2\n0=1-70000",
                    "stop=2\nzero", "stop=2\nx=1-2"):
            with self.subTest(bad=bad):
                with self.assertRaises(ValueError):
                    at.parse_scheme(bad)
                self.assertIsNone(at.padding0_range(bad))

    def test_addresses(self):
        # address, port, SOCKS form, UDP-over-TCP form
        cases = [
            ("1.2.3.4", 53, "01 01020304 0035", "00 01020304 0035"),
            ("::1", 443, "04" + "00" * 15 + "01 01bb", "01" + "00" * 15 + "01 01bb"),
            ("example.com", 80, "03 0b 6578616d706c652e636f6d 0050",
             "02 0b 6578616d706c652e636f6d 0050"),
        ]
        for address, port, socks, uot in cases:
            socks, uot = bytes.fromhex(socks), bytes.fromhex(uot)
            with self.subTest(address=address):
                self.assertEqual(at.encode_socks_address(address, port), socks)
                self.assertEqual(at.encode_uot_address(address, port), uot)
                self.assertEqual(at.decode_socks_address(socks + b"rest"),
                                 (address, port, len(socks)))
                self.assertEqual(at.decode_uot_address(uot), (address, port, len(uot)))
                for n in range(len(socks)):
                    with self.assertRaises(at.Short):
                        at.decode_socks_address(socks[:n])
                    with self.assertRaises(at.Short):
                        at.decode_uot_address(uot[:n])
        for bad in (b"\x02\x01\x02\x03\x04\x00\x35", b"\x03\x00\x00\x35"):
            with self.subTest(bad=bad), self.assertRaises(ValueError) as cm:
                at.decode_socks_address(bad)
            self.assertNotIsInstance(cm.exception, at.Short)
        with self.assertRaises(ValueError):
            at.decode_uot_address(b"\x03\x01\x02\x03\x04\x00\x35")


# ---------------------------------------------------------------- live exchanges


class Frames:
    """The server's frames as the client reads them."""

    def __init__(self, tls):
        self.tls = tls
        self.cr = at.ChunkReader(tls.read)

    async def next(self):
        """(command, stream id, data), or None at the end of the connection."""
        try:
            head = await self.cr.readexactly(7)
        except asyncio.IncompleteReadError:
            return None
        cmd, sid, ln = struct.unpack(">BIH", head)
        return cmd, sid, await self.cr.readexactly(ln) if ln else b""

    async def until(self, want, skip=(at.CMD_WASTE,)):
        """Frames up to and with the first of command `want`; waste is dropped."""
        out = []
        while True:
            f = await self.next()
            if f is None:
                return out
            if f[0] in skip:
                continue
            out.append(f)
            if f[0] == want:
                return out

    async def stream_data(self, sid, n):
        """n bytes of data frames for `sid`, and the other frames met on the way."""
        data, others = bytearray(), []
        while len(data) < n:
            f = await self.next()
            if f is None:
                break
            if f[0] == at.CMD_PSH and f[1] == sid:
                data += f[2]
            elif f[0] != at.CMD_WASTE:
                others.append(f)
        return bytes(data), others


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
        self.logs = []
        self.listeners = []
        self.make_server()
        echo = self.arun(asyncio.start_server(echo_tcp, "127.0.0.1", 0))
        self.listeners.append(echo)
        self.echo = echo.sockets[0].getsockname()[1]
        self.payload = os.urandom(300000)

        async def banner(reader, writer):
            writer.write(self.payload)
            await writer.drain()
            writer.close()

        srv = self.arun(asyncio.start_server(banner, "127.0.0.1", 0))
        self.listeners.append(srv)
        self.banner = srv.sockets[0].getsockname()[1]
        t, _ = self.arun(self.loop.create_datagram_endpoint(EchoUdp,
                                                           local_addr=("127.0.0.1", 0)))
        self.udp = t
        self.udp_echo = t.get_extra_info("sockname")[1]

    def make_server(self, **kw):
        self.server = at.Server(PASSWORD, at.make_ssl_context(self.cert, self.key),
                                log=self.logs.append, **kw)
        srv = self.arun(asyncio.start_server(self.server.handle, "127.0.0.1", 0))
        self.listeners.append(srv)
        self.port = srv.sockets[0].getsockname()[1]

    def tearDown(self):
        for s in self.listeners:
            s.close()
        self.udp.close()
        pending = asyncio.all_tasks(self.loop)
        for task in pending:
            task.cancel()

        async def drain():
            await asyncio.gather(*pending, return_exceptions=True)

        self.loop.run_until_complete(drain())
        self.loop.close()

    def arun(self, coro):
        return self.loop.run_until_complete(asyncio.wait_for(coro, 60))

    def record(self, n=1):
        """The n-th finished session's record."""

        async def wait():
            while len(self.server.records) < n:
                await asyncio.sleep(0.01)
            return self.server.records[n - 1]

        return self.arun(wait())

    async def connect(self):
        reader, writer = await asyncio.open_connection("127.0.0.1", self.port)
        tls = ClientTls(reader, writer, ssl.create_default_context(cafile=self.cert))
        await tls.handshake()
        return tls, Frames(tls)

    async def open_session(self, md5=DEFAULT_MD5, padding=30, version="2"):
        """Packet 0 (the authentication) and packet 1 (settings) as two writes."""
        tls, frames = await self.connect()
        await tls.write(auth(padding=padding))
        await tls.write(settings(md5, version))
        return tls, frames

    def open_stream(self, sid, address, port, more=b""):
        return (at.frame(at.CMD_SYN, sid) +
                at.frame(at.CMD_PSH, sid, at.encode_socks_address(address, port) + more))

    def test_stream_to_echo(self):
        async def go():
            tls, frames = await self.connect()
            await tls.write(auth())
            await tls.write(settings() + self.open_stream(1, "127.0.0.1", self.echo))
            first = await frames.until(at.CMD_SYNACK)
            data = os.urandom(100000)
            for i in range(0, len(data), 10000):
                await tls.write(at.frame(at.CMD_PSH, 1, data[i:i + 10000]))
            got, others = await frames.stream_data(1, len(data))
            await tls.write(at.frame(at.CMD_FIN, 1))
            # The session outlives its stream: a second stream on it.
            await tls.write(self.open_stream(2, "127.0.0.1", self.echo, b"again"))
            second = await frames.until(at.CMD_SYNACK)
            again, _ = await frames.stream_data(2, 5)
            tls.writer.close()
            return first, data, got, others, second, again

        first, data, got, others, second, again = self.arun(go())
        self.assertEqual(first, [(at.CMD_SERVER_SETTINGS, 0, b"v=2"), (at.CMD_SYNACK, 1, b"")])
        self.assertEqual(got, data)
        self.assertEqual(others, [])
        self.assertEqual(second, [(at.CMD_SYNACK, 2, b"")])
        self.assertEqual(again, b"again")
        rec = self.record()
        self.assertEqual(rec["padding0"], 30)
        self.assertEqual(rec["records"][0], 64)
        self.assertEqual(rec["records"][1], len(settings() + self.open_stream(1, "1.2.3.4", 1)))
        self.assertTrue(rec["padding0_ok"])
        self.assertFalse(rec["pushed"])
        self.assertTrue(rec["v2"])
        self.assertEqual(rec["streams"], 2)
        self.assertEqual(self.server.handshakes, 1)
        self.assertTrue(any("stream 1 -> 127.0.0.1:%d" % self.echo in m for m in self.logs))

    def test_target_end_sends_fin(self):
        for waste in (False, True):
            with self.subTest(waste=waste):
                self.server.waste = waste

                async def go():
                    tls, frames = await self.open_session()
                    await tls.write(self.open_stream(1, "127.0.0.1", self.banner))
                    got, others = await frames.stream_data(1, len(self.payload))
                    rest = await frames.until(at.CMD_FIN)
                    tls.writer.close()
                    return got, others, rest

                got, others, rest = self.arun(go())
                self.assertEqual(got, self.payload)
                self.assertEqual([f[0] for f in others],
                                 [at.CMD_SERVER_SETTINGS, at.CMD_SYNACK])
                self.assertEqual(rest, [(at.CMD_FIN, 1, b"")])

    def test_client_fin_closes_the_stream(self):
        closed = self.loop.create_future()

        async def quiet(reader, writer):
            await reader.read()  # until the server closes
            closed.set_result(True)
            writer.close()

        srv = self.arun(asyncio.start_server(quiet, "127.0.0.1", 0))
        self.listeners.append(srv)
        port = srv.sockets[0].getsockname()[1]

        async def go():
            tls, frames = await self.open_session()
            # The first stream ID is the client's choice, 0 among them.
            await tls.write(self.open_stream(0, "127.0.0.1", port))
            await frames.until(at.CMD_SYNACK)
            await tls.write(at.frame(at.CMD_FIN, 0))
            await closed
            await tls.write(self.open_stream(1, "127.0.0.1", self.echo, b"next"))
            got = await frames.until(at.CMD_PSH)
            tls.writer.close()
            return got

        self.assertEqual(self.arun(go()), [(at.CMD_SYNACK, 1, b""), (at.CMD_PSH, 1, b"next")])
        self.assertTrue(any("stream 0 closed 127.0.0.1:%d up=0 down=0" % port in m
                            for m in self.logs), self.logs)

    def test_waste_frames_reach_the_client(self):
        self.server.waste = True

        async def go():
            tls, frames = await self.open_session()
            await tls.write(self.open_stream(1, "127.0.0.1", self.echo, b"x"))
            return [f[0] for f in await frames.until(at.CMD_PSH, skip=())]

        self.assertEqual(self.arun(go()), [at.CMD_SERVER_SETTINGS, at.CMD_SYNACK, at.CMD_WASTE,
                                           at.CMD_PSH])

    def test_scheme_push(self):
        scheme = "stop=3\n0=50-60\n1=200-200\n2=c,300-400"
        self.listeners[0].close()
        self.make_server(scheme=scheme)
        new_md5 = hashlib.md5(scheme.encode()).hexdigest()
        # client md5 | padding0 | pushed | padding0 in the range of the scheme held
        cases = [
            (DEFAULT_MD5, 30, True, True),
            (new_md5, 55, False, True),
            (new_md5, 30, False, False),
            ("0" * 32, 30, True, None),
        ]
        for n, (md5, padding, pushed, ok) in enumerate(cases, 1):
            with self.subTest(md5=md5, padding=padding):

                async def go():
                    tls, frames = await self.open_session(md5, padding)
                    got = await frames.until(at.CMD_SERVER_SETTINGS)
                    tls.writer.close()
                    return got

                got = self.arun(go())
                want = [(at.CMD_SERVER_SETTINGS, 0, b"v=2")]
                if pushed:
                    want.insert(0, (at.CMD_UPDATE_PADDING, 0, scheme.encode()))
                self.assertEqual(got, want)
                rec = self.record(n)
                self.assertEqual((rec["pushed"], rec["padding0_ok"], rec["padding0"]),
                                 (pushed, ok, padding))
                self.assertEqual(rec["records"][0], 34 + padding)

    def test_version_1(self):
        # A version 1 server never answers the settings nor the streams: data comes first.
        for server_version, client_version in ((1, "2"), (2, "1"), (1, "1")):
            with self.subTest(server=server_version, client=client_version):
                self.server.version = server_version
                n = len(self.server.records) + 1

                async def go():
                    tls, frames = await self.open_session(version=client_version)
                    await tls.write(self.open_stream(1, "127.0.0.1", self.echo, b"hello"))
                    got = await frames.until(at.CMD_PSH)
                    # A heart request has no place in a version 1 session.
                    await tls.write(at.frame(at.CMD_HEART_REQUEST, 0))
                    rest = await frames.until(at.CMD_ALERT)
                    tls.writer.close()
                    return got, rest

                got, rest = self.arun(go())
                self.assertEqual(got, [(at.CMD_PSH, 1, b"hello")])
                self.assertEqual(rest[-1], (at.CMD_ALERT, 0,
                                            b"command 8 in a version 1 session"))
                self.assertFalse(self.record(n)["v2"])

    def test_heartbeat(self):
        self.server.heart_request = True

        async def go():
            tls, frames = await self.open_session()
            got = await frames.until(at.CMD_HEART_REQUEST)
            await tls.write(at.frame(at.CMD_HEART_RESPONSE, 0) + at.frame(at.CMD_HEART_REQUEST, 0))
            answer = await frames.until(at.CMD_HEART_RESPONSE)
            tls.writer.close()
            return got, answer

        got, answer = self.arun(go())
        self.assertEqual(got, [(at.CMD_SERVER_SETTINGS, 0, b"v=2"), (at.CMD_HEART_REQUEST, 0, b"")])
        self.assertEqual(answer, [(at.CMD_HEART_RESPONSE, 0, b"")])
        self.assertEqual(self.record()["heart_responses"], 1)

    def test_dial_failure(self):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            closed = s.getsockname()[1]
        for version, want in ((2, at.CMD_SYNACK), (1, at.CMD_FIN)):
            with self.subTest(version=version):
                self.server.version = version

                async def go():
                    tls, frames = await self.open_session()
                    await tls.write(self.open_stream(1, "127.0.0.1", closed))
                    got = await frames.until(want)
                    tls.writer.close()
                    return got[-1]

                cmd, sid, data = self.arun(go())
                self.assertEqual((cmd, sid), (want, 1))
                if version == 2:
                    self.assertIn(b"dial 127.0.0.1:%d" % closed, data)
                else:
                    self.assertEqual(data, b"")

    def test_refusals(self):
        # what the client writes after the authentication and settings | the alert's text
        cases = [
            (at.frame(at.CMD_SYN, 1, b"x"), "command 1 carries 1 bytes of data"),
            (at.frame(at.CMD_SYN, 2) + at.frame(at.CMD_SYN, 2), "stream id 2 after 2"),
            (at.frame(at.CMD_PSH, 5, b"x"), "data for stream 5, which was never opened"),
            (at.frame(at.CMD_SYNACK, 1), "command 7 is not a client's"),
            (at.frame(at.CMD_ALERT, 0, b"x"), "command 5 carries 1 bytes of data"),
            (at.frame(42, 0), "command 42 is not a client's"),
            (settings(), "settings sent twice"),
        ]
        for data, text in cases:
            with self.subTest(text=text):
                n = len(self.server.records) + 1

                async def go():
                    tls, frames = await self.open_session()
                    await tls.write(data)
                    got = await frames.until(at.CMD_ALERT)
                    end = await frames.next()
                    tls.writer.close()
                    return got[-1], end

                alert, end = self.arun(go())
                self.assertEqual(alert, (at.CMD_ALERT, 0, text.encode()))
                self.assertIsNone(end)
                self.assertEqual(self.record(n)["error"], "refused: " + text)

    def test_refused_before_settings(self):
        # stream before settings | wrong password | a truncated frame header
        async def syn_first():
            tls, frames = await self.connect()
            await tls.write(auth() + self.open_stream(1, "127.0.0.1", self.echo))
            got = await frames.until(at.CMD_ALERT)
            tls.writer.close()
            return got

        self.assertEqual(self.arun(syn_first()),
                         [(at.CMD_ALERT, 0, b"stream 1 opened before the settings")])

        async def wrong_password():
            tls, frames = await self.connect()
            await tls.write(auth("not-it") + settings())
            got = await frames.next()
            tls.writer.close()
            return got

        self.assertIsNone(self.arun(wrong_password()))
        self.assertEqual(self.record(2)["error"], "refused: wrong password")

        async def truncated():
            tls, frames = await self.connect()
            await tls.write(auth() + settings() + b"\x02\x00\x00")
            try:
                tls.obj.unwrap()
            except ssl.SSLError:
                pass
            tls.flush()
            while await frames.next():
                pass
            tls.writer.close()

        self.arun(truncated())
        self.assertEqual(self.record(3)["error"], "refused: the stream ended inside a frame header")

    def uot_exchange(self, is_connect, grams):
        async def go():
            tls, frames = await self.open_session()
            head = bytes([1 if is_connect else 0]) + at.encode_uot_address("127.0.0.1",
                                                                           self.udp_echo)
            body = b""
            for g in grams:
                if not is_connect:
                    body += at.encode_uot_address("127.0.0.1", self.udp_echo)
                body += struct.pack(">H", len(g)) + g
            # The header and datagrams after the SYNACK, cut in the middle of a length.
            await tls.write(self.open_stream(1, at.UOT_DOMAIN, 0))
            first = await frames.until(at.CMD_SYNACK)
            stream = head + body
            await tls.write(at.frame(at.CMD_PSH, 1, stream[:len(head) + 1]))
            await tls.write(at.frame(at.CMD_PSH, 1, stream[len(head) + 1:]))
            want = [b"echo:" + g for g in grams if g]
            n = sum(2 + len(w) + (0 if is_connect else 7) for w in want)
            got, _ = await frames.stream_data(1, n)
            await tls.write(at.frame(at.CMD_FIN, 1))
            tls.writer.close()
            return first, got, want

        first, got, want = self.arun(go())
        self.assertEqual(first[-1], (at.CMD_SYNACK, 1, b""))
        out, pos = [], 0
        while pos < len(got):
            if not is_connect:
                address, port, used = at.decode_uot_address(got[pos:])
                self.assertEqual((address, port), ("127.0.0.1", self.udp_echo))
                pos += used
            ln = struct.unpack(">H", got[pos:pos + 2])[0]
            out.append(got[pos + 2:pos + 2 + ln])
            pos += 2 + ln
        self.assertEqual(out, want)

    def test_udp_over_tcp(self):
        grams = [b"one", b"", os.urandom(1200), b"two"]
        for is_connect in (True, False):
            with self.subTest(connect=is_connect):
                self.uot_exchange(is_connect, grams)
        for mode in ("connect", "packet"):
            line = "stream 1 udp %s 127.0.0.1:%d" % (mode, self.udp_echo)
            self.assertTrue(any(line in m for m in self.logs), (line, self.logs))
        closed = [m for m in self.logs if "stream 1 closed udp" in m]
        self.assertEqual(len(closed), 2)
        self.assertTrue(all(m.endswith("up=4 down=3") for m in closed), closed)

    def test_sessions_counted(self):
        async def go():
            for _ in range(3):
                tls, frames = await self.open_session()
                await frames.until(at.CMD_SERVER_SETTINGS)
                tls.writer.close()

        self.arun(go())
        self.assertEqual(self.server.handshakes, 3)
        self.assertEqual(sum("handshake" in m for m in self.logs), 3)


class ProgramTest(unittest.TestCase):
    def test_starts_and_pushes_the_scheme_file(self):
        with tempfile.TemporaryDirectory() as d:
            cert, key = make_cert(d, "proxy.test")
            scheme = os.path.join(d, "scheme")
            with open(scheme, "w") as f:
                f.write("stop=1\n0=10-10\n")
            proc = subprocess.Popen([sys.executable, os.path.join(HERE, "anytls_server.py"),
                                     "--cert", cert, "--key", key, "--password", PASSWORD,
                                     "--padding-scheme", scheme], stdout=subprocess.PIPE,
                                    stderr=subprocess.DEVNULL, text=True)
            try:
                line = proc.stdout.readline()
                self.assertTrue(line.startswith("listening "), line)
                port = int(line.split()[1])
                ctx = ssl.create_default_context(cafile=cert)
                with socket.create_connection(("127.0.0.1", port), timeout=30) as raw:
                    with ctx.wrap_socket(raw, server_hostname="proxy.test") as s:
                        s.sendall(auth() + settings())
                        got = b""
                        while len(got) < 7 + 14:
                            data = s.recv(4096)
                            if not data:
                                break
                            got += data
                self.assertEqual(got[:7 + 14],
                                 at.frame(at.CMD_UPDATE_PADDING, 0, b"stop=1\n0=10-10"))
            finally:
                proc.terminate()
                proc.wait(30)
                proc.stdout.close()


if __name__ == "__main__":
    unittest.main()
