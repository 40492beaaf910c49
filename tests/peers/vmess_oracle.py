#!/usr/bin/env python3
"""An independent computation of the VMess wire bytes, for tests only.

Written from the protocol's description with Python's own hashing and python3-cryptography; it
shares no code with the C++ client, so the two can be held against each other. Every random input
(time, authentication-id randomness, connection nonce, body keys, padding) is given by the caller,
which makes each output a pure function of its inputs.

As a program it reads a JSON description of fixed inputs (a file name, or standard input) and
prints the bytes of every step as hexadecimal JSON; `--example` prints a description to start from.
Inputs (byte values in hexadecimal; keys left out take the example's value):

  uuid, alter_ids          the user id and the number of alternative ids
  alter_index              0: the legacy authentication uses the primary id, i: the i-th
                           alternative id
  time                     the request's time in Unix seconds (after the client's random offset)
  auth_random              the 4 random bytes of the authentication id
  connection_nonce         the 8-byte nonce of the sealed header
  request_body_key, request_body_iv, response_header
                           the session's 33 random bytes (key, IV, response byte)
  padding_length, header_padding
                           P (0 to 15) and the P random bytes before the header's hash
  command, target          1 TCP, 2 UDP, 3 Mux.Cool; {"address": ..., "port": ...}
  security                 AES128_GCM, CHACHA20_POLY1305, NONE, ZERO or LEGACY (the node's)
  padding_setting          the global-padding setting; "option" overrides the option byte
  authenticated_length     adds option 0x10
  request_payloads, response_payloads
                           the writes of each direction (each a datagram with command 2)
  request_end, response_end
                           whether the end-of-stream chunk follows
  chunk_padding            the random padding bytes of the chunks, used in order (then zeros)
  response_option, switch_account
                           the response's option byte; {"host", "port", "uuid", "alter_ids",
                           "level", "valid_min"} puts a switch-account command in the response
  shake_masks              how many SHAKE128 masks of each IV to print

The output holds the command key, the authentication id and its key, the plain request header
and, for each header form ("aead", "legacy"), the request header on the wire, the response keys
and header keys, the response header and the chunks of both directions as sent.
"""

import argparse
import binascii
import hashlib
import hmac
import json
import struct
import sys
import uuid as uuidlib

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
try:  # newer python3-cryptography keeps CFB apart from the recommended modes
    from cryptography.hazmat.decrepit.ciphers.modes import CFB as _CFB
except ImportError:  # pragma: no cover
    _CFB = modes.CFB
from cryptography.hazmat.primitives.ciphers.aead import AESGCM, ChaCha20Poly1305

KDF_SALT = b"VMess AEAD KDF"
VMESS_GUID = b"c48619fe-8f02-49e0-b9e9-edf763e17e21"
ALTER_SALT_1 = b"16167dc8-16b6-4e6d-b8bb-65dd68113a81"
ALTER_SALT_2 = b"533eff8a-4113-4b10-b5ce-0f5d76b98cd2"

LEGACY, AES128_GCM, CHACHA20_POLY1305, NONE, ZERO = 1, 3, 4, 5, 6
SECURITY_NAMES = {
    "LEGACY": LEGACY,
    "AES128_GCM": AES128_GCM,
    "CHACHA20_POLY1305": CHACHA20_POLY1305,
    "NONE": NONE,
    "ZERO": ZERO,
}

OPT_CHUNK_STREAM = 0x01
OPT_CHUNK_MASKING = 0x04
OPT_GLOBAL_PADDING = 0x08
OPT_AUTH_LENGTH = 0x10

# Pooled buffers hold 8132 bytes behind their headroom: the largest chunk a writer makes.
MAX_CHUNK = 8132
MAX_PADDING = 64


# ---------------------------------------------------------------- primitives


def _hmac_over(hash_fn, key, msg):
    """RFC 2104 HMAC over a one-shot hash function with a 64-byte block and 32-byte output."""
    if len(key) > 64:
        key = hash_fn(key)
    key = key.ljust(64, b"\0")
    inner = hash_fn(bytes(b ^ 0x36 for b in key) + msg)
    return hash_fn(bytes(b ^ 0x5C for b in key) + inner)


def kdf(key, *path):
    """The nested-HMAC derivation: level 0 is HMAC-SHA256 keyed with the salt, each path element
    keys an HMAC whose hash is the level below, and the outermost level hashes the key."""

    def level0(msg):
        return hmac.new(KDF_SALT, msg, hashlib.sha256).digest()

    fn = level0
    for element in path:
        fn = (lambda below, k: (lambda msg: _hmac_over(below, k, msg)))(fn, bytes(element))
    return fn(bytes(key))


def kdf16(key, *path):
    return kdf(key, *path)[:16]


def kdf12(key, *path):
    return kdf(key, *path)[:12]


def fnv1a32(data):
    h = 0x811C9DC5
    for b in data:
        h ^= b
        h = (h * 16777619) & 0xFFFFFFFF
    return h


def md5(data):
    return hashlib.md5(data).digest()


def uuid_bytes(text):
    return uuidlib.UUID(text).bytes


def cmd_key(uid):
    return md5(uid + VMESS_GUID)


def alter_uuids(uid, count):
    """The alternative ids: MD5 chaining with the two salts, the state continued on a collision."""
    out = []
    prev = uid
    for _ in range(count):
        state = hashlib.md5()
        state.update(prev)
        state.update(ALTER_SALT_1)
        cand = state.copy().digest()
        while cand == prev:
            state.update(ALTER_SALT_2)
            cand = state.copy().digest()
        out.append(cand)
        prev = cand
    return out


def aes_ecb_encrypt_block(key, block):
    enc = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
    return enc.update(block) + enc.finalize()


def aes_ecb_decrypt_block(key, block):
    dec = Cipher(algorithms.AES(key), modes.ECB()).decryptor()
    return dec.update(block) + dec.finalize()


def cfb_encryptor(key, iv):
    return Cipher(algorithms.AES(key), _CFB(iv)).encryptor()


def cfb_decryptor(key, iv):
    return Cipher(algorithms.AES(key), _CFB(iv)).decryptor()


def chacha_key(k):
    first = md5(k)
    return first + md5(first)


class Shake:
    """SHAKE128 over a body IV read as a stream of 16-bit big-endian masks."""

    def __init__(self, iv):
        self._iv = bytes(iv)
        self._out = b""
        self._pos = 0

    def next_mask(self):
        if self._pos + 2 > len(self._out):
            self._out = hashlib.shake_128(self._iv).digest(max(256, 2 * len(self._out)))
        v = struct.unpack(">H", self._out[self._pos:self._pos + 2])[0]
        self._pos += 2
        return v

    def encode(self, size):
        return struct.pack(">H", (size ^ self.next_mask()) & 0xFFFF)

    def decode(self, field):
        return struct.unpack(">H", field)[0] ^ self.next_mask()

    def next_padding(self):
        return self.next_mask() % MAX_PADDING


def shake_masks(iv, count):
    s = Shake(iv)
    return [s.next_mask() for _ in range(count)]


class ChunkNonce:
    """Chunk i's nonce: i mod 65536 big-endian over the first two bytes of the IV, 12 bytes."""

    def __init__(self, iv):
        self._iv = bytearray(iv)
        self._count = 0

    def next(self):
        self._iv[0:2] = struct.pack(">H", self._count)
        self._count = (self._count + 1) & 0xFFFF
        return bytes(self._iv[:12])


class Aead:
    OVERHEAD = 16

    def __init__(self, security, key, iv, factory=None):
        """`factory` (security, cipher key) may give another implementation of the two AEADs
        with the encrypt/decrypt calls of python3-cryptography's."""
        ckey = key if security == AES128_GCM else chacha_key(key)
        if factory:
            self._c = factory(security, ckey)
        elif security == AES128_GCM:
            self._c = AESGCM(ckey)
        else:
            self._c = ChaCha20Poly1305(ckey)
        self._nonce = ChunkNonce(iv)

    def seal(self, data):
        return self._c.encrypt(self._nonce.next(), bytes(data), None)

    def open(self, data):
        return self._c.decrypt(self._nonce.next(), bytes(data), None)


class Fnv:
    OVERHEAD = 4

    def seal(self, data):
        return struct.pack(">I", fnv1a32(data)) + bytes(data)

    def open(self, data):
        if len(data) < 4 or struct.unpack(">I", data[:4])[0] != fnv1a32(data[4:]):
            raise ValueError("invalid authentication")
        return bytes(data[4:])


class NoOp:
    OVERHEAD = 0

    def seal(self, data):
        return bytes(data)

    def open(self, data):
        return bytes(data)


class PlainSize:
    BYTES = 2

    def encode(self, size):
        return struct.pack(">H", size)

    def decode(self, field):
        return struct.unpack(">H", field)[0]


class AeadSize:
    """A chunk length sealed with an AEAD of its own: the value excludes the payload's tag."""

    def __init__(self, aead):
        self._a = aead
        self.BYTES = 2 + aead.OVERHEAD

    def encode(self, size):
        return self._a.seal(struct.pack(">H", size - self._a.OVERHEAD))

    def decode(self, field):
        return struct.unpack(">H", self._a.open(field))[0] + self._a.OVERHEAD


class Padding:
    """Random padding bytes from a fixed stream (zeros once it is used up)."""

    def __init__(self, data=b""):
        self._data = bytes(data)
        self._pos = 0

    def take(self, n):
        out = self._data[self._pos:self._pos + n]
        self._pos += len(out)
        return out + bytes(n - len(out))


class SizeCoderAdapter:
    """Gives a SHAKE parser the encoder interface beside the plain and sealed ones."""

    def __init__(self, shake):
        self._s = shake
        self.BYTES = 2

    def encode(self, size):
        return self._s.encode(size)

    def decode(self, field):
        return self._s.decode(field)


# ---------------------------------------------------------------- body streams


class BodyCodec:
    """One direction of a body: the writer makes chunks, the reader takes them apart again.

    `key`/`iv` are the direction's body key and IV; `len_key`/`len_iv` the request body's key and
    IV, which key the authenticated length in both directions."""

    def __init__(self, security, option, command, key, iv, len_key, len_iv, padding=None,
                 aead_factory=None):
        self.security = security
        self.option = option
        self.packet = command == 2
        self.padding_bytes = padding or Padding()
        shake = Shake(iv) if option & OPT_CHUNK_MASKING else None
        size = SizeCoderAdapter(shake) if shake else PlainSize()
        if option & OPT_GLOBAL_PADDING:
            if shake is None:
                raise ValueError("invalid option: RequestOptionGlobalPadding")
            self.pad_gen = shake
        else:
            self.pad_gen = None
        self.cfb = None
        self.mode = None  # "auth", "chunk" (plain chunk stream) or "raw"
        self.auth = None
        if security in (AES128_GCM, CHACHA20_POLY1305):
            self.auth = Aead(security, key, iv, aead_factory)
            if option & OPT_AUTH_LENGTH:
                lk = kdf16(len_key, b"auth_len")
                size = AeadSize(Aead(security, lk, len_iv, aead_factory))
            self.mode = "auth"
        elif security == LEGACY:
            self.cfb = (key, iv)
            if option & OPT_CHUNK_STREAM:
                self.auth = Fnv()
                self.mode = "auth"
            else:
                self.mode = "raw"
        elif security == NONE:
            if option & OPT_CHUNK_STREAM:
                if self.packet:
                    self.auth = NoOp()
                    self.mode = "auth"
                else:
                    self.mode = "chunk"
                    self.pad_gen = None
            else:
                self.mode = "raw"
        else:
            raise ValueError("invalid option: Security")
        self.size = size
        self._in = bytearray()
        self._pending = None
        self.ended = False

    # -- writing

    def piece_size(self):
        if self.mode == "chunk":
            return 8192
        m = MAX_PADDING if self.pad_gen else 0
        return MAX_CHUNK - self.auth.OVERHEAD - self.size.BYTES - m

    def seal_chunk(self, payload):
        """One chunk of the authenticated form, before any stream cipher."""
        if self.mode == "chunk":
            return self.size.encode(len(payload)) + bytes(payload)
        p = self.pad_gen.next_padding() if self.pad_gen else 0
        s = len(payload) + self.auth.OVERHEAD + p
        field = self.size.encode(s)
        return field + self.auth.seal(payload) + self.padding_bytes.take(p)

    def feed(self, data):
        """Reader side: takes the next bytes of the direction (after any stream cipher) and
        returns the payloads they complete; `ended` is set once the end marker arrived. A
        failing chunk raises ValueError (a wrong tag raises the cipher's InvalidTag)."""
        out = []
        if self.ended:
            return out
        if self.mode == "raw":
            return [bytes(data)] if data else []
        self._in += data
        while True:
            if self._pending is None:
                if len(self._in) < self.size.BYTES:
                    return out
                field = bytes(self._in[:self.size.BYTES])
                del self._in[:self.size.BYTES]
                if self.mode == "chunk":
                    self._pending = (self.size.decode(field), 0)
                else:
                    p = self.pad_gen.next_padding() if self.pad_gen else 0
                    self._pending = (self.size.decode(field), p)
            s, p = self._pending
            if self.mode == "chunk":
                if s == 0:
                    self.ended = True
                    return out
            elif s == p + self.auth.OVERHEAD:
                self.ended = True
                return out
            elif s < p + self.auth.OVERHEAD:
                raise ValueError("invalid chunk size %d" % s)
            if len(self._in) < s:
                return out
            chunk = bytes(self._in[:s])
            del self._in[:s]
            self._pending = None
            if self.mode == "chunk":
                out.append(chunk)
            else:
                out.append(self.auth.open(chunk[:s - p]))

    def write(self, payload):
        """The chunks of one write (a datagram in packet mode), as separate byte strings; an
        empty payload is the end marker."""
        if self.mode == "raw":
            return [bytes(payload)] if payload else []
        if not payload:
            return [self.seal_chunk(b"")]
        if self.packet:
            return [self.seal_chunk(payload)]
        n = self.piece_size()
        return [self.seal_chunk(payload[i:i + n]) for i in range(0, len(payload), n)]


def cfb_wrap(chunks, key, iv, state=None):
    enc = state or cfb_encryptor(key, iv)
    return [enc.update(c) for c in chunks], enc


# ---------------------------------------------------------------- headers


def encode_address(command, address, port):
    if command == 3:
        return b""
    out = struct.pack(">H", port)
    try:
        import ipaddress

        ip = ipaddress.ip_address(address)
        if ip.version == 4:
            return out + b"\x01" + ip.packed
        return out + b"\x03" + ip.packed
    except ValueError:
        name = address.encode("ascii")
        if len(name) > 255:
            raise ValueError("failed to writer address and port")
        return out + b"\x02" + bytes([len(name)]) + name


def instruction(req_iv, req_key, resp_byte, option, padding_len, security, command, address, port,
                padding):
    body = bytes([1]) + req_iv + req_key + bytes([resp_byte, option,
                                                  (padding_len << 4) | security, 0, command])
    body += encode_address(command, address, port)
    body += bytes(padding)[:padding_len].ljust(padding_len, b"\0")
    return body + struct.pack(">I", fnv1a32(body))


def auth_id_plain(t, rand4):
    head = struct.pack(">q", t) + bytes(rand4)
    return head + struct.pack(">I", binascii.crc32(head) & 0xFFFFFFFF)


def auth_id(key, t, rand4):
    return aes_ecb_encrypt_block(kdf16(key, b"AES Auth ID Encryption"), auth_id_plain(t, rand4))


def seal_aead_header(key, header, t, rand4, nonce):
    aid = auth_id(key, t, rand4)
    lk = kdf16(key, b"VMess Header AEAD Key_Length", aid, nonce)
    ln = kdf12(key, b"VMess Header AEAD Nonce_Length", aid, nonce)
    sealed_len = AESGCM(lk).encrypt(ln, struct.pack(">H", len(header)), aid)
    hk = kdf16(key, b"VMess Header AEAD Key", aid, nonce)
    hn = kdf12(key, b"VMess Header AEAD Nonce", aid, nonce)
    return aid + sealed_len + bytes(nonce) + AESGCM(hk).encrypt(hn, header, aid)


def hash_timestamp_iv(t):
    return md5(struct.pack(">Q", t & 0xFFFFFFFFFFFFFFFF) * 4)


def legacy_auth(id_uuid, t):
    return hmac.new(id_uuid, struct.pack(">Q", t & 0xFFFFFFFFFFFFFFFF), hashlib.md5).digest()


def legacy_header(primary_cmd_key, auth_uuid, header, t):
    enc = cfb_encryptor(primary_cmd_key, hash_timestamp_iv(t))
    return legacy_auth(auth_uuid, t) + enc.update(header) + enc.finalize()


def response_keys(req_key, req_iv, aead):
    if aead:
        return hashlib.sha256(req_key).digest()[:16], hashlib.sha256(req_iv).digest()[:16]
    return md5(req_key), md5(req_iv)


def switch_account_data(host, port, new_uuid, alter_ids, level, valid_min):
    host = host.encode("ascii") if host else b""
    payload = bytes([len(host)]) + host + struct.pack(">H", port) + new_uuid
    payload += struct.pack(">H", alter_ids) + bytes([level & 0xFF, valid_min & 0xFF])
    return struct.pack(">I", fnv1a32(payload)) + payload


def response_plain(resp_byte, option, command=0, command_data=b""):
    if command == 0:
        return bytes([resp_byte, option, 0, 0])
    return bytes([resp_byte, option, command, len(command_data)]) + command_data


def seal_aead_response(resp_key, resp_iv, plain):
    lk = kdf16(resp_key, b"AEAD Resp Header Len Key")
    ln = kdf12(resp_iv, b"AEAD Resp Header Len IV")
    hk = kdf16(resp_key, b"AEAD Resp Header Key")
    hn = kdf12(resp_iv, b"AEAD Resp Header IV")
    return (AESGCM(lk).encrypt(ln, struct.pack(">H", len(plain)), None) +
            AESGCM(hk).encrypt(hn, plain, None))


def client_options(security, padding_setting=False):
    """The option byte and the security sent on the wire for a node's security type."""
    option = OPT_CHUNK_STREAM
    if security in (AES128_GCM, CHACHA20_POLY1305, NONE):
        option = OPT_CHUNK_STREAM | OPT_CHUNK_MASKING
    if option & OPT_CHUNK_MASKING and (padding_setting or security in (AES128_GCM,
                                                                         CHACHA20_POLY1305)):
        option |= OPT_GLOBAL_PADDING
    if security == ZERO:
        return 0, NONE
    return option, security


# ---------------------------------------------------------------- the whole exchange


def _hex(b):
    return binascii.hexlify(bytes(b)).decode()


def _unhex(s, size=None, name="value"):
    b = binascii.unhexlify(s or "")
    if size is not None and len(b) != size:
        raise ValueError("%s must be %d bytes, got %d" % (name, size, len(b)))
    return b


EXAMPLE = {
    "uuid": "b831381d-6324-4d53-ad4f-8cda48b30811",
    "alter_ids": 0,
    "alter_index": 0,
    "time": 1700000000,
    "auth_random": "01020304",
    "connection_nonce": "0001020304050607",
    "request_body_key": "000102030405060708090a0b0c0d0e0f",
    "request_body_iv": "101112131415161718191a1b1c1d1e1f",
    "response_header": 0x5A,
    "padding_length": 0,
    "header_padding": "",
    "command": 1,
    "target": {"address": "1.2.3.4", "port": 80},
    "security": "AES128_GCM",
    "padding_setting": False,
    "authenticated_length": False,
    "request_payloads": ["474554202f20485454502f312e310d0a0d0a", "", ""],
    "response_payloads": ["485454502f312e3120323030204f4b0d0a", "00", "0102"],
    "request_end": True,
    "response_end": True,
    "chunk_padding": "",
    "response_option": 0,
    "switch_account": None,
    "shake_masks": 4,
}


def compute(desc):
    """All the bytes of one exchange from a description (see EXAMPLE)."""
    d = dict(EXAMPLE)
    d.update(desc)
    uid = uuid_bytes(d["uuid"])
    key = cmd_key(uid)
    alters = alter_uuids(uid, int(d["alter_ids"]))
    t = int(d["time"])
    rand4 = _unhex(d["auth_random"], 4, "auth_random")
    nonce = _unhex(d["connection_nonce"], 8, "connection_nonce")
    req_key = _unhex(d["request_body_key"], 16, "request_body_key")
    req_iv = _unhex(d["request_body_iv"], 16, "request_body_iv")
    resp_byte = int(d["response_header"]) & 0xFF
    p = int(d["padding_length"])
    if not 0 <= p <= 15:
        raise ValueError("padding_length must be 0 to 15")
    security_name = d["security"]
    if security_name not in SECURITY_NAMES:
        raise ValueError("unknown security %r" % security_name)
    node_security = SECURITY_NAMES[security_name]
    option, security = client_options(node_security, bool(d["padding_setting"]))
    if "option" in desc:
        option = int(desc["option"])
    if d["authenticated_length"]:
        option |= OPT_AUTH_LENGTH
    command = int(d["command"])
    target = d["target"]
    instr = instruction(req_iv, req_key, resp_byte, option, p, security, command,
                        target["address"], int(target["port"]), _unhex(d["header_padding"]))

    out = {
        "cmd_key": _hex(key),
        "alter_uuids": [str(uuidlib.UUID(bytes=a)) for a in alters],
        "kdf_empty_path": _hex(kdf(key)),
        "auth_id_key": _hex(kdf16(key, b"AES Auth ID Encryption")),
        "auth_id_plain": _hex(auth_id_plain(t, rand4)),
        "auth_id": _hex(auth_id(key, t, rand4)),
        "option": option,
        "security_sent": security,
        "instruction": _hex(instr),
        "request_shake_masks": shake_masks(req_iv, int(d["shake_masks"])),
        "forms": {},
    }
    for form in ("aead", "legacy"):
        aead = form == "aead"
        if aead:
            header = seal_aead_header(key, instr, t, rand4, nonce)
        else:
            idx = int(d["alter_index"])
            auth_uuid = alters[idx - 1] if (alters and idx > 0) else uid
            header = legacy_header(key, auth_uuid, instr, t)
        resp_key, resp_iv = response_keys(req_key, req_iv, aead)
        req_codec = BodyCodec(security, option, command, req_key, req_iv, req_key, req_iv,
                              Padding(_unhex(d["chunk_padding"])))
        resp_codec = BodyCodec(security, option, command, resp_key, resp_iv, req_key, req_iv,
                               Padding(_unhex(d["chunk_padding"])))
        req_chunks = []
        for pl in d["request_payloads"]:
            if pl:
                req_chunks += req_codec.write(_unhex(pl))
        if d["request_end"] and option & OPT_CHUNK_STREAM:
            req_chunks += req_codec.write(b"")
        if security == LEGACY:
            req_chunks, _ = cfb_wrap(req_chunks, req_key, req_iv)

        cmd_id, cmd_data = 0, b""
        sa = d["switch_account"]
        if sa:
            cmd_id = 1
            cmd_data = switch_account_data(sa.get("host", ""), int(sa["port"]),
                                           uuid_bytes(sa["uuid"]), int(sa.get("alter_ids", 0)),
                                           int(sa.get("level", 0)), int(sa.get("valid_min", 0)))
        plain = response_plain(resp_byte, int(d["response_option"]), cmd_id, cmd_data)
        resp_chunks = []
        for pl in d["response_payloads"]:
            if pl:
                resp_chunks += resp_codec.write(_unhex(pl))
        if d["response_end"] and option & OPT_CHUNK_STREAM:
            resp_chunks += resp_codec.write(b"")
        if aead:
            resp_header = seal_aead_response(resp_key, resp_iv, plain)
            if security == LEGACY:
                resp_chunks, _ = cfb_wrap(resp_chunks, resp_key, resp_iv)
        else:
            # The header goes on the response stream cipher; only a LEGACY body continues on it.
            enc = cfb_encryptor(resp_key, resp_iv)
            resp_header = enc.update(plain)
            if security == LEGACY:
                resp_chunks, _ = cfb_wrap(resp_chunks, resp_key, resp_iv, enc)
        out["forms"][form] = {
            "request_header": _hex(header),
            "request_header_size": len(header),
            "response_body_key": _hex(resp_key),
            "response_body_iv": _hex(resp_iv),
            "response_shake_masks": shake_masks(resp_iv, int(d["shake_masks"])),
            "response_header_plain": _hex(plain),
            "response_header": _hex(resp_header),
            "request_chunks": [_hex(c) for c in req_chunks],
            "response_chunks": [_hex(c) for c in resp_chunks],
        }
        if aead:
            out["forms"][form]["response_header_keys"] = {
                "length_key": _hex(kdf16(resp_key, b"AEAD Resp Header Len Key")),
                "length_nonce": _hex(kdf12(resp_iv, b"AEAD Resp Header Len IV")),
                "header_key": _hex(kdf16(resp_key, b"AEAD Resp Header Key")),
                "header_nonce": _hex(kdf12(resp_iv, b"AEAD Resp Header IV")),
            }
    return out


def vector_cases():
    """Fixed inputs for every security type, both header forms (each case's output holds both),
    with and without authenticated length, over TCP and UDP: the table a client's tests compare
    their bytes with (written to testdata/vmess_vectors.json by --vectors)."""
    base = dict(EXAMPLE)
    base.update({
        "uuid": "b831381d-6324-4d53-ad4f-8cda48b30811",
        "alter_ids": 2,
        "alter_index": 2,
        "time": 1766000000,
        "auth_random": "a1b2c3d4",
        "connection_nonce": "0102030405060708",
        "request_body_key": "00112233445566778899aabbccddeeff",
        "request_body_iv": "0f1e2d3c4b5a69788796a5b4c3d2e1f0",
        "response_header": 0xC7,
        "padding_length": 5,
        "header_padding": "5051525354",
        "target": {"address": "example.com", "port": 443},
        "request_payloads": ["6669727374", "7365636f6e64", "7468697264"],
        "response_payloads": ["4f4e45", "54574f", "5448524545"],
        "chunk_padding": "".join("%02x" % (i & 0xFF) for i in range(512)),
    })
    cases = []
    for sec in ("AES128_GCM", "CHACHA20_POLY1305", "NONE", "ZERO", "LEGACY"):
        for auth_len in ((False, True) if sec in ("AES128_GCM", "CHACHA20_POLY1305") else
                         (False,)):
            for command in (1, 2):
                if sec == "ZERO" and command == 2:
                    continue
                d = dict(base, security=sec, authenticated_length=auth_len, command=command)
                if command == 2:
                    d["target"] = {"address": "1.2.3.4", "port": 53}
                name = "%s%s%s" % (sec.lower(), "_authlen" if auth_len else "",
                                   "_udp" if command == 2 else "")
                cases.append((name, d))
    cases.append(("aes128_gcm_ipv6_no_padding",
                  dict(base, security="AES128_GCM", padding_length=0, header_padding="",
                       target={"address": "2001:db8::1", "port": 8443})))
    cases.append(("none_padding_setting", dict(base, security="NONE", padding_setting=True)))
    cases.append(("aes128_gcm_mux", dict(base, security="AES128_GCM", command=3)))
    cases.append(("aes128_gcm_switch_account",
                  dict(base, security="AES128_GCM",
                       switch_account={"host": "10.0.0.7", "port": 10086, "alter_ids": 4,
                                       "uuid": "11111111-2222-3333-4444-555555555555",
                                       "level": 1, "valid_min": 30})))
    return cases


def vectors():
    return [{"name": name, "input": d, "output": compute(d)} for name, d in vector_cases()]


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("input", nargs="?", help="JSON description of the inputs (default: stdin)")
    ap.add_argument("--example", action="store_true", help="print an input description and exit")
    ap.add_argument("--vectors", action="store_true",
                    help="print the fixed table of cases with their outputs and exit")
    args = ap.parse_args(argv)
    if args.vectors:
        json.dump(vectors(), sys.stdout, indent=1)
        print()
        return 0
    if args.example:
        json.dump(EXAMPLE, sys.stdout, indent=2)
        print()
        return 0
    try:
        if args.input:
            with open(args.input) as f:
                desc = json.load(f)
        else:
            desc = json.load(sys.stdin)
        json.dump(compute(desc), sys.stdout, indent=2)
        print()
    except (ValueError, KeyError, TypeError, OSError) as e:
        print("vmess_oracle: %s" % e, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
