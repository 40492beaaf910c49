#!/usr/bin/env python3
"""The test VMess server against scripted clients built from the oracle's bytes.

With VMESS_SERVER_BINARY naming the fast C++ server (tests/peers/vmess_fast), the same clients
speak to that program instead, for the forms it serves (the sealed header form, the TCP command,
every body form); the cases beyond them are skipped, and its refusal of them is checked.
"""

import asyncio
import os
import socket
import struct
import subprocess
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from peer_testing import EchoUdp, ExternalServer, echo_tcp  # noqa: E402
import vmess_oracle as o  # noqa: E402
import vmess_server as vs  # noqa: E402

from cryptography.hazmat.primitives.ciphers.aead import AESGCM  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
UUID = "b831381d-6324-4d53-ad4f-8cda48b30811"
NOW = 1700000000
# The fast C++ server under test instead of vmess_server.py's Server, when set.
BINARY = os.environ.get("VMESS_SERVER_BINARY")
# The header forms the server under test opens.
FORMS = ("aead",) if BINARY else ("aead", "legacy")
# How long a test waits for a line of the server's log (it comes from another process).
LOG_WAIT = 30

python_only = unittest.skipIf(BINARY, "a form the fast server does not serve (vmess_server.py's)")


class ServerProcess(ExternalServer):
    """The fast server started with the tests' user and clock; its log lines are collected."""

    def __init__(self):
        self.logs = []
        self.cond = threading.Condition()
        super().__init__([BINARY, "--uuid", UUID, "--now", str(NOW)])

    def take(self, line):
        with self.cond:
            self.logs.append(line.rstrip("\n"))
            self.cond.notify_all()

    def stop(self):
        self.close()


class Client:
    """A VMess client made of the oracle's functions: one connection, one exchange."""

    def __init__(self, port, form="aead", security="AES128_GCM", command=1, target=None,
                 uuid=UUID, alter_ids=0, alter_index=0, now=NOW, damage_hash=False,
                 auth_len=False):
        self.port, self.form, self.command = port, form, command
        self.target = target
        node_sec = o.SECURITY_NAMES[security]
        self.option, self.sec = o.client_options(node_sec)
        if auth_len:
            self.option |= o.OPT_AUTH_LENGTH
        uid = o.uuid_bytes(uuid)
        self.cmd_key = o.cmd_key(uid)
        alters = o.alter_uuids(uid, alter_ids)
        self.auth_uuid = alters[alter_index - 1] if alter_index else uid
        self.key, self.iv = os.urandom(16), os.urandom(16)
        self.resp_byte = os.urandom(1)[0]
        self.now = now
        self.damage_hash = damage_hash

    def request_header(self):
        p = 5
        instr = bytearray(o.instruction(self.iv, self.key, self.resp_byte, self.option, p,
                                        self.sec, self.command, self.target[0], self.target[1],
                                        os.urandom(p)))
        if self.damage_hash:
            instr[-1] ^= 0xFF
        if self.form == "aead":
            return o.seal_aead_header(self.cmd_key, bytes(instr), self.now, os.urandom(4),
                                      os.urandom(8))
        return o.legacy_header(self.cmd_key, self.auth_uuid, bytes(instr), self.now)

    async def run(self, payloads, end=True):
        """Sends the payloads (then the end marker), returns (response header plain, payloads
        received until the end marker or the connection's end)."""
        reader, writer = await asyncio.open_connection("127.0.0.1", self.port)
        up = o.BodyCodec(self.sec, self.option, self.command, self.key, self.iv, self.key,
                         self.iv)
        aead = self.form == "aead"
        rkey, riv = o.response_keys(self.key, self.iv, aead)
        down = o.BodyCodec(self.sec, self.option, self.command, rkey, riv, self.key, self.iv)
        enc = o.cfb_encryptor(self.key, self.iv) if self.sec == o.LEGACY else None
        wire = self.request_header()
        for p in payloads:
            chunk = b"".join(up.write(p))
            wire += enc.update(chunk) if enc else chunk
        writer.write(wire)
        if end and self.option & o.OPT_CHUNK_STREAM and self.command == 1:
            chunk = b"".join(up.write(b""))
            writer.write(enc.update(chunk) if enc else chunk)
        elif end and self.command == 1:
            writer.write_eof()
        await writer.drain()
        try:
            if aead:
                lk = o.kdf16(rkey, b"AEAD Resp Header Len Key")
                ln = o.kdf12(riv, b"AEAD Resp Header Len IV")
                n = struct.unpack(">H", AESGCM(lk).decrypt(ln, await reader.readexactly(18),
                                                           None))[0]
                hk = o.kdf16(rkey, b"AEAD Resp Header Key")
                hn = o.kdf12(riv, b"AEAD Resp Header IV")
                plain = AESGCM(hk).decrypt(hn, await reader.readexactly(n + 16), None)
                dec = o.cfb_decryptor(rkey, riv) if self.sec == o.LEGACY else None
            else:
                header_dec = o.cfb_decryptor(rkey, riv)
                plain = header_dec.update(await reader.readexactly(4))
                if plain[2]:
                    plain += header_dec.update(await reader.readexactly(plain[3]))
                dec = header_dec if self.sec == o.LEGACY else None
        except asyncio.IncompleteReadError:
            writer.close()
            return None, []
        got = []
        want_datagrams = len(payloads) if self.command == 2 else None
        while not down.ended:
            if want_datagrams is not None and len(got) >= want_datagrams:
                break
            data = await reader.read(65536)
            if not data:
                break
            got += down.feed(dec.update(data) if dec else data)
        writer.close()
        return plain, got


class ServerTest(unittest.TestCase):
    def setUp(self):
        self.loop = asyncio.new_event_loop()
        self.servers = []
        self.process = None
        if BINARY:
            self.process = ServerProcess()
            self.addCleanup(self.process.stop)
            self.logs = self.process.logs
            self.port = self.process.port
        else:
            self.logs = []
            self.now = NOW
            self.server = vs.Server([vs.User(UUID, 4)], now=lambda: self.now,
                                    log=self.logs.append)
            srv = self.loop.run_until_complete(
                asyncio.start_server(self.server.handle, "127.0.0.1", 0))
            self.servers.append(srv)
            self.port = srv.sockets[0].getsockname()[1]
        echo = self.loop.run_until_complete(asyncio.start_server(echo_tcp, "127.0.0.1", 0))
        self.servers.append(echo)
        self.echo = ("127.0.0.1", echo.sockets[0].getsockname()[1])
        t, _ = self.loop.run_until_complete(self.loop.create_datagram_endpoint(
            EchoUdp, local_addr=("127.0.0.1", 0)))
        self.udp = t
        self.udp_echo = ("127.0.0.1", t.get_extra_info("sockname")[1])

    def tearDown(self):
        for s in self.servers:
            s.close()
        self.udp.close()
        pending = asyncio.all_tasks(self.loop)
        for task in pending:
            task.cancel()

        async def drain():
            await asyncio.gather(*pending, return_exceptions=True)

        self.loop.run_until_complete(drain())
        self.loop.close()

    def logged(self, text):
        """Whether a log line holds text; the fast server's lines may still be on their way."""
        if not self.process:
            return any(text in line for line in self.logs)
        with self.process.cond:
            return self.process.cond.wait_for(
                lambda: any(text in line for line in self.logs), LOG_WAIT)

    def refused_count(self):
        if not self.process:
            return self.server.stats["refused"]
        with self.process.cond:
            return sum("refused" in line for line in self.logs)

    def run_client(self, payloads, **kw):
        kw.setdefault("target", self.echo)
        c = Client(self.port, **kw)
        return self.loop.run_until_complete(asyncio.wait_for(c.run(payloads), 60)), c

    def test_every_security_in_both_forms(self):
        payloads = [b"hello", os.urandom(20000), b"x" * 8050, os.urandom(100000)]
        for form in FORMS:
            for sec in ("AES128_GCM", "CHACHA20_POLY1305", "NONE", "ZERO", "LEGACY"):
                for auth_len in (False, True):
                    with self.subTest(form=form, sec=sec, auth_len=auth_len):
                        (plain, got), c = self.run_client(payloads, form=form, security=sec,
                                                          auth_len=auth_len)
                        self.assertIsNotNone(plain, self.logs[-3:])
                        self.assertEqual(plain[0], c.resp_byte)
                        self.assertEqual(b"".join(got), b"".join(payloads))
        self.assertEqual(self.refused_count(), 0, self.logs)

    @python_only
    def test_mux_cool(self):
        # Command 3: a Mux.Cool TCP sub-session to the echo server and an XUDP one to the UDP
        # echo, inside the VMess body.
        import vless_server as vl

        new_tcp = b"\x00\x01\x01\x01\x01" + vl.encode_address_port("127.0.0.1", self.echo[1])
        new_udp = b"\x00\x00\x01\x01\x02" + vl.encode_address_port(
            "127.0.0.1", self.udp_echo[1]) + b"12345678"
        frames = [struct.pack(">H", len(new_tcp)) + new_tcp + b"\x00\x03abc",
                  struct.pack(">H", len(new_udp)) + new_udp + b"\x00\x02hi"]
        for form in ("aead", "legacy"):
            for sec in ("AES128_GCM", "LEGACY", "ZERO"):
                with self.subTest(form=form, sec=sec):
                    c = Client(self.port, form=form, security=sec, command=3,
                               target=("0.0.0.0", 0))
                    c.command = 3
                    got = self.mux_exchange(c, frames)
                    self.assertIn(b"\x00\x04\x00\x01\x02\x01\x00\x03abc", got)
                    self.assertIn(b"\x00\x07echo:hi", got)
        self.assertTrue(any("3132333435363738" in line for line in self.logs), self.logs[-3:])

    def mux_exchange(self, c, frames):
        async def go():
            reader, writer = await asyncio.open_connection("127.0.0.1", self.port)
            up = o.BodyCodec(c.sec, c.option, 3, c.key, c.iv, c.key, c.iv)
            enc = o.cfb_encryptor(c.key, c.iv) if c.sec == o.LEGACY else None
            body = b"".join(b"".join(up.write(f)) for f in frames)
            writer.write(c.request_header() + (enc.update(body) if enc else body))
            aead = c.form == "aead"
            rkey, riv = o.response_keys(c.key, c.iv, aead)
            down = o.BodyCodec(c.sec, c.option, 3, rkey, riv, c.key, c.iv)
            if aead:
                lk = o.kdf16(rkey, b"AEAD Resp Header Len Key")
                ln = o.kdf12(riv, b"AEAD Resp Header Len IV")
                n = struct.unpack(">H", AESGCM(lk).decrypt(ln, await reader.readexactly(18),
                                                           None))[0]
                await reader.readexactly(n + 16)
                dec = o.cfb_decryptor(rkey, riv) if c.sec == o.LEGACY else None
            else:
                header_dec = o.cfb_decryptor(rkey, riv)
                header_dec.update(await reader.readexactly(4))
                dec = header_dec if c.sec == o.LEGACY else None
            got = b""
            while b"abc" not in got or b"echo:hi" not in got:
                data = await reader.read(65536)
                if not data:
                    break
                got += b"".join(down.feed(dec.update(data) if dec else data))
            writer.close()
            return got

        return self.loop.run_until_complete(asyncio.wait_for(go(), 60))

    @python_only
    def test_legacy_with_alternative_ids(self):
        for idx in (0, 1, 4):
            with self.subTest(idx=idx):
                (plain, got), _ = self.run_client([b"abc"], form="legacy", alter_ids=4,
                                                  alter_index=idx, security="AES128_GCM")
                self.assertEqual(b"".join(got), b"abc")

    @python_only
    def test_udp(self):
        for form in ("aead", "legacy"):
            for sec in ("AES128_GCM", "CHACHA20_POLY1305", "NONE", "LEGACY"):
                with self.subTest(form=form, sec=sec):
                    grams = [b"one", b"two" * 100, os.urandom(1400)]
                    (plain, got), _ = self.run_client(grams, form=form, security=sec, command=2,
                                                      target=self.udp_echo)
                    self.assertEqual(got, [b"echo:" + g for g in grams])

    def test_refusals(self):
        cases = [
            ("damaged hash", dict(damage_hash=True), "request header hash mismatch"),
            ("legacy damaged hash", dict(damage_hash=True, form="legacy"),
             "request header hash mismatch"),
            ("old time", dict(now=NOW - 500), "out of the time window"),
            ("unknown user", dict(uuid="00000000-0000-0000-0000-000000000001"),
             "unknown user"),
        ]
        for name, kw, text in cases:
            if kw.get("form", "aead") not in FORMS:
                continue
            with self.subTest(name):
                (plain, got), _ = self.run_client([b"x"], **kw)
                self.assertIsNone(plain)
                self.assertTrue(self.logged(text), self.logs[-3:])

    @unittest.skipUnless(BINARY, "the fast server's own refusals")
    def test_forms_beyond_the_fast_server_are_refused(self):
        cases = [
            ("udp", dict(command=2), "UDP (command 2) is not served"),
            ("mux", dict(command=3), "Mux.Cool (command 3) is not served"),
            ("legacy header", dict(form="legacy"), "legacy header form is not served"),
        ]
        for name, kw, text in cases:
            with self.subTest(name):
                (plain, got), _ = self.run_client([b"x"], **kw)
                self.assertIsNone(plain)
                self.assertTrue(self.logged(text), self.logs[-3:])

    @python_only
    def test_damaged_responses(self):
        for damage in ("length", "header", "chunk"):
            for form in ("aead", "legacy"):
                for sec in ("AES128_GCM", "LEGACY"):
                    with self.subTest(damage=damage, form=form, sec=sec):
                        self.server.damage = damage
                        c = Client(self.port, target=self.echo, form=form, security=sec)
                        try:
                            plain, got = self.loop.run_until_complete(
                                asyncio.wait_for(c.run([b"data"]), 60))
                        except Exception:  # a tag that no longer opens
                            continue
                        # The legacy forms have no tag on the header: the spoilt byte shows in
                        # what was read.
                        intact = plain is not None and plain[0] == c.resp_byte and \
                            plain[1:4] == b"\x00\x00\x00" and b"".join(got) == b"data"
                        self.assertFalse(intact)

    def test_garbage_never_stops_the_server(self):
        async def garbage(data):
            r, w = await asyncio.open_connection("127.0.0.1", self.port)
            w.write(data)
            w.write_eof()
            got = await r.read()
            w.close()
            return got

        for n in (0, 1, 15, 16, 17, 42, 100, 1000, 5000):
            self.assertEqual(self.loop.run_until_complete(
                asyncio.wait_for(garbage(os.urandom(n)), 60)), b"")
        (plain, got), _ = self.run_client([b"still serving"])
        self.assertEqual(b"".join(got), b"still serving")

    def test_replayed_auth_id_refused(self):
        c = Client(self.port, target=self.echo)
        header = c.request_header()

        async def send_twice():
            out = []
            for _ in range(2):
                r, w = await asyncio.open_connection("127.0.0.1", self.port)
                w.write(header)
                out.append(await r.read(100))
                w.close()
            return out

        first, second = self.loop.run_until_complete(asyncio.wait_for(send_twice(), 60))
        self.assertGreater(len(first), 0)
        self.assertEqual(second, b"")
        self.assertTrue(self.logged("replayed"), self.logs[-3:])

    @python_only
    def test_switch_account_command(self):
        new = "11111111-2222-3333-4444-555555555555"
        self.server.switch_account = vs.parse_switch_account("127.0.0.9:9443:%s:4:7" % new)
        for form in ("aead", "legacy"):
            with self.subTest(form):
                (plain, got), _ = self.run_client([b"q"], form=form)
                self.assertEqual(plain[2], 1)
                data = plain[4:4 + plain[3]]
                self.assertEqual(struct.unpack(">I", data[:4])[0], o.fnv1a32(data[4:]))
                p = data[4:]
                h = p[0]
                self.assertEqual(p[1:1 + h], b"127.0.0.9")
                self.assertEqual(struct.unpack(">H", p[1 + h:3 + h])[0], 9443)
                self.assertEqual(p[3 + h:19 + h], o.uuid_bytes(new))
                self.assertEqual(struct.unpack(">H", p[19 + h:21 + h])[0], 4)
                self.assertEqual(p[22 + h], 7)
                self.assertEqual(b"".join(got), b"q")

    def test_oracle_cli_bytes(self):
        # The oracle's printed bytes for fixed inputs, replayed to the server at the fixed time.
        import json

        for sec in ("AES128_GCM", "CHACHA20_POLY1305", "NONE", "LEGACY"):
            for form in FORMS:
                with self.subTest(sec=sec, form=form):
                    desc = dict(o.EXAMPLE, security=sec, target={"address": "127.0.0.1",
                                                                 "port": self.echo[1]},
                                auth_random=os.urandom(4).hex(), padding_length=3,
                                header_padding="abcdef")
                    out = json.loads(subprocess.run(
                        [sys.executable, os.path.join(HERE, "vmess_oracle.py")],
                        input=json.dumps(desc), capture_output=True, text=True, check=True,
                        timeout=60).stdout)["forms"][form]
                    wire = bytes.fromhex(out["request_header"]) + b"".join(
                        bytes.fromhex(c) for c in out["request_chunks"])
                    want_header = bytes.fromhex(out["response_header"])

                    async def go():
                        r, w = await asyncio.open_connection("127.0.0.1", self.port)
                        w.write(wire)
                        head = await r.readexactly(len(want_header))
                        w.close()
                        return head

                    head = self.loop.run_until_complete(asyncio.wait_for(go(), 60))
                    self.assertEqual(head, want_header)


@python_only
class FastAeadTest(unittest.TestCase):
    def test_matches_python3_cryptography(self):
        import fast_aead
        from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

        for chacha, ref, size in ((False, AESGCM, 16), (True, ChaCha20Poly1305, 32)):
            key = os.urandom(size)
            fast, slow = fast_aead.Aead(chacha, key), ref(key)
            for n in (0, 1, 16, 17, 8050):
                with self.subTest(chacha=chacha, n=n):
                    nonce, data = os.urandom(12), os.urandom(n)
                    sealed = slow.encrypt(nonce, data, None)
                    self.assertEqual(fast.encrypt(nonce, data, None), sealed)
                    self.assertEqual(fast.decrypt(nonce, sealed, None), data)
                    bad = bytearray(sealed)
                    bad[len(bad) // 2] ^= 1
                    with self.assertRaises(fast_aead.InvalidTag):
                        fast.decrypt(nonce, bytes(bad), None)
                    with self.assertRaises(fast_aead.InvalidTag):
                        fast.decrypt(nonce, sealed[:15], None)


class ProgramTest(unittest.TestCase):
    def test_starts_and_serves(self):
        program = [BINARY] if BINARY else [sys.executable, os.path.join(HERE, "vmess_server.py")]
        proc = subprocess.Popen(program + ["--uuid", UUID], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True)
        try:
            line = proc.stdout.readline()
            self.assertTrue(line.startswith("listening "), line)
            port = int(line.split()[1])
            s = socket.create_connection(("127.0.0.1", port), timeout=30)
            s.sendall(b"\0" * 16)  # no user: refused and closed
            self.assertEqual(s.recv(10), b"")
            s.close()
        finally:
            proc.terminate()
            proc.wait(30)
            err = proc.stderr.read()
            proc.stdout.close()
            proc.stderr.close()
        self.assertIn("unknown user", err)


if __name__ == "__main__":
    unittest.main()
