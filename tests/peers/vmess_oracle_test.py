#!/usr/bin/env python3
"""Known answers and self-consistency of the VMess oracle."""

import binascii
import hashlib
import hmac
import json
import os
import struct
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vmess_oracle as o  # noqa: E402

from cryptography.hazmat.primitives.ciphers.aead import AESGCM  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ZERO16 = bytes(16)


class _LevelHash:
    """A hashlib-like object over a one-shot function, for Python's own hmac module."""

    digest_size = 32
    block_size = 64

    def __init__(self, fn, data=b""):
        self._fn = fn
        self._data = bytearray(data)

    def update(self, data):
        self._data += data

    def copy(self):
        return _LevelHash(self._fn, self._data)

    def digest(self):
        return self._fn(bytes(self._data))


class KnownAnswers(unittest.TestCase):
    def test_kdf_and_keys(self):
        cases = [
            ("kdf empty path", o.kdf(ZERO16).hex(),
             "535b8b438ba28aafe404ed294fca7f5203378d06771a7be2677fb2607cd96dd7"),
            ("auth id key", o.kdf16(ZERO16, b"AES Auth ID Encryption").hex(),
             "2114985832a5bad7b65a0f72c3c73329"),
            ("command key", o.cmd_key(ZERO16).hex(), "5e20f3239545e3f48e0ff445aa7c4c3b"),
        ]
        for name, got, want in cases:
            with self.subTest(name):
                self.assertEqual(got, want)

    def test_kdf_levels_match_python_hmac(self):
        # Level 0 is plain HMAC-SHA256 keyed with the salt; each path element is an HMAC over
        # the level below, built here with the standard library's HMAC instead of our own.
        key = b"some key bytes"
        self.assertEqual(o.kdf(key), hmac.new(b"VMess AEAD KDF", key, hashlib.sha256).digest())

        def level0(m):
            return hmac.new(b"VMess AEAD KDF", m, hashlib.sha256).digest()

        def level1(m):
            return hmac.new(b"p1", m, lambda d=b"": _LevelHash(level0, d)).digest()

        def level2(m):
            return hmac.new(b"p2" * 40, m, lambda d=b"": _LevelHash(level1, d)).digest()

        self.assertEqual(o.kdf(key, b"p1"), level1(key))
        self.assertEqual(o.kdf(key, b"p1", b"p2" * 40), level2(key))

    def test_fnv_and_crc(self):
        self.assertEqual(o.fnv1a32(b""), 0x811C9DC5)
        self.assertEqual(o.fnv1a32(b"a"), 0xE40C292C)
        self.assertEqual(o.fnv1a32(b"foobar"), 0xBF9CF968)
        plain = o.auth_id_plain(1700000000, b"\x01\x02\x03\x04")
        self.assertEqual(plain[:8], struct.pack(">q", 1700000000))
        self.assertEqual(struct.unpack(">I", plain[12:])[0], binascii.crc32(plain[:12]))

    def test_auth_id_decrypts_with_the_derived_key(self):
        key = o.cmd_key(ZERO16)
        aid = o.auth_id(key, 1700000000, b"abcd")
        self.assertEqual(aid, o.auth_id(key, 1700000000, b"abcd"))
        self.assertEqual(o.aes_ecb_decrypt_block(o.kdf16(key, b"AES Auth ID Encryption"), aid),
                         o.auth_id_plain(1700000000, b"abcd"))

    def test_chacha_key(self):
        self.assertEqual(o.chacha_key(ZERO16),
                         hashlib.md5(ZERO16).digest() + hashlib.md5(hashlib.md5(ZERO16).digest())
                         .digest())

    def test_alter_ids(self):
        uid = o.uuid_bytes("b831381d-6324-4d53-ad4f-8cda48b30811")
        self.assertEqual(o.alter_uuids(uid, 0), [])
        two = o.alter_uuids(uid, 2)
        first = hashlib.md5(uid + o.ALTER_SALT_1).digest()
        self.assertEqual(two[0], first)
        self.assertEqual(two[1], hashlib.md5(first + o.ALTER_SALT_1).digest())


class Headers(unittest.TestCase):
    def header(self, command=1, address="1.2.3.4", p=0):
        return o.instruction(bytes(range(16)), bytes(range(16, 32)), 7, 0x0D, p, o.AES128_GCM,
                             command, address, 443, bytes(range(p)))

    def test_sizes(self):
        key = o.cmd_key(ZERO16)
        plain = self.header()
        self.assertEqual(len(plain), 49)
        self.assertEqual(len(o.seal_aead_header(key, plain, 1, b"1234", b"12345678")), 107)
        self.assertEqual(len(o.legacy_header(key, ZERO16, plain, 1)), 65)
        self.assertEqual(len(self.header(command=3, p=5)), 38 + 5 + 4)
        self.assertEqual(len(o.seal_aead_header(key, b"", 1, b"1234", b"12345678")), 58)
        self.assertEqual(len(self.header(address="example.com")), 38 + 2 + 1 + 1 + 11 + 4)
        self.assertEqual(len(self.header(address="::1")), 38 + 2 + 1 + 16 + 4)

    def test_plain_header_layout(self):
        plain = self.header(p=3)
        self.assertEqual(plain[0], 1)
        self.assertEqual(plain[1:17], bytes(range(16)))  # IV first, then the key
        self.assertEqual(plain[17:33], bytes(range(16, 32)))
        self.assertEqual(plain[35], (3 << 4) | o.AES128_GCM)
        self.assertEqual(plain[38:41], b"\x01\xbb\x01")  # port first, then the type
        self.assertEqual(struct.unpack(">I", plain[-4:])[0], o.fnv1a32(plain[:-4]))

    def test_aead_header_opens(self):
        key = o.cmd_key(o.uuid_bytes("b831381d-6324-4d53-ad4f-8cda48b30811"))
        plain = self.header()
        nonce = b"\x09" * 8
        sealed = o.seal_aead_header(key, plain, 1700000000, b"wxyz", nonce)
        aid = sealed[:16]
        lk = o.kdf16(key, b"VMess Header AEAD Key_Length", aid, nonce)
        ln = o.kdf12(key, b"VMess Header AEAD Nonce_Length", aid, nonce)
        self.assertEqual(AESGCM(lk).decrypt(ln, sealed[16:34], aid), struct.pack(">H", 49))
        self.assertEqual(sealed[34:42], nonce)
        hk = o.kdf16(key, b"VMess Header AEAD Key", aid, nonce)
        hn = o.kdf12(key, b"VMess Header AEAD Nonce", aid, nonce)
        self.assertEqual(AESGCM(hk).decrypt(hn, sealed[42:], aid), plain)

    def test_legacy_header_opens(self):
        uid = o.uuid_bytes("b831381d-6324-4d53-ad4f-8cda48b30811")
        key = o.cmd_key(uid)
        plain = self.header()
        sealed = o.legacy_header(key, uid, plain, 1700000000)
        self.assertEqual(sealed[:16], hmac.new(uid, struct.pack(">Q", 1700000000),
                                               hashlib.md5).digest())
        dec = o.cfb_decryptor(key, hashlib.md5(struct.pack(">Q", 1700000000) * 4).digest())
        self.assertEqual(dec.update(sealed[16:]), plain)

    def test_options_table(self):
        cases = [
            (o.LEGACY, False, 0x01, o.LEGACY),
            (o.AES128_GCM, False, 0x0D, o.AES128_GCM),
            (o.CHACHA20_POLY1305, False, 0x0D, o.CHACHA20_POLY1305),
            (o.NONE, False, 0x05, o.NONE),
            (o.NONE, True, 0x0D, o.NONE),
            (o.ZERO, False, 0x00, o.NONE),
            (o.LEGACY, True, 0x01, o.LEGACY),
        ]
        for sec, pad, want_opt, want_sec in cases:
            with self.subTest(sec=sec, pad=pad):
                self.assertEqual(o.client_options(sec, pad), (want_opt, want_sec))

    def test_switch_account_hash(self):
        data = o.switch_account_data("10.0.0.1", 8443, ZERO16, 4, 1, 5)
        self.assertEqual(struct.unpack(">I", data[:4])[0], o.fnv1a32(data[4:]))
        self.assertEqual(len(data), 4 + 1 + 8 + 2 + 16 + 2 + 1 + 1)


class Bodies(unittest.TestCase):
    KEY = bytes(range(16))
    IV = bytes(range(100, 116))

    def codec(self, sec, opt, command=1, padding=b""):
        return o.BodyCodec(sec, opt, command, self.KEY, self.IV, self.KEY, self.IV,
                           o.Padding(padding))

    def test_chunk_nonces(self):
        n = o.ChunkNonce(self.IV)
        first = n.next()
        self.assertEqual(first, b"\x00\x00" + self.IV[2:12])
        self.assertEqual(n.next(), b"\x00\x01" + self.IV[2:12])
        for _ in range(65534):
            n.next()
        self.assertEqual(n.next(), first)  # the 65537th wraps

    def test_shake_twins(self):
        a, b = o.Shake(self.IV), o.Shake(self.IV)
        for size in (0, 1, 8132, 65535):
            self.assertEqual(b.decode(a.encode(size)), size)
        self.assertEqual(o.shake_masks(self.IV, 300)[:4], o.shake_masks(self.IV, 4))
        first = o.shake_masks(self.IV, 1)[0]
        self.assertEqual(first, struct.unpack(">H", hashlib.shake_128(self.IV).digest(2))[0])

    def test_piece_sizes(self):
        chunks = self.codec(o.AES128_GCM, 0x01).write(bytes(20000))
        self.assertEqual([len(c) - 2 - 16 for c in chunks], [8114, 8114, 3772])
        sealed_len = self.codec(o.AES128_GCM, 0x11).write(bytes(20000))
        self.assertEqual(len(sealed_len[0]) - 18 - 16, 8098)
        self.assertEqual(max(len(c) for c in self.codec(o.AES128_GCM, 0x0D).write(bytes(9000))),
                         8132 - 64 + o.Shake(self.IV).next_padding())
        plain = self.codec(o.NONE, 0x01).write(bytes(20000))
        self.assertEqual([struct.unpack(">H", c[:2])[0] for c in plain], [8192, 8192, 3616])

    def test_padding_comes_before_size(self):
        # Option 0x0D: the first mask is the padding length, the second masks the size.
        masks = o.shake_masks(self.IV, 2)
        chunk = self.codec(o.AES128_GCM, 0x0D, padding=b"\xaa" * 64).write(b"hello")[0]
        p = masks[0] % 64
        self.assertEqual(struct.unpack(">H", chunk[:2])[0] ^ masks[1], 5 + 16 + p)
        self.assertEqual(len(chunk), 2 + 5 + 16 + p)
        self.assertEqual(chunk[2 + 21:], b"\xaa" * p)

    def test_round_trips(self):
        payloads = [b"a", bytes(range(256)) * 40, b"", b"xyz" * 5000]
        cases = [
            (o.AES128_GCM, 0x0D, 1), (o.AES128_GCM, 0x1D, 1), (o.AES128_GCM, 0x01, 1),
            (o.CHACHA20_POLY1305, 0x0D, 1), (o.CHACHA20_POLY1305, 0x1D, 2),
            (o.LEGACY, 0x01, 1), (o.LEGACY, 0x05, 2), (o.NONE, 0x05, 1), (o.NONE, 0x0D, 2),
            (o.NONE, 0x01, 1), (o.AES128_GCM, 0x0D, 2),
        ]
        for sec, opt, command in cases:
            with self.subTest(sec=sec, opt=opt, command=command):
                w, r = self.codec(sec, opt, command), self.codec(sec, opt, command)
                wire = b""
                for p in payloads:
                    if p:
                        wire += b"".join(w.write(p))
                wire += b"".join(w.write(b""))
                got = []
                for i in range(0, len(wire), 777):  # arbitrary splits
                    got += r.feed(wire[i:i + 777])
                self.assertTrue(r.ended)
                want = [p for p in payloads if p]
                if command == 2:
                    self.assertEqual(got, want)
                else:
                    self.assertEqual(b"".join(got), b"".join(want))

    def test_damaged_chunk_is_refused(self):
        for sec, opt in ((o.AES128_GCM, 0x0D), (o.LEGACY, 0x01), (o.CHACHA20_POLY1305, 0x1D)):
            with self.subTest(sec=sec):
                w = self.codec(sec, opt)
                wire = bytearray(b"".join(w.write(b"payload bytes")))
                wire[w.size.BYTES + 1] ^= 1  # the first sealed bytes, never the clear padding
                with self.assertRaises(Exception):
                    self.codec(sec, opt).feed(bytes(wire))

    def test_bad_options(self):
        with self.assertRaisesRegex(ValueError, "RequestOptionGlobalPadding"):
            self.codec(o.AES128_GCM, 0x09)
        with self.assertRaisesRegex(ValueError, "invalid option: Security"):
            self.codec(2, 0x01)


class StoredVectors(unittest.TestCase):
    def test_table_is_current(self):
        # The table other tests compare with: regenerate it with --vectors when the oracle
        # changes on purpose.
        with open(os.path.join(HERE, "testdata", "vmess_vectors.json")) as f:
            stored = json.load(f)
        fresh = json.loads(json.dumps(o.vectors()))
        self.assertEqual([c["name"] for c in stored], [c["name"] for c in fresh])
        for s, f in zip(stored, fresh):
            with self.subTest(s["name"]):
                self.assertEqual(s, f)

    def test_table_shapes(self):
        for case in o.vectors():
            with self.subTest(case["name"]):
                out = case["output"]
                p = case["input"]["padding_length"]
                plain_len = len(out["instruction"]) // 2
                self.assertEqual(out["forms"]["aead"]["request_header_size"], plain_len + 58)
                self.assertEqual(out["forms"]["legacy"]["request_header_size"], plain_len + 16)
                if case["input"]["command"] == 3:
                    self.assertEqual(plain_len, 38 + p + 4)


class Cli(unittest.TestCase):
    def run_cli(self, desc):
        return subprocess.run([sys.executable, os.path.join(HERE, "vmess_oracle.py")],
                              input=json.dumps(desc), capture_output=True, text=True, timeout=60)

    def test_every_security_both_forms(self):
        for sec in o.SECURITY_NAMES:
            with self.subTest(sec):
                desc = dict(o.EXAMPLE, security=sec, padding_length=0,
                            uuid="00000000-0000-0000-0000-000000000000",
                            switch_account={"host": "", "port": 9000,
                                            "uuid": "b831381d-6324-4d53-ad4f-8cda48b30811",
                                            "valid_min": 3})
                res = self.run_cli(desc)
                self.assertEqual(res.returncode, 0, res.stderr)
                out = json.loads(res.stdout)
                self.assertEqual(out["cmd_key"], "5e20f3239545e3f48e0ff445aa7c4c3b")
                self.assertEqual(out["forms"]["aead"]["request_header_size"], 107)
                self.assertEqual(out["forms"]["legacy"]["request_header_size"], 65)
                chunks = out["forms"]["aead"]["response_chunks"]
                if sec == "ZERO":
                    self.assertEqual(out["option"], 0)
                    self.assertEqual(chunks[0], o.EXAMPLE["response_payloads"][0])
                else:
                    self.assertEqual(len(chunks), 4)  # three payloads and the end marker

    def test_bad_input(self):
        res = self.run_cli({"auth_random": "00"})
        self.assertEqual(res.returncode, 2)
        self.assertIn("auth_random must be 4 bytes", res.stderr)


if __name__ == "__main__":
    unittest.main()
