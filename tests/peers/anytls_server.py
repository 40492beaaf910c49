#!/usr/bin/env python3
"""An AnyTLS server for tests only (asyncio, Python's ssl module on memory buffers).

It reads the authentication (SHA-256 of the password, a 2-byte padding length and the padding)
inside TLS, then the session's frames: it answers the client's settings with the server settings
"v=2" (unless it runs as a version 1 server), pushes its padding scheme when the client's
padding-md5 differs from the scheme's, opens each stream to the SOCKS address in its first bytes
(answering SYNACK once the target is connected, or with the error text when it is not), relays,
and sends FIN when the target ends; the client's FIN closes the stream and its target connection
without an answer. A stream to "sp.v2.udp-over-tcp.arpa" carries UDP over TCP
(version 2) in connect or packet mode. Heart requests are answered.

    anytls_server.py --listen 127.0.0.1:0 --cert server.pem --key server.key --password PASS
                     [--version 1] [--padding-scheme FILE] [--heart-request] [--waste]

--padding-scheme gives the scheme to push (default: the initial scheme); the file's text is pushed
as it stands (without trailing line feeds), so a scheme that does not parse can be pushed too.
--heart-request sends a heart request after the server settings. --waste puts a waste frame in
front of every data frame to the client.

Once listening it prints "listening PORT" on standard output. Events are reported on standard
error, one line each starting with "anytls_server: session N": "handshake", "auth padding0=P
record0=R" (the first TLS record's plaintext size), "settings ..." (what the client sent, whether
the scheme was pushed and whether padding0 lies in the range of the scheme the client says it
uses), "stream S -> HOST:PORT", "stream S udp connect|packet HOST:PORT", "stream S closed ...",
"heart response", "refused: ..." and finally "ended {...}" with the session's record (the first
TLS record sizes among it).
"""

import argparse
import asyncio
import hashlib
import ipaddress
import socket
import ssl
import struct
import sys

import memory_tls
from memory_tls import MemoryTls, make_ssl_context, serve, small_socket_reads  # noqa: F401

MAX_DATA = 0xFFFF
# How many of a session's first TLS record sizes are kept for the report.
RECORDS_KEPT = 32
# Frames of data the session loop may queue for one stream before it waits for that stream.
STREAM_QUEUE = 64

CMD_WASTE, CMD_SYN, CMD_PSH, CMD_FIN, CMD_SETTINGS, CMD_ALERT, CMD_UPDATE_PADDING = range(7)
CMD_SYNACK, CMD_HEART_REQUEST, CMD_HEART_RESPONSE, CMD_SERVER_SETTINGS = range(7, 11)
V2_COMMANDS = (CMD_SYNACK, CMD_HEART_REQUEST, CMD_HEART_RESPONSE, CMD_SERVER_SETTINGS)
# Commands a client sends with data; the other client commands carry none.
CLIENT_DATA_COMMANDS = (CMD_WASTE, CMD_PSH, CMD_SETTINGS)

UOT_DOMAIN = "sp.v2.udp-over-tcp.arpa"

DEFAULT_SCHEME = "\n".join([
    "stop=8",
    "0=30-30",
    "1=100-400",
    "2=400-500,c,500-1000,c,500-1000,c,500-1000,c,500-1000",
    "3=9-9,500-1000",
    "4=500-1000",
    "5=500-1000",
    "6=500-1000",
    "7=500-1000",
])


class Refused(Exception):
    pass


class Short(ValueError):
    """More bytes are needed."""


# ---------------------------------------------------------------- codecs


def frame(cmd, sid, data=b""):
    if len(data) > MAX_DATA:
        raise ValueError("frame data of %d bytes" % len(data))
    return struct.pack(">BIH", cmd, sid, len(data)) + data


def data_frames(sid, data, waste=False):
    """PSH frames of at most 0xFFFF bytes each, a waste frame in front of each when asked."""
    out = bytearray()
    for i in range(0, len(data), MAX_DATA):
        if waste:
            out += frame(CMD_WASTE, 0, bytes(1 + i % 97))
        out += frame(CMD_PSH, sid, data[i:i + MAX_DATA])
    return bytes(out)


def parse_settings(data):
    """key=value lines joined by line feeds; Refused when the text is not UTF-8."""
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        raise Refused("settings are not UTF-8")
    out = {}
    for line in text.split("\n"):
        if not line:
            continue
        key, sep, value = line.partition("=")
        if not sep:
            raise Refused("settings line without '=': %r" % line)
        out[key] = value
    return out


def encode_settings(pairs):
    return "\n".join("%s=%s" % kv for kv in pairs).encode()


def scheme_md5(text):
    return hashlib.md5(text.encode()).hexdigest()


def parse_scheme(text):
    """(stop, {packet: [(low, high) or "c", ...]}); ValueError when the text does not parse."""
    stop, lines = None, {}
    for line in text.split("\n"):
        if not line:
            continue
        key, sep, value = line.partition("=")
        if not sep:
            raise ValueError("line without '=': %r" % line)
        if key == "stop":
            stop = int(value)
            continue
        items = []
        for item in value.split(","):
            if item == "c":
                items.append("c")
                continue
            low, dash, high = item.partition("-")
            if not dash:
                raise ValueError("size without a range: %r" % item)
            low, high = int(low), int(high)
            if low < 0 or high < low or high > MAX_DATA:
                raise ValueError("bad range %r" % item)
            items.append((low, high))
        lines[int(key)] = items
    if stop is None:
        raise ValueError("no stop line")
    return stop, lines


def padding0_range(text):
    """The range of packet 0's padding under the scheme, or None when the scheme gives none."""
    try:
        stop, lines = parse_scheme(text)
    except ValueError:
        return None
    if stop <= 0:
        return (0, 0)
    for item in lines.get(0, []):
        if item != "c":
            return item
    return (0, 0)


def encode_socks_address(address, port):
    """Type 1 IPv4, 3 domain, 4 IPv6; the address, then the port."""
    try:
        ip = ipaddress.ip_address(address)
        head = (b"\x01" if ip.version == 4 else b"\x04") + ip.packed
    except ValueError:
        name = address.encode("idna")
        head = b"\x03" + bytes([len(name)]) + name
    return head + struct.pack(">H", port)


def decode_socks_address(data):
    """(address, port, length used); Short when incomplete, ValueError when malformed."""
    return _decode_address(data, {1: 4, 4: 16}, 3)


def encode_uot_address(address, port):
    """Type 0 IPv4, 1 IPv6, 2 domain; the address, then the port."""
    try:
        ip = ipaddress.ip_address(address)
        head = (b"\x00" if ip.version == 4 else b"\x01") + ip.packed
    except ValueError:
        name = address.encode("idna")
        head = b"\x02" + bytes([len(name)]) + name
    return head + struct.pack(">H", port)


def decode_uot_address(data):
    return _decode_address(data, {0: 4, 1: 16}, 2)


def _decode_address(data, fixed, domain_type):
    if not data:
        raise Short()
    atype = data[0]
    if atype in fixed:
        n = fixed[atype]
        if len(data) < 1 + n + 2:
            raise Short()
        raw = bytes(data[1:1 + n])
        address = socket.inet_ntop(socket.AF_INET if n == 4 else socket.AF_INET6, raw)
        pos = 1 + n
    elif atype == domain_type:
        if len(data) < 2:
            raise Short()
        n = data[1]
        if len(data) < 2 + n + 2:
            raise Short()
        address = bytes(data[2:2 + n]).decode("ascii", "replace")
        if not address:
            raise ValueError("empty domain")
        pos = 2 + n
    else:
        raise ValueError("unknown address type %d" % atype)
    return address, struct.unpack(">H", data[pos:pos + 2])[0], pos + 2


# ---------------------------------------------------------------- TLS on memory buffers


class Tls(MemoryTls):
    """Server TLS whose reads note the sizes of the client's first records, so the sizes of its
    writes can be recorded."""

    def __init__(self, ctx, reader, writer):
        super().__init__(ctx, reader, writer)
        self.sizes = []

    async def read(self):
        data = await super().read()
        if data and len(self.sizes) < RECORDS_KEPT:
            self.sizes.append(len(data))
        return data


class ChunkReader(memory_tls.ChunkReader):
    async def read_with(self, decode):
        """Reads until `decode` (raising Short while incomplete) succeeds."""
        while True:
            try:
                *value, used = decode(self.buf)
                del self.buf[:used]
                return value
            except Short:
                chunk = await self.source()
                if not chunk:
                    raise asyncio.IncompleteReadError(bytes(self.buf), None)
                self.buf += chunk


# ---------------------------------------------------------------- the server


class Server:
    def __init__(self, password, ssl_ctx, version=2, scheme=DEFAULT_SCHEME, heart_request=False,
                 waste=False, connect=None, log=None):
        self.secret = hashlib.sha256(password.encode()).digest()
        self.ssl_ctx = ssl_ctx
        self.version = version
        self.scheme = scheme
        self.scheme_md5 = scheme_md5(scheme)
        self.heart_request = heart_request
        self.waste = waste
        self.connect = connect or self._connect
        self.log = log or (lambda msg: print(msg, file=sys.stderr, flush=True))
        self.handshakes = 0
        self.sessions = 0
        self.records = []  # one dict per finished session

    @staticmethod
    async def _connect(address, port):
        return await asyncio.open_connection(address, port)

    async def handle(self, reader, writer):
        self.sessions += 1
        session = Session(self, self.sessions, reader, writer)
        try:
            await session.run()
        except Refused as e:
            session.rec["error"] = "refused: %s" % e
            session.log("refused: %s" % e)
        except (asyncio.IncompleteReadError, ConnectionError, OSError, ssl.SSLError) as e:
            session.rec["error"] = "ended: %r" % e
        except Exception as e:  # a fault of this test peer: report, keep serving
            session.rec["error"] = "error: %r" % e
        finally:
            await session.close()
            self.records.append(session.rec)
            session.log("ended %s" % session.rec)


class Session:
    def __init__(self, server, number, reader, writer):
        self.server = server
        self.number = number
        self.reader, self.writer = reader, writer
        self.tls = None
        self.v2 = False
        self.settings = None
        self.streams = {}  # id -> queue of client data (None: the client's FIN)
        self.tasks = set()
        self.last_id = None  # stream IDs increase; the first is the client's choice
        self.rec = {"session": number, "tls": None, "padding0": None, "records": [],
                    "settings": None, "pushed": False, "v2": False, "padding0_ok": None,
                    "streams": 0, "waste_frames": 0, "heart_responses": 0, "error": None}

    def log(self, msg):
        self.server.log("anytls_server: session %d %s" % (self.number, msg))

    async def send(self, data):
        await self.tls.write(data)

    async def run(self):
        self.tls = Tls(self.server.ssl_ctx, self.reader, self.writer)
        await self.tls.handshake()
        self.server.handshakes += 1
        self.rec["tls"] = self.tls.obj.version()
        self.log("handshake")
        cr = ChunkReader(self.tls.read)
        head = await cr.readexactly(34)
        if head[:32] != self.server.secret:
            raise Refused("wrong password")
        n = struct.unpack(">H", head[32:])[0]
        await cr.readexactly(n)
        self.rec["padding0"] = n
        self.log("auth padding0=%d record0=%d" % (n, self.tls.sizes[0]))
        while True:
            try:
                head = await cr.readexactly(7)
            except asyncio.IncompleteReadError as e:
                if e.partial:
                    raise Refused("the stream ended inside a frame header")
                return
            cmd, sid, ln = struct.unpack(">BIH", head)
            data = await cr.readexactly(ln) if ln else b""
            await self.on_frame(cmd, sid, data)

    async def alert(self, text):
        await self.send(frame(CMD_ALERT, 0, text.encode()))
        raise Refused(text)

    async def on_frame(self, cmd, sid, data):
        if data and cmd not in CLIENT_DATA_COMMANDS:
            await self.alert("command %d carries %d bytes of data" % (cmd, len(data)))
        if cmd == CMD_WASTE:
            self.rec["waste_frames"] += 1
        elif cmd == CMD_SETTINGS:
            await self.on_settings(data)
        elif cmd == CMD_SYN:
            if self.settings is None:
                await self.alert("stream %d opened before the settings" % sid)
            if self.last_id is not None and sid <= self.last_id:
                await self.alert("stream id %d after %d" % (sid, self.last_id))
            self.last_id = sid
            self.rec["streams"] += 1
            q = asyncio.Queue(STREAM_QUEUE)
            self.streams[sid] = q
            task = asyncio.ensure_future(self.run_stream(sid, q))
            self.tasks.add(task)
            task.add_done_callback(self.tasks.discard)
        elif cmd == CMD_PSH:
            q = self.streams.get(sid)
            if q is not None:
                await q.put(data)
            elif self.last_id is None or sid > self.last_id:
                await self.alert("data for stream %d, which was never opened" % sid)
        elif cmd == CMD_FIN:
            q = self.streams.pop(sid, None)
            if q is not None:
                await q.put(None)
        elif cmd in (CMD_HEART_REQUEST, CMD_HEART_RESPONSE):
            if not self.v2:
                await self.alert("command %d in a version 1 session" % cmd)
            if cmd == CMD_HEART_REQUEST:
                await self.send(frame(CMD_HEART_RESPONSE, sid))
            else:
                self.rec["heart_responses"] += 1
                self.log("heart response")
        else:
            await self.alert("command %d is not a client's" % cmd)

    async def on_settings(self, data):
        if self.settings is not None:
            await self.alert("settings sent twice")
        self.settings = parse_settings(data)
        self.rec["settings"] = self.settings
        srv = self.server
        try:
            version = int(self.settings.get("v", "1"))
        except ValueError:
            await self.alert("bad version %r" % self.settings.get("v"))
        md5 = self.settings.get("padding-md5", "")
        out = b""
        if md5 != srv.scheme_md5:
            out += frame(CMD_UPDATE_PADDING, 0, srv.scheme.encode())
            self.rec["pushed"] = True
        if version >= 2 and srv.version >= 2:
            self.v2 = True
            out += frame(CMD_SERVER_SETTINGS, 0, encode_settings([("v", "2")]))
            if srv.heart_request:
                out += frame(CMD_HEART_REQUEST, 0)
        self.rec["v2"] = self.v2
        # Packet 0 follows the scheme the client says it holds, when that is one the server
        # knows.
        known = {srv.scheme_md5: srv.scheme, scheme_md5(DEFAULT_SCHEME): DEFAULT_SCHEME}
        rng = padding0_range(known[md5]) if md5 in known else None
        if rng is not None:
            self.rec["padding0_ok"] = rng[0] <= self.rec["padding0"] <= rng[1]
        self.log("settings %s pushed=%s v2=%s padding0_ok=%s" % (
            self.settings, self.rec["pushed"], self.v2, self.rec["padding0_ok"]))
        if out:
            await self.send(out)

    async def psh(self, sid, data):
        await self.send(data_frames(sid, data, self.server.waste))

    async def run_stream(self, sid, q):
        state = {"fin": False}

        async def source():
            if state["fin"]:
                return b""
            data = await q.get()
            if data is None:
                state["fin"] = True
                return b""
            return data

        cr = ChunkReader(source)
        up = down = 0
        what = "?"
        try:
            try:
                address, port = await cr.read_with(decode_socks_address)
            except ValueError as e:
                await self.stream_failed(sid, "bad target: %s" % e)
                return
            if address == UOT_DOMAIN:
                what = "udp"
                up, down = await self.run_uot(sid, cr)
                return
            what = "%s:%d" % (address, port)
            self.log("stream %d -> %s" % (sid, what))
            try:
                t_reader, t_writer = await self.server.connect(address, port)
            except OSError as e:
                await self.stream_failed(sid, "dial %s: %s" % (what, e))
                return
            if self.v2:
                await self.send(frame(CMD_SYNACK, sid))
            counts = [0, 0]

            async def upward():
                rest = bytes(cr.buf)
                cr.buf.clear()
                if rest:
                    t_writer.write(rest)
                    counts[0] += len(rest)
                while True:
                    data = await source()
                    if not data:
                        return
                    counts[0] += len(data)
                    t_writer.write(data)
                    await t_writer.drain()

            async def downward():
                while True:
                    data = await t_reader.read(MAX_DATA)
                    if not data:
                        return
                    counts[1] += len(data)
                    await self.psh(sid, data)

            # FIN closes the whole stream: the client's ends the relay at once, and the target's
            # end is passed on as FIN.
            tasks = [asyncio.ensure_future(upward()), asyncio.ensure_future(downward())]
            try:
                await asyncio.wait(tasks, return_when=asyncio.FIRST_COMPLETED)
            finally:
                for t in tasks:
                    t.cancel()
                t_writer.close()
                up, down = counts
            for t in tasks:
                if t.done() and not t.cancelled() and t.exception():
                    self.log("stream %d relay: %r" % (sid, t.exception()))
            if not state["fin"]:
                await self.send(frame(CMD_FIN, sid))
        except (asyncio.IncompleteReadError, ConnectionError, OSError, ValueError) as e:
            self.log("stream %d failed: %r" % (sid, e))
        finally:
            self.streams.pop(sid, None)
            self.log("stream %d closed %s up=%d down=%d" % (sid, what, up, down))

    async def stream_failed(self, sid, text):
        self.log("stream %d failed: %s" % (sid, text))
        if self.v2:
            await self.send(frame(CMD_SYNACK, sid, text.encode()[:MAX_DATA]))
        else:
            await self.send(frame(CMD_FIN, sid))

    async def run_uot(self, sid, cr):
        """UDP over TCP: the request header, then datagrams until the client's FIN."""
        # Nothing to connect for the stream itself; the client may hold the header back until
        # its first datagram, so the answer cannot wait for it.
        if self.v2:
            await self.send(frame(CMD_SYNACK, sid))
        loop = asyncio.get_running_loop()
        try:
            is_connect = (await cr.readexactly(1))[0] != 0
            address, port = await cr.read_with(decode_uot_address)
        except asyncio.IncompleteReadError:
            return 0, 0
        mode = "connect" if is_connect else "packet"
        self.log("stream %d udp %s %s:%d" % (sid, mode, address, port))
        info = await loop.getaddrinfo(address, port, type=socket.SOCK_DGRAM)
        family, _, _, _, dest = info[0]
        sock = socket.socket(family, socket.SOCK_DGRAM)
        sock.setblocking(False)
        counts = [0, 0]

        async def upward():
            while True:
                try:
                    if is_connect:
                        target = dest
                    else:
                        t_addr, t_port = await cr.read_with(decode_uot_address)
                        target = (await loop.getaddrinfo(t_addr, t_port, family=family,
                                                         type=socket.SOCK_DGRAM))[0][4]
                    n = struct.unpack(">H", await cr.readexactly(2))[0]
                    payload = await cr.readexactly(n)
                except asyncio.IncompleteReadError:
                    return
                counts[0] += 1
                if payload:
                    await loop.sock_sendto(sock, payload, target)

        async def downward():
            while True:
                payload, source = await loop.sock_recvfrom(sock, 65535)
                counts[1] += 1
                head = b"" if is_connect else encode_uot_address(source[0], source[1])
                await self.psh(sid, head + struct.pack(">H", len(payload)) + payload)

        down_task = asyncio.ensure_future(downward())
        try:
            await upward()
        finally:
            down_task.cancel()
            sock.close()
        return tuple(counts)

    async def close(self):
        for task in list(self.tasks):
            task.cancel()
        if self.tasks:
            await asyncio.gather(*self.tasks, return_exceptions=True)
        if self.tls is not None:
            self.rec["records"] = list(self.tls.sizes)
            try:
                self.tls.close_notify()
            except Exception:
                pass
        self.writer.close()


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--listen", default="127.0.0.1:0", help="HOST:PORT (port 0: any free port)")
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--password", required=True)
    ap.add_argument("--version", type=int, choices=[1, 2], default=2)
    ap.add_argument("--padding-scheme", help="a file holding the scheme to push")
    ap.add_argument("--heart-request", action="store_true")
    ap.add_argument("--waste", action="store_true")
    args = ap.parse_args(argv)
    scheme = DEFAULT_SCHEME
    if args.padding_scheme:
        with open(args.padding_scheme, encoding="utf-8") as f:
            scheme = f.read().rstrip("\n")
    host, port = args.listen.rsplit(":", 1)
    small_socket_reads()
    server = Server(args.password, make_ssl_context(args.cert, args.key), args.version, scheme,
                    args.heart_request, args.waste)
    try:
        asyncio.run(serve(server, host.strip("[]"), int(port),
                          lambda p: print("listening %d" % p, flush=True)))
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
