#!/usr/bin/env python3
"""The test VLESS server: the wire vectors of its codecs, and scripted clients over TLS for every
command, Vision with and without the direct switch, XUDP and Mux.Cool.

With VLESS_SERVER_BIN naming the C++ server (tests/peers/fast), the scripted clients speak to that
program instead of the Python server for what it serves (command 1, plain and Vision); the codec
vectors (the Python server's own) and the UDP, XUDP and Mux.Cool cases are skipped."""

import asyncio
import os
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import unittest
import uuid as uuidlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from peer_testing import (ClientTls, EchoUdp, ExternalServer, each_request, echo_tcp,  # noqa: E402
                          make_cert)
import vless_server as vl  # noqa: E402


HERE = os.path.dirname(os.path.abspath(__file__))
UID = uuidlib.UUID("b831381d-6324-4d53-ad4f-8cda48b30811").bytes
BIN = os.environ.get("VLESS_SERVER_BIN")
ONLY_PYTHON = "the C++ server serves command 1 only"


# ---------------------------------------------------------------- byte vectors


@unittest.skipIf(BIN, "the Python server's codecs")
class Vectors(unittest.TestCase):
    def test_request_headers(self):
        vision = vl.encode_request(UID, 1, "1.2.3.4", 443, vl.VISION)
        self.assertEqual(vision, b"\x00" + UID + b"\x12\x0a\x10xtls-rprx-vision" +
                         b"\x01\x01\xbb\x01\x01\x02\x03\x04")
        self.assertEqual(vl.parse_addons(vision[18:36]), "xtls-rprx-vision")
        udp = vl.encode_request(UID, 2, "example", 53)
        self.assertEqual(udp, b"\x00" + UID + b"\x00\x02\x00\x35\x02\x07example")
        self.assertEqual(vl.encode_request(UID, 3, "1.2.3.4", 80), b"\x00" + UID + b"\x00\x03")

    def test_addons(self):
        cases = [
            (b"", ""),
            (b"\x0a\x10xtls-rprx-vision", "xtls-rprx-vision"),
            (b"\x12\x03abc\x0a\x01x", "x"),  # the seed is read and ignored
            (b"\x18\x05\x0a\x00", ""),  # an unknown varint field is skipped
        ]
        for data, want in cases:
            with self.subTest(data=data):
                self.assertEqual(vl.parse_addons(data), want)
        for bad in (b"\x0a\x10short", b"\x0f", b"\x0a"):
            with self.subTest(bad=bad), self.assertRaises(ValueError):
                vl.parse_addons(bad)

    def test_frames(self):
        new = bytes.fromhex("000C000101010100500 10A000001".replace(" ", ""))
        self.assertEqual(vl.parse_meta(new[2:]), (1, 1, 1, ("10.0.0.1", 80, 1), None))
        self.assertEqual(vl.parse_meta(bytes.fromhex("00050302")), (5, 3, 2, None, None))
        self.assertEqual(vl.parse_meta(bytes.fromhex("00050300")), (5, 3, 0, None, None))
        self.assertEqual(vl.parse_meta(bytes.fromhex("00050201")), (5, 2, 1, None, None))
        gid = bytes(range(1, 9))
        first = bytes.fromhex("0014 0000 01 01 02 0035 01 01020304".replace(" ", "")) + gid
        self.assertEqual(struct.unpack(">H", first[:2])[0], len(first) - 2)
        self.assertEqual(vl.parse_meta(first[2:]), (0, 1, 1, ("1.2.3.4", 53, 2), gid))
        second = bytes.fromhex("000C 0000 02 01 02 0035 01 01020304".replace(" ", ""))
        self.assertEqual(vl.parse_meta(second[2:]), (0, 2, 1, ("1.2.3.4", 53, 2), None))
        # Extra bytes behind a New frame's address are accepted.
        self.assertEqual(vl.parse_meta(new[2:] + bytes(8))[3], ("10.0.0.1", 80, 1))
        for bad, text in ((bytes.fromhex("000101"), "insufficient buffer"),
                          (bytes.fromhex("00010101010050"), "insufficient buffer"),
                          (bytes.fromhex("000101010300500a000001"), "unknown network type: 3"),
                          (bytes.fromhex("000101010100500900"), "failed to parse target")):
            with self.subTest(bad=bad.hex()), self.assertRaisesRegex(vl.Refused, text):
                vl.parse_meta(bad)

    def test_padding_block(self):
        holder = [UID]
        block = vl.xtls_padding(b"hello", vl.CONTINUE, holder, True)
        self.assertEqual(block[:16], UID)
        self.assertEqual(block[16], 0)
        c, p = struct.unpack(">HH", block[17:21])
        self.assertEqual(c, 5)
        self.assertTrue(895 <= p < 1395, p)
        self.assertEqual(block[21:26], b"hello")
        self.assertEqual(block[26:], bytes(p))
        self.assertEqual(holder, [b""])
        self.assertEqual(vl.xtls_padding(b"x", vl.END, holder, False)[0], 1)
        for _ in range(50):
            p = struct.unpack(">H", vl.xtls_padding(bytes(1000), 0, [b""], True)[3:5])[0]
            self.assertLess(p, 256)
        self.assertEqual(vl.xtls_padding(bytes(8111), 0, [b""], True)[3:5], b"\x00\x00")

    def test_reshape(self):
        marked = bytearray(8132)
        marked[100:103] = b"\x17\x03\x03"
        self.assertEqual([len(b) for b in vl.reshape([bytes(marked)])], [100, 8032])
        self.assertEqual([len(b) for b in vl.reshape([bytes(8132)])], [4066, 4066])
        self.assertEqual([len(b) for b in vl.reshape([bytes(8110)])], [8110])
        # A buffer larger than one pooled buffer is cut until every piece can be padded.
        pieces = vl.reshape([bytes(40000)])
        self.assertTrue(all(len(b) < 8111 for b in pieces))
        self.assertEqual(sum(len(b) for b in pieces), 40000)

    def test_unpadding(self):
        st = vl.TrafficState(UID)
        self.assertEqual(vl.xtls_unpadding(bytes(20), st), bytes(20))
        other = b"\x01" * 30
        self.assertEqual(vl.xtls_unpadding(other, st), other)
        block = UID + b"\x00\x00\x05\x00\x03hello\x00\x00\x00"
        parts = [block[:21], block[21:26], block[26:]]
        self.assertEqual([vl.xtls_unpadding(p, st) for p in parts], [b"", b"hello", b""])
        st = vl.TrafficState(UID)
        two = UID + b"\x00\x00\x02\x00\x01ab\x00" + b"\x01\x00\x02\x00\x00cd" + b"tail"
        self.assertEqual(vl.xtls_unpadding(two, st), b"abcdtail")
        self.assertEqual(st.remaining_command, -1)

    def test_large_buffer_through_writer_and_reader(self):
        data = os.urandom(40000)
        w_state, r_state = vl.TrafficState(UID), vl.TrafficState(UID)
        blocks = vl.VisionWriter(w_state).pad([data])
        reader = vl.VisionReader(r_state)
        self.assertEqual(b"".join(reader.unpad(b) for b in blocks), data)

    def server_hello(self, cipher, tls13=True):
        ext = b"\x00\x2b\x00\x02\x03\x04" if tls13 else b"\xff\x01\x00\x01\x00"
        body = b"\x03\x03" + bytes(32) + b"\x20" + bytes(32) + struct.pack(">H", cipher) + b"\x00"
        body += struct.pack(">H", len(ext)) + ext
        hs = b"\x02" + struct.pack(">I", len(body))[1:] + body
        return b"\x16\x03\x03" + struct.pack(">H", len(hs)) + hs

    def test_filter(self):
        cases = [(0x1301, True, True), (0x1303, True, True), (0x1305, True, False),
                 (0x1301, False, False), (0xC02F, False, False)]
        for cipher, tls13, want in cases:
            with self.subTest(cipher=hex(cipher), tls13=tls13):
                st = vl.TrafficState(UID)
                vl.xtls_filter_tls([self.server_hello(cipher, tls13)], st)
                self.assertEqual(st.enable_xtls, want)
                self.assertEqual(st.cipher, cipher)
                self.assertTrue(st.tls12_or_above and st.is_tls)
                self.assertEqual(st.packets_to_filter, 0)

    def test_writer_commands(self):
        # Inner TLS 1.3: the first application data record leaves with direct.
        st = vl.TrafficState(UID)
        w = vl.VisionWriter(st)
        w.pad([b"\x16\x03\x01\x00\x05\x01abcd"])  # a ClientHello
        vl.xtls_filter_tls([self.server_hello(0x1301)], st)
        out = w.pad([b"\x17\x03\x03\x00\x02hi"])
        self.assertEqual(out[0][0], vl.DIRECT)
        self.assertTrue(st.writer_direct)
        self.assertEqual(w.pad([b"raw"]), [b"raw"])
        # Traffic that is not TLS: 6 blocks with continue, the 7th with end, then unchanged.
        st = vl.TrafficState(UID)
        w = vl.VisionWriter(st)
        cmds = []
        for i in range(9):
            out = w.pad([b"plain data %d" % i])
            off = 16 if i == 0 else 0
            cmds.append(out[0][off] if st.is_padding or out[0] != b"plain data %d" % i else None)
        self.assertEqual(cmds[:7], [0, 0, 0, 0, 0, 0, 1])
        self.assertEqual(cmds[7:], [None, None])


# ---------------------------------------------------------------- live exchanges


class Live(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.cert, cls.key = make_cert(cls.tmp.name, "proxy.test")
        cls.tcert, cls.tkey = make_cert(cls.tmp.name, "target.test")

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def setUp(self):
        self.loop = asyncio.new_event_loop()
        self.logs = []
        self.servers = []
        self.externals = []
        self.redirect = {}

        async def connect(address, port):
            address, port = self.redirect.get((address, port), (address, port))
            return await asyncio.open_connection(address, port)

        self.make_server("1.3", connect)
        echo = self.arun(asyncio.start_server(echo_tcp, "127.0.0.1", 0))
        self.servers.append(echo)
        self.echo = echo.sockets[0].getsockname()[1]
        t, _ = self.arun(self.loop.create_datagram_endpoint(EchoUdp,
                                                           local_addr=("127.0.0.1", 0)))
        self.udp = t
        self.udp_echo = t.get_extra_info("sockname")[1]

    def make_server(self, tls_max, connect):
        if BIN:
            self.server = ExternalServer(
                [BIN, "--protocol", "vless", "--cert", self.cert, "--key", self.key, "--uuid",
                 str(uuidlib.UUID(bytes=UID)), "--tls-max", tls_max], "vless_server")
            self.externals.append(self.server)
            self.port = self.server.port
            return
        self.server = vl.Server([UID], vl.make_ssl_context(self.cert, self.key, tls_max),
                                connect=connect, log=self.logs.append)
        srv = self.arun(asyncio.start_server(self.server.handle, "127.0.0.1", 0))
        self.servers.append(srv)
        self.port = srv.sockets[0].getsockname()[1]

    def tearDown(self):
        for s in self.servers:
            s.close()
        for e in self.externals:
            e.close()
        self.udp.close()
        pending = asyncio.all_tasks(self.loop)
        if self.externals and pending:
            # The program's sockets closed with it: the echo handlers end on their own.
            self.loop.run_until_complete(asyncio.wait(pending, timeout=10))
            pending = asyncio.all_tasks(self.loop)
        for task in pending:
            task.cancel()

        async def drain():
            await asyncio.gather(*pending, return_exceptions=True)

        self.loop.run_until_complete(drain())
        self.loop.close()

    def arun(self, coro):
        return self.loop.run_until_complete(asyncio.wait_for(coro, 60))

    def last_record(self):
        async def wait():
            while not self.server.records:
                await asyncio.sleep(0.01)
            return self.server.records[-1]

        return self.arun(wait())

    async def connect(self, tls_max=None):
        reader, writer = await asyncio.open_connection("127.0.0.1", self.port)
        ctx = ssl.create_default_context(cafile=self.cert)
        if tls_max:
            ctx.maximum_version = tls_max
        tls = ClientTls(reader, writer, ctx)
        await tls.handshake()
        return tls

    async def read_until(self, tls, n, first=b""):
        got = bytearray(first)
        while len(got) < n:
            data = await tls.read()
            if not data:
                break
            got += data
        return bytes(got)

    def test_tcp_without_flow(self):
        async def go():
            tls = await self.connect()
            payload = os.urandom(300000)
            await tls.write(vl.encode_request(UID, 1, "127.0.0.1", self.echo) + payload)
            got = await self.read_until(tls, 2 + len(payload))
            tls.writer.close()
            return payload, got

        payload, got = self.arun(go())
        self.assertEqual(got[:2], b"\x00\x00")
        self.assertEqual(got[2:], payload)

    def test_unknown_user_refused(self):
        async def go():
            tls = await self.connect()
            await tls.write(vl.encode_request(bytes(16), 1, "127.0.0.1", self.echo))
            data = await tls.read()
            tls.writer.close()
            return data

        self.assertEqual(self.arun(go()), b"")
        self.assertIn("unknown user", self.last_record()["error"])

    def test_refusals(self):
        head = b"\x00" + UID + b"\x00"
        # name | the request | the refusal in the record
        cases = [
            ("unknown command", head + b"\x05", "unknown command 5"),
            ("unknown address type", head + b"\x01\x00\x50\x07" + bytes(4),
             "unknown address type 7"),
        ]
        if BIN:
            cases += [("UDP", vl.encode_request(UID, 2, "127.0.0.1", 53), "command 2 is not"),
                      ("Mux", vl.encode_request(UID, 3), "command 3 is not")]

        async def answer(tls):
            got = await self.read_until(tls, 1)
            tls.writer.close()
            return got

        def check(got, text):
            self.assertEqual(got, b"")
            self.assertIn("refused: " + text, self.last_record()["error"])

        each_request(self, cases, answer, check)

    def test_garbage_never_stops_the_server(self):
        async def garbage(data, tls_first):
            if not tls_first:
                reader, writer = await asyncio.open_connection("127.0.0.1", self.port)
                writer.write(data)
                got = await reader.read()
                writer.close()
                return got
            tls = await self.connect()
            await tls.write(data)
            try:  # close_notify: the request ends here
                tls.obj.unwrap()
            except ssl.SSLError:
                pass
            tls.flush()
            got = b""
            while True:
                data = await tls.read()
                if not data:
                    break
                got += data
            tls.writer.close()
            return got

        short = [os.urandom(n) for n in (1, 17, 40)]
        short += [b"\x00" + UID + b"\x05\x0a\x10abc", b"\x00" + UID + b"\x00\x09",
                  b"\x00" + UID + b"\x00\x01\x00\x50\x07"]
        for data in short:
            with self.subTest(data=data[:20]):
                self.assertEqual(self.arun(garbage(data, True)), b"")
        if BIN:
            self.assertEqual(self.arun(garbage(b"\x01" + os.urandom(499), False)), b"")
            self.test_tcp_without_flow()
            return
        # A frame stream with a metadata length past 512: the header was answered, then the end.
        bad_frame = b"\x00" + UID + b"\x00\x03\xff\xff" + bytes(600)
        self.assertEqual(self.arun(garbage(bad_frame, True)), b"\x00\x00")
        self.assertIn("invalid metalen 65535", self.last_record()["error"])
        # Bytes that no TLS record starts with: random ones may begin like a record header (or an
        # old-style hello) with a length past what was sent, and the server would rightly wait.
        self.assertEqual(self.arun(garbage(b"\x01" + os.urandom(499), False)), b"")
        self.test_tcp_without_flow()

    @unittest.skipIf(BIN, ONLY_PYTHON)
    def test_udp_command_2(self):
        async def go():
            tls = await self.connect()
            grams = [b"one", b"", os.urandom(1200)]
            await tls.write(vl.encode_request(UID, 2, "127.0.0.1", self.udp_echo) +
                            b"".join(struct.pack(">H", len(g)) + g for g in grams))
            want = [b"echo:" + g for g in grams if g]
            n = 2 + sum(2 + len(w) for w in want)
            got = await self.read_until(tls, n)
            tls.writer.close()
            return want, got

        want, got = self.arun(go())
        self.assertEqual(got[:2], b"\x00\x00")
        pos, out = 2, []
        while pos < len(got):
            ln = struct.unpack(">H", got[pos:pos + 2])[0]
            out.append(got[pos + 2:pos + 2 + ln])
            pos += 2 + ln
        self.assertEqual(out, want)

    def xudp_frame(self, first, port, data, gid=b""):
        meta = b"\x00\x00" + (b"\x01" if first else b"\x02") + b"\x01\x02"
        meta += vl.encode_address_port("127.0.0.1", port) + (gid if first else b"")
        return struct.pack(">H", len(meta)) + meta + struct.pack(">H", len(data)) + data

    def read_frames(self, data):
        out, pos = [], 0
        while pos + 2 <= len(data):
            ml = struct.unpack(">H", data[pos:pos + 2])[0]
            meta = data[pos + 2:pos + 2 + ml]
            pos += 2 + ml
            payload = b""
            if meta[3] & 1:
                dl = struct.unpack(">H", data[pos:pos + 2])[0]
                payload = data[pos + 2:pos + 2 + dl]
                pos += 2 + dl
            out.append((vl.parse_meta(meta), payload))
        return out

    @unittest.skipIf(BIN, ONLY_PYTHON)
    def test_xudp(self):
        for flow in ("", vl.VISION):
            with self.subTest(flow=flow):
                gid = os.urandom(8)

                async def go():
                    tls = await self.connect()
                    frames = (self.xudp_frame(True, self.udp_echo, b"first", gid) +
                              self.xudp_frame(False, self.udp_echo, b"second"))
                    req = vl.encode_request(UID, 3, flow=flow)
                    if flow:
                        st = vl.TrafficState(UID)
                        body = b"".join(vl.VisionWriter(st).pad([frames]))
                    else:
                        body = frames
                    await tls.write(req + body)
                    got = b""
                    reader = vl.VisionReader(vl.TrafficState(UID)) if flow else None
                    want = 2 + 2 * (2 + 12 + 2) + len(b"echo:first") + len(b"echo:second")
                    while len(got) < want:
                        data = await tls.read()
                        if not data:
                            break
                        if reader and len(got) >= 2:
                            data = reader.unpad(data)
                        elif reader:
                            data = data[:2] + reader.unpad(data[2:])
                        got += data
                    tls.writer.close()
                    return got

                got = self.arun(go())
                self.assertEqual(got[:2], b"\x00\x00")
                frames = self.read_frames(got[2:])
                self.assertEqual([f[1] for f in frames], [b"echo:first", b"echo:second"])
                for (sid, status, option, target, _), _ in frames:
                    self.assertEqual((sid, status, option), (0, 2, 1))
                    self.assertEqual(target, ("127.0.0.1", self.udp_echo, 2))
                self.assertEqual(self.last_record_after_close()["global_ids"], [gid.hex()])

    def last_record_after_close(self):
        async def wait():
            n = len(self.server.records)
            while len(self.server.records) == n and not self.server.records:
                await asyncio.sleep(0.01)
            while True:
                if self.server.records and self.server.records[-1]["command"] == 3:
                    return self.server.records[-1]
                await asyncio.sleep(0.01)

        return self.arun(wait())

    @unittest.skipIf(BIN, ONLY_PYTHON)
    def test_mux_cool_tcp(self):
        async def go():
            tls = await self.connect()
            new_meta = b"\x00\x07\x01\x01\x01" + vl.encode_address_port("127.0.0.1", self.echo)
            frame = struct.pack(">H", len(new_meta)) + new_meta + b"\x00\x03abc"
            end = b"\x00\x04\x00\x07\x03\x00"
            await tls.write(vl.encode_request(UID, 3) + frame)
            got = await self.read_until(tls, 2 + 2 + 4 + 2 + 3)
            await tls.write(end)
            got = await self.read_until(tls, len(got) + 6, got)
            tls.writer.close()
            return got

        got = self.arun(go())
        self.assertEqual(got, b"\x00\x00" + b"\x00\x04\x00\x07\x02\x01\x00\x03abc" +
                         b"\x00\x04\x00\x07\x03\x00")

    def vision_exchange(self, target_tls_max):
        """A Vision client to a TLS target reached as 1.2.3.4:443: the inner TLS runs through
        the padded blocks; returns (the echoed data, client state, server record)."""
        tctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tctx.load_cert_chain(self.tcert, self.tkey)
        tctx.maximum_version = target_tls_max
        target = self.arun(asyncio.start_server(echo_tcp, "127.0.0.1", 0, ssl=tctx))
        self.servers.append(target)
        target_port = target.sockets[0].getsockname()[1]
        # The in-process server reaches the target under another address; a program is told
        # where it is.
        self.redirect[("1.2.3.4", 443)] = ("127.0.0.1", target_port)
        target_address = ("127.0.0.1", target_port) if BIN else ("1.2.3.4", 443)
        payload = os.urandom(200000)

        async def go():
            tls = await self.connect()
            st = vl.TrafficState(UID)
            vw, vr = vl.VisionWriter(st), vl.VisionReader(st)
            inner_in, inner_out = ssl.MemoryBIO(), ssl.MemoryBIO()
            ictx = ssl.create_default_context(cafile=self.tcert)
            inner = ictx.wrap_bio(inner_in, inner_out, server_hostname="target.test")
            header = vl.encode_request(UID, 1, *target_address, vl.VISION)
            first = [True]
            got_header = [b""]

            async def send_inner():
                data = inner_out.read()
                if not data:
                    return
                blocks = vw.pad([data]) if st.is_padding else [data]
                out = b"".join(blocks)
                if first[0]:
                    out = header + out
                    first[0] = False
                await tls.write(out)
                if st.writer_direct:
                    tls.raw_write = True

            async def recv_inner():
                data = await tls.read()
                if not data:
                    raise ConnectionError("server closed: %s" % self.logs)
                if len(got_header[0]) < 2:
                    need = 2 - len(got_header[0])
                    got_header[0] += data[:need]
                    data = data[need:]
                if not tls.raw_read:
                    data = vr.unpad(data)
                    if st.reader_direct:
                        tls.switch_read()
                inner_in.write(data)

            while True:
                try:
                    inner.do_handshake()
                    break
                except ssl.SSLWantReadError:
                    await send_inner()
                    await recv_inner()
            await send_inner()
            # The first half ends the padding; with the command direct the second half follows
            # raw on the socket, in the same segment as the TLS record before it.
            half = len(payload) // 2
            inner.write(payload[:half])
            blocks = b"".join(vw.pad([inner_out.read()]))
            inner.write(payload[half:])
            rest = inner_out.read()
            if st.writer_direct:
                tls.obj.write(blocks)
                tls.writer.write(tls.out.read() + rest)
                tls.raw_write = True
            else:
                await tls.write(blocks + b"".join(vw.pad([rest])))
            await tls.writer.drain()
            echoed = bytearray()
            while len(echoed) < len(payload):
                try:
                    echoed += inner.read(65536)
                    continue
                except ssl.SSLWantReadError:
                    pass
                await recv_inner()
            tls.writer.close()
            return bytes(echoed), got_header[0]

        echoed, header = self.arun(go())
        self.target_address = target_address
        self.assertEqual(header, b"\x00\x00")
        self.assertEqual(echoed, payload)
        return self.last_record()

    def test_vision_direct_with_tls13_target(self):
        rec = self.vision_exchange(ssl.TLSVersion.TLSv1_3)
        self.assertEqual(rec["flow"], vl.VISION)
        self.assertEqual(rec["target"], "%s:%d" % self.target_address)
        self.assertTrue(rec["reader_direct"], rec)
        self.assertTrue(rec["writer_direct"], rec)

    def test_vision_end_with_tls12_target(self):
        rec = self.vision_exchange(ssl.TLSVersion.TLSv1_2)
        self.assertFalse(rec["reader_direct"], rec)
        self.assertFalse(rec["writer_direct"], rec)

    def test_outer_tls12(self):
        self.make_server("1.2", None)

        async def go():
            tls = await self.connect()
            tls.writer.close()
            return tls.obj.version()

        self.assertEqual(self.arun(go()), "TLSv1.2")


class ProgramTest(unittest.TestCase):
    def test_starts(self):
        with tempfile.TemporaryDirectory() as d:
            cert, key = make_cert(d, "proxy.test")
            program = ([BIN, "--protocol", "vless"] if BIN else
                       [sys.executable, os.path.join(HERE, "vless_server.py")])
            proc = subprocess.Popen(program + ["--cert", cert, "--key", key, "--uuid",
                                               str(uuidlib.UUID(bytes=UID))],
                                    stdout=subprocess.PIPE, text=True)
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
