#!/usr/bin/env python3
"""A VLESS server for tests only (asyncio, Python's ssl module on memory buffers).

It reads the VLESS request header and its addons inside TLS, answers with the response header and
serves command 1 (TCP to the target), command 2 (length-prefixed UDP packets) and command 3
(Mux.Cool frames: TCP sub-sessions, and UDP sub-sessions in the XUDP form with an address in every
frame and the global id of the first frame recorded). With the flow "xtls-rprx-vision" it unpads
the client's blocks, pads its own, watches the target's TLS ServerHello and, after the command
direct, copies raw bytes on the TCP socket underneath the TLS in each direction.

    vless_server.py --listen 127.0.0.1:0 --cert server.pem --key server.key --uuid UUID
                    [--tls-max 1.2]
    vless_server.py --reality-key HEX --short-id HEX --dest HOST:PORT --uuid UUID

With --reality-key the outer TLS is REALITY's (reality_front.py): clients that prove the key get a
certificate made for them, others are relayed to the real site at --dest.

Once listening it prints "listening PORT" on standard output; each connection's outcome (the
command, the flow, whether each direction switched to direct copy, the global ids read) is
reported on standard error as one line starting with "vless_server:".
"""

import argparse
import asyncio
import ipaddress
import secrets
import socket
import ssl
import struct
import sys
import uuid as uuidlib

from memory_tls import (READ_SIZE, ChunkReader, MemoryTls, both, make_ssl_context,  # noqa: F401
                        serve, small_socket_reads)

VISION = "xtls-rprx-vision"
TLS13_SUITES = (0x1301, 0x1302, 0x1303, 0x1304, 0x1305)
CONTINUE, END, DIRECT = 0, 1, 2


class Refused(Exception):
    pass


# ---------------------------------------------------------------- addresses and addons


def encode_address_port(address, port):
    """Port first, then type (1 IPv4, 2 domain, 3 IPv6) and address."""
    out = struct.pack(">H", port)
    try:
        ip = ipaddress.ip_address(address)
        return out + (b"\x01" if ip.version == 4 else b"\x03") + ip.packed
    except ValueError:
        name = address.encode("idna") if address else b""
        if len(name) > 255:
            raise ValueError("domain too long")
        return out + b"\x02" + bytes([len(name)]) + name


def decode_address_port(data, pos):
    """(address, port, next position) from a port-first address at `pos`; ValueError if short."""
    if len(data) < pos + 3:
        raise ValueError("short address")
    port = struct.unpack(">H", data[pos:pos + 2])[0]
    atype = data[pos + 2]
    pos += 3
    if atype == 1:
        n = 4
    elif atype == 3:
        n = 16
    elif atype == 2:
        if len(data) < pos + 1:
            raise ValueError("short address")
        n = data[pos]
        pos += 1
    else:
        raise ValueError("unknown address type %d" % atype)
    if len(data) < pos + n:
        raise ValueError("short address")
    raw = bytes(data[pos:pos + n])
    if atype == 1:
        addr = socket.inet_ntop(socket.AF_INET, raw)
    elif atype == 3:
        addr = socket.inet_ntop(socket.AF_INET6, raw)
    else:
        addr = raw.decode("ascii", "replace")
    return addr, port, pos + n


def _varint(data, pos):
    v, shift = 0, 0
    while True:
        if pos >= len(data) or shift > 63:
            raise ValueError("bad varint")
        b = data[pos]
        pos += 1
        v |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return v, pos


def parse_addons(data):
    """The addons message: field 1 `Flow` (string), field 2 `Seed` (bytes, ignored); unknown
    fields are skipped as the protobuf wire format allows."""
    flow, pos = "", 0
    while pos < len(data):
        key, pos = _varint(data, pos)
        field, wt = key >> 3, key & 7
        if wt == 0:
            _, pos = _varint(data, pos)
        elif wt == 2:
            n, pos = _varint(data, pos)
            if pos + n > len(data):
                raise ValueError("truncated addons")
            if field == 1:
                flow = bytes(data[pos:pos + n]).decode("utf-8")
            pos += n
        elif wt == 1:
            pos += 8
        elif wt == 5:
            pos += 4
        else:
            raise ValueError("bad wire type %d" % wt)
        if pos > len(data):
            raise ValueError("truncated addons")
    return flow


def encode_addons(flow):
    if not flow:
        return b"\x00"
    body = b"\x0a" + bytes([len(flow)]) + flow.encode()
    return bytes([len(body)]) + body


def encode_request(user_id, command, address=None, port=0, flow=""):
    """The client's request header (for tests and the byte vectors)."""
    out = b"\x00" + user_id + encode_addons(flow) + bytes([command])
    if command != 3:
        out += encode_address_port(address, port)
    return out


# ---------------------------------------------------------------- Vision


class TrafficState:
    def __init__(self, user_id):
        self.user_id = user_id
        self.packets_to_filter = 8
        self.enable_xtls = False
        self.tls12_or_above = False
        self.is_tls = False
        self.cipher = 0
        self.remaining_server_hello = -1
        # reading side
        self.within_padding = True
        self.reader_direct = False
        self.remaining_command = -1
        self.remaining_content = -1
        self.remaining_padding = -1
        self.current_command = 0
        # writing side
        self.is_padding = True
        self.writer_direct = False


def xtls_padding(content, command, uuid_holder, long_padding):
    """One padded block. `uuid_holder` is a one-element list; it is emptied once used."""
    content = content or b""
    c = len(content)
    if long_padding and c < 900:
        p = secrets.randbelow(500) + 900 - c
    else:
        p = secrets.randbelow(256)
    p = min(p, 8111 - c)
    head = uuid_holder[0] if uuid_holder[0] else b""
    uuid_holder[0] = b""
    return head + bytes([command]) + struct.pack(">HH", c, p) + content + bytes(p)


def xtls_unpadding(buf, st):
    if st.remaining_command == -1 and st.remaining_content == -1 and st.remaining_padding == -1:
        if len(buf) < 21 or buf[:16] != st.user_id:
            return buf
        buf = buf[16:]
        st.remaining_command = 5
    out = bytearray()
    i, n = 0, len(buf)
    while i < n:
        if st.remaining_command > 0:
            b = buf[i]
            i += 1
            rc = st.remaining_command
            if rc == 5:
                st.current_command = b
            elif rc == 4:
                st.remaining_content = b << 8
            elif rc == 3:
                st.remaining_content |= b
            elif rc == 2:
                st.remaining_padding = b << 8
            elif rc == 1:
                st.remaining_padding |= b
            st.remaining_command -= 1
        elif st.remaining_content > 0:
            k = min(st.remaining_content, n - i)
            out += buf[i:i + k]
            i += k
            st.remaining_content -= k
        else:
            k = min(st.remaining_padding, n - i)
            i += k
            st.remaining_padding -= k
        if st.remaining_command <= 0 and st.remaining_content <= 0 and st.remaining_padding <= 0:
            if st.current_command == CONTINUE:
                st.remaining_command = 5
            else:
                st.remaining_command = st.remaining_content = st.remaining_padding = -1
                out += buf[i:]
                break
    return bytes(out)


def xtls_filter_tls(bufs, st):
    for b in bufs:
        if b is None:
            continue
        st.packets_to_filter -= 1
        if len(b) >= 6:
            if b[:3] == b"\x16\x03\x03" and b[5] == 2:
                st.remaining_server_hello = (b[3] << 8 | b[4]) + 5
                st.tls12_or_above = st.is_tls = True
                if len(b) >= 79 and st.remaining_server_hello >= 79:
                    s = b[43]
                    if len(b) >= 46 + s:
                        st.cipher = b[44 + s] << 8 | b[45 + s]
            elif b[:2] == b"\x16\x03" and b[5] == 1:
                st.is_tls = True
        if st.remaining_server_hello > 0:
            end = min(len(b), st.remaining_server_hello)
            found = b"\x00\x2b\x00\x02\x03\x04" in b[:end]
            st.remaining_server_hello -= len(b)
            if found:
                if st.cipher in TLS13_SUITES and st.cipher != 0x1305:
                    st.enable_xtls = True
                st.packets_to_filter = 0
                return
            if st.remaining_server_hello <= 0:
                st.packets_to_filter = 0
                return


def reshape(bufs):
    if not any(len(b) >= 8111 for b in bufs):
        return list(bufs)
    out = []
    for b in bufs:
        if len(b) >= 8111:
            i = b.rfind(b"\x17\x03\x03")
            if i < 21 or i > 8111:
                i = 4066
            out += [b[:i], b[i:]]
        else:
            out.append(b)
    # Pieces may still be too large when a transport delivers more than one pooled buffer.
    if any(len(b) >= 8111 for b in out):
        return reshape(out)
    return out


class VisionWriter:
    def __init__(self, st):
        self.st = st
        self.uuid_holder = [st.user_id]

    def pad(self, bufs):
        """The blocks (or, once padding ended, the buffers themselves) to send for one write."""
        st = self.st
        if st.packets_to_filter > 0:
            xtls_filter_tls(bufs, st)
        if not st.is_padding:
            return bufs
        bufs = reshape(bufs)
        long_padding = st.is_tls
        stopped = False
        out = []
        for idx, b in enumerate(bufs):
            last = idx == len(bufs) - 1
            if stopped:
                out.append(b)
                continue
            if st.is_tls and len(b) >= 6 and b[:3] == b"\x17\x03\x03":
                if st.enable_xtls:
                    st.writer_direct = True
                cmd = CONTINUE
                if last:
                    cmd = DIRECT if st.enable_xtls else END
                out.append(xtls_padding(b, cmd, self.uuid_holder, long_padding))
                st.is_padding = False
                long_padding = False
                continue
            if not st.tls12_or_above and st.packets_to_filter <= 1:
                st.is_padding = False
                out.append(xtls_padding(b, END, self.uuid_holder, long_padding))
                stopped = True
                continue
            cmd = CONTINUE
            if last and not st.is_padding:
                cmd = DIRECT if st.enable_xtls else END
            out.append(xtls_padding(b, cmd, self.uuid_holder, long_padding))
        return out


class VisionReader:
    def __init__(self, st):
        self.st = st

    def unpad(self, data):
        st = self.st
        if not data:
            return data
        if st.within_padding or st.packets_to_filter > 0:
            data = xtls_unpadding(data, st)
            if st.remaining_content > 0 or st.remaining_padding > 0 or st.current_command == 0:
                st.within_padding = True
            elif st.current_command == END:
                st.within_padding = False
            elif st.current_command == DIRECT:
                st.within_padding = False
                st.reader_direct = True
        if st.packets_to_filter > 0 and data:
            xtls_filter_tls([data], st)
        return data


# ---------------------------------------------------------------- outer TLS on memory buffers


class OuterTls(MemoryTls):
    """TLS over an asyncio stream with the bytes underneath in our hands, so that after the
    command direct the rest of the stream can be read and written raw."""

    def __init__(self, ctx, reader, writer):
        super().__init__(ctx, reader, writer)
        self.raw_read = False
        self.raw_write = False
        self._raw_backlog = []

    async def read(self):
        """One TLS record's data, or after `switch_read` the next raw bytes; b"" at the end."""
        if self.raw_read:
            if self._raw_backlog:
                return self._raw_backlog.pop(0)
            return await self.reader.read(READ_SIZE)
        return await super().read()

    def switch_read(self):
        """The client sends raw from here: hand over what TLS holds, decrypted data first, then
        received bytes it has not processed, each exactly once."""
        self.raw_read = True
        backlog = []
        while self.obj.pending():
            backlog.append(self.obj.read(self.obj.pending()))
        raw = self.inc.read()
        if raw:
            backlog.append(raw)
        self._raw_backlog = backlog

    async def write(self, data):
        if self.raw_write:
            self.writer.write(data)
            await self.writer.drain()
        else:
            await super().write(data)

    def switch_write(self):
        self.raw_write = True


# ---------------------------------------------------------------- the server


class Server:
    def __init__(self, users, ssl_ctx, connect=None, log=None, reality=None):
        self.users = {u: True for u in users}
        self.ssl_ctx = ssl_ctx
        self.reality = reality
        self.connect = connect or self._connect
        self.log = log or (lambda msg: print(msg, file=sys.stderr, flush=True))
        self.records = []  # one dict per finished connection

    @staticmethod
    async def _connect(address, port):
        return await asyncio.open_connection(address, port)

    async def handle(self, reader, writer):
        rec = {"command": None, "flow": "", "reader_direct": False, "writer_direct": False,
               "global_ids": [], "error": None}
        try:
            await self._handle(reader, writer, rec)
        except Refused as e:
            rec["error"] = "refused: %s" % e
        except (asyncio.IncompleteReadError, ConnectionError, OSError, ssl.SSLError) as e:
            rec["error"] = "ended: %r" % e
        except Exception as e:  # a fault of this test peer: report, keep serving
            rec["error"] = "error: %r" % e
        finally:
            writer.close()
            self.records.append(rec)
            self.log("vless_server: %s" % rec)

    async def _handle(self, reader, writer, rec):
        ctx, first = self.ssl_ctx, b""
        if self.reality is not None:
            got = await self.reality.accept(reader, writer)
            rec["reality"] = self.reality.last
            if got is None:
                raise Refused("not a REALITY client (%s): relayed to the site" % self.reality.last)
            ctx, first = got
        tls = OuterTls(ctx, reader, writer)
        tls.inc.write(first)
        await tls.handshake()
        rec["tls"] = tls.version()
        cr = ChunkReader(tls.read)
        version = (await cr.readexactly(1))[0]
        user = await cr.readexactly(16)
        if user not in self.users:
            raise Refused("unknown user %s" % uuidlib.UUID(bytes=user))
        n = (await cr.readexactly(1))[0]
        flow = parse_addons(await cr.readexactly(n)) if n else ""
        rec["flow"] = flow
        command = (await cr.readexactly(1))[0]
        rec["command"] = command
        address, port = None, 0
        if command in (1, 2):
            head = await cr.readexactly(3)
            atype = head[2]
            if atype == 1:
                rest = await cr.readexactly(4)
            elif atype == 3:
                rest = await cr.readexactly(16)
            elif atype == 2:
                ln = await cr.readexactly(1)
                rest = ln + await cr.readexactly(ln[0])
            else:
                raise Refused("unknown address type %d" % atype)
            address, port, _ = decode_address_port(head + rest, 0)
            rec["target"] = "%s:%d" % (address, port)
        elif command != 3:
            raise Refused("unknown command %d" % command)

        # Vision never wraps command 2's length packets.
        vision = flow == VISION and command != 2
        st = TrafficState(user)
        vreader = VisionReader(st) if vision else None
        vwriter = VisionWriter(st) if vision else None
        leftover = cr.take_buffered()
        pending = [leftover] if leftover else []

        async def body_source():
            """The client's body: unpadded, and raw once the client sent direct."""
            while True:
                if pending:
                    data = pending.pop(0)
                else:
                    data = await tls.read()
                    if not data:
                        return b""
                if vreader and not tls.raw_read:
                    data = vreader.unpad(data)
                    if st.reader_direct:
                        tls.switch_read()
                        rec["reader_direct"] = True
                if data:
                    return data

        response_sent = [False]

        async def send(bufs):
            """Writes buffers towards the client: the response header first, padded while
            Vision pads, raw once the direct command went out."""
            if not response_sent[0]:
                response_sent[0] = True
                await tls.write(bytes([version, 0]))
            if vwriter and not tls.raw_write:
                blocks = vwriter.pad(bufs)
                if st.writer_direct:
                    # The block with the command still goes through TLS; later bytes go raw.
                    await tls.write(b"".join(blocks))
                    tls.switch_write()
                    rec["writer_direct"] = True
                    return
                bufs = blocks
            if bufs:
                await tls.write(b"".join(bufs))

        if command == 1:
            await self._tcp(address, port, body_source, send, tls, st if vision else None)
        elif command == 2:
            await self._udp(address, port, ChunkReader(body_source), send)
        else:
            await serve_mux(ChunkReader(body_source), send, self.connect, rec)

    async def _tcp(self, address, port, source, send, tls, st):
        t_reader, t_writer = await self.connect(address, port)
        await send([])

        async def up():
            while True:
                data = await source()
                if not data:
                    break
                t_writer.write(data)
                await t_writer.drain()
            if t_writer.can_write_eof():
                t_writer.write_eof()

        async def down():
            while True:
                # Buffers of at most one pooled size while Vision pads, as the other side cuts.
                size = 8192 if st and st.is_padding else READ_SIZE
                data = await t_reader.read(size)
                if not data:
                    break
                await send([data])
            if tls.raw_write:
                tls.writer.write_eof()
            else:
                close_notify(tls)
            await tls.writer.drain()

        try:
            await both(up(), down())
        finally:
            t_writer.close()

    async def _udp(self, address, port, cr, send):
        loop = asyncio.get_running_loop()
        sock = udp_socket(address)
        try:
            await loop.sock_connect(sock, (address, port))
            await send([])

            async def up():
                while True:
                    try:
                        n = struct.unpack(">H", await cr.readexactly(2))[0]
                    except asyncio.IncompleteReadError:
                        return
                    data = await cr.readexactly(n)
                    if data:
                        sock.send(data)

            async def down():
                while True:
                    data = await loop.sock_recv(sock, 65535)
                    await send([struct.pack(">H", len(data)) + data])

            await first(up(), down())
        finally:
            sock.close()

async def serve_mux(cr, send, connect, rec):
    """Serves Mux.Cool frames read from `cr` until the stream ends: TCP sub-sessions through
    `connect`, UDP sub-sessions on sockets of their own, answered in the XUDP form (the sender's
    address in every frame); the global ids of New UDP frames are added to rec["global_ids"]."""
    loop = asyncio.get_running_loop()
    sessions = {}  # id -> ("tcp", writer) or ("udp", socket)
    tasks = []
    await send([])

    async def tcp_down(sid, t_reader):
        while True:
            data = await t_reader.read(8192)
            if not data:
                break
            await send([struct.pack(">HHBBH", 4, sid, 2, 1, len(data)) + data])
        await send([struct.pack(">HHBB", 4, sid, 3, 0)])

    async def udp_down(sid, sock):
        while True:
            data, addr = await loop.sock_recvfrom(sock, 65535)
            meta = struct.pack(">HBBB", sid, 2, 1, 2) + encode_address_port(addr[0], addr[1])
            await send([struct.pack(">H", len(meta)) + meta + struct.pack(">H", len(data)) +
                        data])

    try:
        while True:
            try:
                ml = struct.unpack(">H", await cr.readexactly(2))[0]
            except asyncio.IncompleteReadError:
                return
            if ml > 512:
                raise Refused("invalid metalen %d" % ml)
            meta = await cr.readexactly(ml)
            sid, status, option, target, gid = parse_meta(meta)
            if gid:
                rec["global_ids"].append(gid.hex())
            data = b""
            if option & 1:
                dl = struct.unpack(">H", await cr.readexactly(2))[0]
                data = await cr.readexactly(dl)
            if status == 1:
                if target[2] == 1:
                    t_reader, t_writer = await connect(target[0], target[1])
                    sessions[sid] = ("tcp", t_writer, target)
                    tasks.append(asyncio.ensure_future(tcp_down(sid, t_reader)))
                else:
                    sock = udp_socket(target[0])
                    sessions[sid] = ("udp", sock, target)
                    tasks.append(asyncio.ensure_future(udp_down(sid, sock)))
            s = sessions.get(sid)
            if status in (1, 2) and data and s:
                if s[0] == "tcp":
                    s[1].write(data)
                else:
                    dest = target or s[2]
                    await loop.sock_sendto(s[1], data, (dest[0], dest[1]))
            elif status == 3 and s:
                sessions.pop(sid)
                if s[0] == "tcp":
                    s[1].write_eof()
                else:
                    s[1].close()
    finally:
        for t in tasks:
            t.cancel()
        for s in sessions.values():
            s[1].close()


def parse_meta(meta):
    """(session id, status, option, (address, port, network) or None, global id or None) of a
    frame's metadata (without its length field)."""
    if len(meta) < 4:
        raise Refused("insufficient buffer: %d" % len(meta))
    sid, status, option = struct.unpack(">HBB", meta[:4])
    target, gid = None, None
    if status == 1 or (status == 2 and len(meta) > 4 and meta[4] == 2):
        if status == 1 and len(meta) < 8:
            raise Refused("insufficient buffer: %d" % len(meta))
        network = meta[4]
        if network not in (1, 2):
            raise Refused("unknown network type: %d" % network)
        try:
            addr, port, pos = decode_address_port(meta, 5)
        except ValueError:
            raise Refused("failed to parse target address and port")
        target = (addr, port, network)
        if status == 1 and network == 2 and len(meta) >= pos + 8:
            gid = bytes(meta[pos:pos + 8])
    return sid, status, option, target, gid


def close_notify(tls):
    try:
        tls.obj.unwrap()
    except ssl.SSLError:
        pass
    tls._flush()


def udp_socket(address):
    family = socket.AF_INET6 if address and ":" in address else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_DGRAM)
    sock.setblocking(False)
    return sock


async def first(a, b):
    """Runs until either ends (a UDP relay ends with its stream)."""
    tasks = [asyncio.ensure_future(a), asyncio.ensure_future(b)]
    try:
        await asyncio.wait(tasks, return_when=asyncio.FIRST_COMPLETED)
    finally:
        for t in tasks:
            t.cancel()
    for t in tasks:
        if t.done() and not t.cancelled() and t.exception():
            raise t.exception()


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--listen", default="127.0.0.1:0", help="HOST:PORT (port 0: any free port)")
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--reality-key", help="REALITY: the server's X25519 private key (hex); the "
                    "certificate is then made for each client")
    ap.add_argument("--short-id", action="append", default=[], help="REALITY: an accepted short "
                    "id (hex, repeatable)")
    ap.add_argument("--dest", help="REALITY: HOST:PORT of the real site")
    ap.add_argument("--uuid", action="append", required=True, help="a user id (repeatable)")
    ap.add_argument("--tls-max", choices=["1.2", "1.3"], default="1.3")
    args = ap.parse_args(argv)
    host, port = args.listen.rsplit(":", 1)
    small_socket_reads()
    reality = None
    if args.reality_key:
        from reality_front import RealityFront
        reality = RealityFront(bytes.fromhex(args.reality_key),
                               [bytes.fromhex(s) for s in args.short_id], args.dest)
        ctx = None
    elif not args.cert or not args.key:
        ap.error("--cert and --key are needed without --reality-key")
    else:
        ctx = make_ssl_context(args.cert, args.key, args.tls_max)
    server = Server([uuidlib.UUID(u).bytes for u in args.uuid], ctx, reality=reality)
    try:
        asyncio.run(serve(server, host.strip("[]"), int(port),
                          lambda p: print("listening %d" % p, flush=True)))
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
