#!/usr/bin/env python3
"""A Shadowsocks 2022 server for tests only (asyncio), TCP and UDP on the same port number.

Methods 2022-blake3-aes-128-gcm, 2022-blake3-aes-256-gcm and 2022-blake3-chacha20-poly1305. TCP:
salt and fixed header taken from one read, a 60 s store of request salts (a repeat is refused), the
±30 s timestamp check, the variable header (payload or padding required, padding at most 900),
then a relay to the requested target; the response header goes out with the target's first bytes.
A refused stream gets no byte back: the server shuts its write half and drains the client until it
leaves, so a prober cannot count what was consumed. UDP: sessions routed by client session ID (any
number at once, each with its own socket towards targets, its own server session ID and a sliding
replay window), answers sent to the last address a session was seen at.

    ss2022_server.py --method METHOD --psk BASE64 [--listen 127.0.0.1:0]
                     [--fault request-salt|type|timestamp] [--udp-server-session-packets N]

--fault spoils what the server sends, to test a client's refusals: "request-salt" puts a wrong
request salt in the TCP response header, "type" sends the client's header type (0) instead of 1
(TCP and UDP), "timestamp" stamps responses 120 s in the past (TCP and UDP).
--udp-server-session-packets N makes every UDP session take a new server session ID (packet IDs
from 0 again) after N answers, as a restarted server would, so a client's handling of an old and a
new server session can be tested.

Once listening it prints "listening PORT" on standard output; every refused stream or packet and
every relay's end is reported on standard error as one line starting with "ss2022_server:".
"""

import argparse
import asyncio
import base64
import collections
import ipaddress
import os
import socket
import struct
import sys
import time

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fast_aead  # noqa: E402

TAG = 16
READ_SIZE = 65535
MAX_PADDING = 900
TIME_WINDOW = 30
SALT_STORE_SECONDS = 60
UDP_SESSION_SECONDS = 120
REPLAY_WINDOW = 1024
STALE_SECONDS = 120
SUBKEY_CONTEXT = "shadowsocks 2022 session subkey"

METHODS = {
    # name: (key and salt length, ChaCha20-Poly1305 instead of AES-GCM)
    "2022-blake3-aes-128-gcm": (16, False),
    "2022-blake3-aes-256-gcm": (32, False),
    "2022-blake3-chacha20-poly1305": (32, True),
}


def log(text):
    print("ss2022_server: " + text, file=sys.stderr, flush=True)


# ---------------------------------------------------------------- BLAKE3 (key derivation only)

_IV = (0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A, 0x510E527F, 0x9B05688C, 0x1F83D9AB,
       0x5BE0CD19)
_PERM = (2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8)
_CHUNK_START, _CHUNK_END, _PARENT, _ROOT = 1, 2, 4, 8
_KEYED_HASH, _DERIVE_CONTEXT, _DERIVE_MATERIAL = 16, 32, 64
_M32 = 0xFFFFFFFF
_BLOCK, _CHUNK = 64, 1024


def _g(s, a, b, c, d, x, y):
    s[a] = (s[a] + s[b] + x) & _M32
    v = s[d] ^ s[a]
    s[d] = (v >> 16) | (v << 16) & _M32
    s[c] = (s[c] + s[d]) & _M32
    v = s[b] ^ s[c]
    s[b] = (v >> 12) | (v << 20) & _M32
    s[a] = (s[a] + s[b] + y) & _M32
    v = s[d] ^ s[a]
    s[d] = (v >> 8) | (v << 24) & _M32
    s[c] = (s[c] + s[d]) & _M32
    v = s[b] ^ s[c]
    s[b] = (v >> 7) | (v << 25) & _M32


def _compress(cv, block, counter, block_len, flags):
    """The 16-word output of the compression function; block is 64 bytes."""
    m = list(struct.unpack("<16I", block))
    s = list(cv) + list(_IV[:4]) + [counter & _M32, (counter >> 32) & _M32, block_len, flags]
    for r in range(7):
        _g(s, 0, 4, 8, 12, m[0], m[1])
        _g(s, 1, 5, 9, 13, m[2], m[3])
        _g(s, 2, 6, 10, 14, m[4], m[5])
        _g(s, 3, 7, 11, 15, m[6], m[7])
        _g(s, 0, 5, 10, 15, m[8], m[9])
        _g(s, 1, 6, 11, 12, m[10], m[11])
        _g(s, 2, 7, 8, 13, m[12], m[13])
        _g(s, 3, 4, 9, 14, m[14], m[15])
        if r < 6:
            m = [m[i] for i in _PERM]
    for i in range(8):
        s[i] ^= s[i + 8]
        s[i + 8] ^= cv[i]
    return s


class _Output:
    def __init__(self, cv, block, counter, block_len, flags):
        self.args = (cv, block, counter, block_len, flags)

    def chaining_value(self):
        return _compress(*self.args)[:8]

    def root_bytes(self, n):
        cv, block, _, block_len, flags = self.args
        out = b""
        counter = 0
        while len(out) < n:
            out += struct.pack("<16I", *_compress(cv, block, counter, block_len, flags | _ROOT))
            counter += 1
        return out[:n]


def _chunk_output(key, chunk, counter, flags):
    """The output of one chunk (up to 1024 bytes) before its final compression."""
    cv = list(key)
    blocks = [chunk[i:i + _BLOCK] for i in range(0, len(chunk), _BLOCK)] or [b""]
    for i, b in enumerate(blocks):
        f = flags | (_CHUNK_START if i == 0 else 0)
        if i == len(blocks) - 1:
            return _Output(cv, b.ljust(_BLOCK, b"\0"), counter, len(b), f | _CHUNK_END)
        cv = _compress(cv, b, counter, _BLOCK, f)[:8]


def _parent_output(left, right, key, flags):
    return _Output(list(key), struct.pack("<16I", *(left + right)), 0, _BLOCK, flags | _PARENT)


def _blake3(data, key, flags, length):
    data = bytes(data)
    chunks = [data[i:i + _CHUNK] for i in range(0, len(data), _CHUNK)] or [b""]
    stack = []
    for counter, chunk in enumerate(chunks[:-1]):
        cv = _chunk_output(key, chunk, counter, flags).chaining_value()
        total = counter + 1
        # Merge completed subtrees: one merge per trailing zero bit of the chunk count.
        while total & 1 == 0:
            cv = _parent_output(stack.pop(), cv, key, flags).chaining_value()
            total >>= 1
        stack.append(cv)
    out = _chunk_output(key, chunks[-1], len(chunks) - 1, flags)
    while stack:
        out = _parent_output(stack.pop(), out.chaining_value(), key, flags)
    return out.root_bytes(length)


def blake3_hash(data, length=32):
    return _blake3(data, _IV, 0, length)


def blake3_keyed_hash(key, data, length=32):
    return _blake3(data, struct.unpack("<8I", key), _KEYED_HASH, length)


def blake3_derive_key(context, material, length=32):
    ctx_key = _blake3(context.encode(), _IV, _DERIVE_CONTEXT, 32)
    return _blake3(material, struct.unpack("<8I", ctx_key), _DERIVE_MATERIAL, length)


def session_subkey(psk, salt):
    return blake3_derive_key(SUBKEY_CONTEXT, bytes(psk) + bytes(salt), len(psk))


# ---------------------------------------------------------------- XChaCha20-Poly1305


def _qr(s, a, b, c, d):
    s[a] = (s[a] + s[b]) & _M32
    v = s[d] ^ s[a]
    s[d] = ((v << 16) & _M32) | (v >> 16)
    s[c] = (s[c] + s[d]) & _M32
    v = s[b] ^ s[c]
    s[b] = ((v << 12) & _M32) | (v >> 20)
    s[a] = (s[a] + s[b]) & _M32
    v = s[d] ^ s[a]
    s[d] = ((v << 8) & _M32) | (v >> 24)
    s[c] = (s[c] + s[d]) & _M32
    v = s[b] ^ s[c]
    s[b] = ((v << 7) & _M32) | (v >> 25)


def hchacha20(key, nonce16):
    s = [0x61707865, 0x3320646E, 0x79622D32, 0x6B206574]
    s += list(struct.unpack("<8I", key)) + list(struct.unpack("<4I", nonce16))
    for _ in range(10):
        _qr(s, 0, 4, 8, 12)
        _qr(s, 1, 5, 9, 13)
        _qr(s, 2, 6, 10, 14)
        _qr(s, 3, 7, 11, 15)
        _qr(s, 0, 5, 10, 15)
        _qr(s, 1, 6, 11, 12)
        _qr(s, 2, 7, 8, 13)
        _qr(s, 3, 4, 9, 14)
    return struct.pack("<8I", *(s[0:4] + s[12:16]))


def xchacha_seal(key, nonce24, data, aad=None):
    sub = hchacha20(key, nonce24[:16])
    return ChaCha20Poly1305(sub).encrypt(b"\0" * 4 + nonce24[16:], data, aad)


def xchacha_open(key, nonce24, sealed, aad=None):
    """The data, or cryptography's InvalidTag."""
    sub = hchacha20(key, nonce24[:16])
    return ChaCha20Poly1305(sub).decrypt(b"\0" * 4 + nonce24[16:], sealed, aad)


# ---------------------------------------------------------------- SOCKS addresses


def encode_address(host, port):
    try:
        ip = ipaddress.ip_address(host)
        return (b"\x01" if ip.version == 4 else b"\x04") + ip.packed + struct.pack(">H", port)
    except ValueError:
        name = host.encode("idna")
        if not 0 < len(name) < 256:
            raise ValueError("bad domain length")
        return b"\x03" + bytes([len(name)]) + name + struct.pack(">H", port)


def decode_address(data, pos):
    """(host, port, next position); ValueError if short or of an unknown type."""
    if pos >= len(data):
        raise ValueError("short address")
    atyp = data[pos]
    pos += 1
    if atyp == 1:
        n = 4
    elif atyp == 4:
        n = 16
    elif atyp == 3:
        if pos >= len(data):
            raise ValueError("short address")
        n = data[pos]
        pos += 1
    else:
        raise ValueError("unknown address type %d" % atyp)
    if len(data) < pos + n + 2:
        raise ValueError("short address")
    raw = bytes(data[pos:pos + n])
    if atyp == 1:
        host = socket.inet_ntop(socket.AF_INET, raw)
    elif atyp == 4:
        host = socket.inet_ntop(socket.AF_INET6, raw)
    else:
        host = raw.decode("ascii", "replace")
    port = struct.unpack(">H", data[pos + n:pos + n + 2])[0]
    return host, port, pos + n + 2


# ---------------------------------------------------------------- TCP


class Refused(Exception):
    pass


class SaltStore:
    """Every request salt of the last 60 s, exactly (no false positives)."""

    def __init__(self, seconds=SALT_STORE_SECONDS, now=time.monotonic):
        self.seconds, self.now = seconds, now
        self.seen = {}
        self.order = collections.deque()

    def add(self, salt):
        """False when the salt was seen within the period."""
        t = self.now()
        while self.order and t - self.order[0][0] >= self.seconds:
            _, old = self.order.popleft()
            del self.seen[old]
        if salt in self.seen:
            return False
        self.seen[salt] = t
        self.order.append((t, salt))
        return True


def nonce(counter):
    return counter.to_bytes(12, "little")


class Sealer:
    def __init__(self, chacha, key):
        self.aead = fast_aead.Aead(chacha, key)
        self.n = 0

    def seal(self, data):
        out = self.aead.encrypt(nonce(self.n), data, None)
        self.n += 1
        return out

    def open(self, data):
        try:
            out = self.aead.decrypt(nonce(self.n), data, None)
        except fast_aead.InvalidTag:
            raise Refused("chunk %d does not authenticate" % self.n)
        self.n += 1
        return out


class Server:
    def __init__(self, method, psk, fault=None, server_session_packets=0):
        if method not in METHODS:
            raise ValueError("unknown method %s" % method)
        self.key_len, self.chacha = METHODS[method]
        if len(psk) != self.key_len:
            raise ValueError("%s needs a %d-byte key" % (method, self.key_len))
        self.psk = psk
        self.fault = fault
        self.server_session_packets = server_session_packets
        self.salts = SaltStore()
        self.udp = None

    # -- helpers shared by TCP and UDP
    def response_type(self):
        return 0 if self.fault == "type" else 1

    def response_time(self):
        return int(time.time()) - (STALE_SECONDS if self.fault == "timestamp" else 0)

    @staticmethod
    def check_time(ts):
        if abs(int(time.time()) - ts) > TIME_WINDOW:
            raise Refused("timestamp %d is more than %d s off" % (ts, TIME_WINDOW))

    # -- TCP
    async def handle(self, reader, writer):
        peer = writer.get_extra_info("peername")
        try:
            try:
                opened, target, first, first_read = await self.accept(reader)
            except (Refused, ValueError) as e:
                log("refused %s: %s" % (peer, e))
                await self.drain_refused(reader, writer)
                return
            try:
                tr, tw = await asyncio.open_connection(target[0], target[1])
            except OSError as e:
                log("cannot reach %s:%d: %s" % (target[0], target[1], e))
                return
            log("tcp %s -> %s:%d (first read: %s)" % (peer, target[0], target[1], first_read))
            await self.relay(reader, writer, tr, tw, opened, first)
        except (ConnectionError, asyncio.IncompleteReadError, OSError):
            pass
        finally:
            try:
                writer.close()
            except Exception:
                pass

    async def accept(self, reader):
        """Reads and checks the request header: (request opener, (host, port), initial payload,
        what the first read held). Salt and fixed header come from a single read."""
        data = await reader.read(READ_SIZE)
        need = self.key_len + 11 + TAG
        if len(data) < need:
            raise Refused("first read holds %d bytes, less than salt and fixed header" % len(data))
        salt = bytes(data[:self.key_len])
        opener = Sealer(self.chacha, session_subkey(self.psk, salt))
        opener.request_salt = salt
        fixed = opener.open(data[self.key_len:need])
        typ, ts, length = struct.unpack(">BQH", fixed)
        if typ != 0:
            raise Refused("header type %d" % typ)
        self.check_time(ts)
        if not self.salts.add(salt):
            raise Refused("repeated salt")
        rest = data[need:]
        whole = len(rest) >= length + TAG
        while len(rest) < length + TAG:
            more = await reader.read(READ_SIZE)
            if not more:
                raise Refused("the stream ended inside the variable header")
            rest += more
        var = opener.open(rest[:length + TAG])
        host, port, pos = decode_address(var, 0)
        if len(var) < pos + 2:
            raise Refused("no padding length")
        plen = struct.unpack(">H", var[pos:pos + 2])[0]
        pos += 2
        if plen > MAX_PADDING:
            raise Refused("padding of %d bytes" % plen)
        if len(var) < pos + plen:
            raise Refused("padding beyond the header chunk")
        payload = var[pos + plen:]
        if not payload and plen == 0:
            raise Refused("neither payload nor padding")
        first_read = "split"
        if whole:
            first_read = "salt and both header chunks with %d payload bytes" % len(payload)
        return (opener, bytes(rest[length + TAG:])), (host, port), bytes(payload), first_read

    @staticmethod
    async def drain_refused(reader, writer):
        """FIN at once, then read until the client gives up: the same answer whatever was sent."""
        try:
            writer.write_eof()
            while await reader.read(READ_SIZE):
                pass
        except (ConnectionError, OSError):
            pass

    async def relay(self, reader, writer, tr, tw, opened, first):
        opener, leftover = opened
        if first:
            tw.write(first)

        async def up():
            buf = bytearray(leftover)

            async def need(n):
                while len(buf) < n:
                    more = await reader.read(READ_SIZE)
                    if not more:
                        raise asyncio.IncompleteReadError(bytes(buf), n)
                    buf.extend(more)
                out = bytes(buf[:n])
                del buf[:n]
                return out

            try:
                while True:
                    n = struct.unpack(">H", opener.open(await need(2 + TAG)))[0]
                    tw.write(opener.open(await need(n + TAG)))
                    await tw.drain()
            except asyncio.IncompleteReadError as e:
                if e.partial:
                    log("the client stream ended inside a chunk")
            except Refused as e:
                log("client stream: %s" % e)
            finally:
                try:
                    tw.write_eof()
                except (OSError, RuntimeError):
                    pass

        async def down():
            salt = os.urandom(self.key_len)
            sealer = Sealer(self.chacha, session_subkey(self.psk, salt))
            req_salt = self.request_salt_for_response(opener)
            data = await tr.read(READ_SIZE)
            if not data:
                # A response header always carries payload: with none, the stream just ends.
                writer.write_eof()
                return
            head = struct.pack(">BQ", self.response_type(), self.response_time()) + req_salt
            writer.write(salt + sealer.seal(head + struct.pack(">H", len(data))) +
                         sealer.seal(data))
            await writer.drain()
            while True:
                data = await tr.read(READ_SIZE)
                if not data:
                    break
                writer.write(sealer.seal(struct.pack(">H", len(data))) + sealer.seal(data))
                await writer.drain()
            writer.write_eof()

        tasks = [asyncio.ensure_future(up()), asyncio.ensure_future(down())]
        try:
            await asyncio.gather(*tasks)
        except (ConnectionError, OSError):
            pass
        finally:
            for t in tasks:
                t.cancel()
            tw.close()

    def request_salt_for_response(self, opener):
        salt = opener.request_salt
        if self.fault == "request-salt":
            salt = bytes([salt[0] ^ 0xFF]) + salt[1:]
        return salt


# ---------------------------------------------------------------- UDP


class ReplayWindow:
    """A sliding window over packet IDs: the newest ID seen and a bitmap of the ones below it."""

    def __init__(self, size=REPLAY_WINDOW):
        self.size = size
        self.top = -1
        self.bits = 0

    def check(self, pid):
        if pid > self.top:
            return True
        off = self.top - pid
        return off < self.size and not (self.bits >> off) & 1

    def accept(self, pid):
        if pid > self.top:
            shift = pid - self.top
            self.bits = ((self.bits << shift) | 1) & ((1 << self.size) - 1)
            self.top = pid
        else:
            self.bits |= 1 << (self.top - pid)


class UdpSession:
    def __init__(self, server, client_sid, addr):
        self.server = server
        self.client_sid = client_sid
        self.sealer = None
        self.new_server_session()
        self.addr = addr
        self.window = ReplayWindow()
        self.seen = time.monotonic()
        self.transport = None
        # Packets that arrive while the socket towards targets is being opened.
        self.queue = []
        self.targets = set()
        self.opener = None
        if not server.chacha:
            self.opener = fast_aead.Aead(False, session_subkey(server.psk, client_sid))

    def new_server_session(self):
        self.sid = os.urandom(8)
        while self.sid == self.client_sid:
            self.sid = os.urandom(8)
        self.pid = 0
        if not self.server.chacha:
            self.sealer = fast_aead.Aead(False, session_subkey(self.server.psk, self.sid))

    async def open(self):
        loop = asyncio.get_running_loop()
        session = self

        class Outbound(asyncio.DatagramProtocol):
            def datagram_received(self, data, addr):
                session.from_target(data, addr)

        self.transport, _ = await loop.create_datagram_endpoint(
            Outbound, local_addr=("::", 0), family=socket.AF_INET6)

    def send_to_target(self, host, port, payload):
        if (host, port) not in self.targets:
            self.targets.add((host, port))
            log("udp session %s -> %s:%d" % (self.client_sid.hex(), host, port))
        try:
            ip = ipaddress.ip_address(host)
            if ip.version == 4:
                host = "::ffff:" + host
        except ValueError:
            try:
                host = socket.getaddrinfo(host, port, socket.AF_INET6, socket.SOCK_DGRAM,
                                          flags=socket.AI_V4MAPPED)[0][4][0]
            except OSError as e:
                log("udp cannot resolve %s: %s" % (host, e))
                return
        self.transport.sendto(payload, (host, port))

    def from_target(self, data, addr):
        host = addr[0]
        if host.startswith("::ffff:"):
            host = host[7:]
        srv = self.server
        if srv.server_session_packets and self.pid >= srv.server_session_packets:
            self.new_server_session()
            log("udp session %s has a new server session" % self.client_sid.hex())
        body = (struct.pack(">BQ", srv.response_type(), srv.response_time()) + self.client_sid +
                struct.pack(">H", 0) + encode_address(host, addr[1]) + data)
        header = self.sid + struct.pack(">Q", self.pid)
        self.pid += 1
        if srv.chacha:
            n = os.urandom(24)
            packet = n + xchacha_seal(srv.psk, n, header + body)
        else:
            packet = srv.block.encryptor().update(header) + self.sealer.encrypt(header[4:], body,
                                                                                None)
        srv.udp.sendto(packet, self.addr)

    def close(self):
        if self.transport:
            self.transport.close()


class UdpServer(asyncio.DatagramProtocol):
    def __init__(self, server):
        self.server = server
        self.sessions = {}
        self.transport = None
        self.pending = set()

    def connection_made(self, transport):
        self.transport = transport

    def sendto(self, data, addr):
        self.transport.sendto(data, addr)

    def expire(self):
        now = time.monotonic()
        for sid, s in list(self.sessions.items()):
            if now - s.seen > UDP_SESSION_SECONDS:
                s.close()
                del self.sessions[sid]

    def datagram_received(self, data, addr):
        try:
            self.receive(data, addr)
        except (Refused, ValueError) as e:
            log("udp refused from %s: %s" % (addr, e))
        except Exception as e:
            log("udp packet from %s failed: %r" % (addr, e))

    def receive(self, data, addr):
        srv = self.server
        if srv.chacha:
            if len(data) < 24 + 16 + TAG:
                raise Refused("short packet")
            try:
                body = xchacha_open(srv.psk, data[:24], data[24:])
            except Exception:
                raise Refused("packet does not authenticate")
            sid, pid = body[:8], struct.unpack(">Q", body[8:16])[0]
            body = body[16:]
            session = self.sessions.get(sid)
        else:
            if len(data) < 16 + TAG:
                raise Refused("short packet")
            header = srv.block.decryptor().update(data[:16])
            sid, pid = header[:8], struct.unpack(">Q", header[8:16])[0]
            session = self.sessions.get(sid)
            opener = session.opener if session else fast_aead.Aead(
                False, session_subkey(srv.psk, sid))
            try:
                body = opener.decrypt(header[4:], data[16:], None)
            except fast_aead.InvalidTag:
                raise Refused("packet does not authenticate")
        if session and not session.window.check(pid):
            raise Refused("packet %d replayed or outside the window" % pid)
        if len(body) < 11:
            raise Refused("short header")
        typ, ts, plen = struct.unpack(">BQH", body[:11])
        if typ != 0:
            raise Refused("header type %d" % typ)
        Server.check_time(ts)
        if plen > MAX_PADDING or len(body) < 11 + plen:
            raise Refused("bad padding length %d" % plen)
        host, port, pos = decode_address(body, 11 + plen)
        payload = body[pos:]
        self.expire()
        if session is None:
            session = UdpSession(srv, sid, addr)
            self.sessions[sid] = session
            log("udp session %s from %s" % (sid.hex(), addr))
            session.window.accept(pid)
            session.queue.append((host, port, payload))
            task = asyncio.ensure_future(self.start(session))
            self.pending.add(task)
            task.add_done_callback(self.pending.discard)
            return
        session.window.accept(pid)
        session.addr = addr
        session.seen = time.monotonic()
        if session.transport is None:
            session.queue.append((host, port, payload))
        else:
            session.send_to_target(host, port, payload)

    async def start(self, session):
        await session.open()
        for h, p, d in session.queue:
            session.send_to_target(h, p, d)
        session.queue = []


async def serve(server, host, port, ready=None):
    loop = asyncio.get_running_loop()
    if server.chacha:
        server.block = None
    else:
        server.block = Cipher(algorithms.AES(server.psk), modes.ECB())
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    # TCP and UDP share one port number; with port 0 try a few until both are free.
    for _ in range(50):
        srv = await asyncio.start_server(server.handle, host, port, family=family)
        bound = srv.sockets[0].getsockname()[1]
        try:
            udp = UdpServer(server)
            await loop.create_datagram_endpoint(lambda: udp, local_addr=(host, bound),
                                                family=family)
            break
        except OSError:
            srv.close()
            if port:
                raise
    else:
        raise OSError("no port free for both TCP and UDP")
    server.udp = udp
    if ready:
        ready(bound)
    async with srv:
        await srv.serve_forever()


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--listen", default="127.0.0.1:0", help="HOST:PORT (port 0: any free port)")
    ap.add_argument("--method", required=True, choices=sorted(METHODS))
    ap.add_argument("--psk", required=True, help="the pre-shared key in Base64")
    ap.add_argument("--fault", choices=["request-salt", "type", "timestamp"],
                    help="spoil every response this way (to test a client's refusals)")
    ap.add_argument("--udp-server-session-packets", type=int, default=0, metavar="N",
                    help="a new server session ID after every N answers of a UDP session")
    args = ap.parse_args(argv)
    try:
        psk = base64.b64decode(args.psk, validate=True)
        server = Server(args.method, psk, args.fault, args.udp_server_session_packets)
    except ValueError as e:
        ap.error(str(e))
    host, port = args.listen.rsplit(":", 1)

    def ready(bound):
        print("listening %d" % bound, flush=True)

    try:
        asyncio.run(serve(server, host.strip("[]"), int(port), ready))
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
