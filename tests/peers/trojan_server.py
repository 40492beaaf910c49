#!/usr/bin/env python3
"""A Trojan server for tests only, with the Vision frame (asyncio, Python's ssl module on memory
buffers).

It reads the Trojan request header inside TLS (the hex SHA-224 of a password, CR LF, command 01,
the SOCKS form of the target, then CR LF, or 00 00 for Vision) and relays the stream to the
target. With the 00 00 terminator both directions are Vision frames (flags, content length,
padding length, content, zero padding) until each side's last frame:
- from the client it unframes what arrives, checks that the flags are the client's own (last,
  TLS, direct copy), that padding is zero and that the tenth frame is the last at the latest, and
  reads raw bytes beneath TLS after a last frame with direct copy;
- towards the client it reads the target's answer: when the first chunk is a TLS handshake
  record 03 03 of at least 79 bytes holding a ServerHello, every frame carries 0x20, and 0x10 when
  that ServerHello holds the supported-versions extension selecting TLS 1.3 (00 2B 00 02 03 04).
  Without TLS 1.2 or later, or without TLS 1.3, the first frame with content is the last, with no
  direct copy. With TLS 1.3 it frames the handshake and, after the ServerHello's chunk, ends with
  the first application-data record that is complete in a chunk (records are followed across
  chunks, a header may be split between two): that chunk is cut behind the record, the part up
  to there goes out as the last frame with direct copy and the rest follows, in the same socket
  write, raw on the TCP socket beneath TLS (as does everything later).
  The tenth frame is the last at the latest, with direct copy only after TLS 1.3.

    trojan_server.py --listen 127.0.0.1:0 --cert server.pem --key server.key --password PW

Once listening it prints "listening PORT" on standard output; each connection's outcome (target,
Vision, frames and flags each way, whether each direction went to direct copy, bytes moved) is
reported on standard error as one line starting with "trojan_server:".
"""

import argparse
import asyncio
import hashlib
import ipaddress
import secrets
import socket
import ssl
import struct
import sys

from memory_tls import (READ_SIZE, ChunkReader, MemoryTls, both, make_ssl_context,  # noqa: F401
                        serve, small_socket_reads)

LAST, TLS, TLS12, TLS13, DIRECT = 0x80, 0x40, 0x20, 0x10, 0x08
CLIENT_FLAGS = LAST | TLS | DIRECT
SUPPORTED_VERSIONS_TLS13 = b"\x00\x2b\x00\x02\x03\x04"
MAX_FRAMED_WRITES = 10
# While framing, the target is read in pieces of one frame at most, as a client's pooled buffer.
FRAME_READ = 8192


class Refused(Exception):
    pass


def key_of(password):
    """56 lower-case hexadecimal characters of the password's SHA-224."""
    return hashlib.sha224(password.encode()).hexdigest().encode()


def padding_length(n):
    """0 at 900 bytes and above, else up to 900 plus a uniform 0 to 499."""
    return 0 if n >= 900 else 900 - n + secrets.randbelow(500)


def encode_frame(flags, content, padding=None):
    p = padding_length(len(content)) if padding is None else padding
    if len(content) > 0xFFFF or p > 0xFFFF:
        raise ValueError("frame too large")
    return struct.pack(">BHH", flags, len(content), p) + content + bytes(p)


def server_hello_flags(chunk):
    """(flags, ServerHello record length + 5 or 0) of the target's first chunk."""
    if len(chunk) < 79 or chunk[:3] != b"\x16\x03\x03" or chunk[5] != 2:
        return 0, 0
    record = struct.unpack(">H", chunk[3:5])[0] + 5
    flags = TLS12
    if SUPPORTED_VERSIONS_TLS13 in chunk[:record]:
        flags |= TLS13
    return flags, record


async def read_target_address(cr):
    """(host, port) in the SOCKS form: type 01 IPv4, 03 domain, 04 IPv6, then the port."""
    atype = (await cr.readexactly(1))[0]
    if atype == 1:
        host = str(ipaddress.IPv4Address(await cr.readexactly(4)))
    elif atype == 4:
        host = str(ipaddress.IPv6Address(await cr.readexactly(16)))
    elif atype == 3:
        n = (await cr.readexactly(1))[0]
        if n == 0:
            raise Refused("empty domain")
        host = (await cr.readexactly(n)).decode("ascii", "replace")
    else:
        raise Refused("unknown address type %d" % atype)
    port = struct.unpack(">H", await cr.readexactly(2))[0]
    return host, port


class RecordTracker:
    """Follows the TLS record boundaries of the target's stream across chunks."""

    def __init__(self):
        self.header = b""  # bytes of a record header split over chunks
        self.remaining = 0  # body bytes of the current record still to come

    def first_app_data_end(self, chunk):
        """The end of the first application-data record that ends inside `chunk` (its header may
        have begun in the chunk before), or None; the tracker is advanced over the whole chunk."""
        found, pos = None, 0
        while pos < len(chunk):
            if self.remaining:
                step = min(self.remaining, len(chunk) - pos)
                self.remaining -= step
                pos += step
                continue
            need = 5 - len(self.header)
            self.header += chunk[pos:pos + need]
            pos += min(need, len(chunk) - pos)
            if len(self.header) < 5:
                break
            body = struct.unpack(">H", self.header[3:5])[0]
            if found is None and self.header[:3] == b"\x17\x03\x03" and pos + body <= len(chunk):
                found = pos + body
            self.header = b""
            self.remaining = body
        return found


class OuterTls(MemoryTls):
    """TLS over the client's socket, with the bytes beneath in our hands for direct copy."""

    def __init__(self, ctx, reader, writer):
        super().__init__(ctx, reader, writer)
        self.raw_read = False
        self.raw_write = False
        self._raw_backlog = []

    async def read(self):
        if self.raw_read:
            if self._raw_backlog:
                return self._raw_backlog.pop(0)
            return await self.reader.read(READ_SIZE)
        return await super().read()

    def switch_read(self):
        """The client writes raw from here: what TLS decrypted and what it holds undecrypted come
        first, each once."""
        self.raw_read = True
        while self.obj.pending():
            self._raw_backlog.append(self.obj.read(self.obj.pending()))
        raw = self.inc.read()
        if raw:
            self._raw_backlog.append(raw)

    async def write_then_raw(self, last_frame, raw):
        """The last frame through TLS and then `raw` beneath it, in one socket write."""
        self.obj.write(last_frame)
        self.writer.write(self.out.read() + raw)
        self.raw_write = True
        await self.writer.drain()

    async def write(self, data):
        if self.raw_write:
            self.writer.write(data)
            await self.writer.drain()
        else:
            await super().write(data)


class Server:
    def __init__(self, passwords, ssl_ctx, connect=None, log=None):
        self.keys = {key_of(p) for p in passwords}
        self.ssl_ctx = ssl_ctx
        self.connect = connect or (lambda host, port: asyncio.open_connection(host, port))
        self.log = log or (lambda msg: print(msg, file=sys.stderr, flush=True))
        self.records = []  # one dict per finished connection

    async def handle(self, reader, writer):
        rec = {"target": None, "vision": False, "header_with_frame": None,
               "up_frames": 0, "up_flags": [], "up_first_content_last": None,
               "up_direct": False, "down_frames": 0, "down_flags": [], "down_direct": False,
               "up_bytes": 0, "down_bytes": 0, "down_raw_bytes": 0, "error": None}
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
            self.log("trojan_server: %s" % rec)

    async def _handle(self, reader, writer, rec):
        tls = OuterTls(self.ssl_ctx, reader, writer)
        await tls.handshake()
        rec["tls"] = tls.version()
        cr = ChunkReader(tls.read)
        key = await cr.readexactly(56)
        if key not in self.keys:
            raise Refused("unknown password key")
        if await cr.readexactly(2) != b"\r\n":
            raise Refused("no CR LF behind the key")
        command = (await cr.readexactly(1))[0]
        if command != 1:
            raise Refused("unsupported command %d" % command)
        host, port = await read_target_address(cr)
        rec["target"] = "%s:%d" % (host, port)
        terminator = await cr.readexactly(2)
        if terminator == b"\x00\x00":
            rec["vision"] = True
            # The header and the first frame leave the client in one write, so the record that
            # ended the header holds at least the first frame's header.
            rec["header_with_frame"] = len(cr.buf) >= 5
        elif terminator != b"\r\n":
            raise Refused("bad terminator %s" % terminator.hex())
        t_reader, t_writer = await self.connect(host, port)
        try:
            up = self._vision_up(cr, tls, rec) if rec["vision"] else self._plain_up(cr, rec)
            down = self._vision_down if rec["vision"] else self._plain_down
            await both(self._to_target(up, t_writer), down(t_reader, tls, rec))
        finally:
            t_writer.close()

    async def _plain_up(self, cr, rec):
        while True:
            data = await cr.read()
            if not data:
                return
            rec["up_bytes"] += len(data)
            yield data

    async def _vision_up(self, cr, tls, rec):
        """The client's payload out of its frames, then unframed (raw after direct copy)."""
        while True:
            try:
                head = await cr.readexactly(5)
            except asyncio.IncompleteReadError as e:
                if e.partial:
                    raise
                return  # the client ended between frames, before its last one
            flags, clen, plen = struct.unpack(">BHH", head)
            rec["up_frames"] += 1
            rec["up_flags"].append(flags)
            if flags & ~CLIENT_FLAGS:
                raise Refused("client frame flags %02x" % flags)
            if flags & DIRECT and not flags & LAST:
                raise Refused("direct copy without the last flag")
            if not flags & LAST and rec["up_frames"] >= MAX_FRAMED_WRITES:
                raise Refused("frame %d is not the last" % rec["up_frames"])
            content = await cr.readexactly(clen) if clen else b""
            if plen and (await cr.readexactly(plen)).count(0) != plen:
                raise Refused("padding that is not zero")
            if clen and rec["up_first_content_last"] is None:
                rec["up_first_content_last"] = bool(flags & LAST)
            if content:
                rec["up_bytes"] += len(content)
                yield content
            if flags & LAST:
                break
        if flags & DIRECT:
            # Bytes behind the last frame in the record that carried it come before the raw ones.
            held = cr.take_buffered()
            tls.switch_read()
            rec["up_direct"] = True
            if held:
                rec["up_bytes"] += len(held)
                yield held
        while True:
            data = await cr.read()
            if not data:
                return
            rec["up_bytes"] += len(data)
            yield data

    @staticmethod
    async def _to_target(source, t_writer):
        async for data in source:
            t_writer.write(data)
            await t_writer.drain()
        if t_writer.can_write_eof():
            t_writer.write_eof()

    async def _plain_down(self, t_reader, tls, rec):
        while True:
            data = await t_reader.read(READ_SIZE)
            if not data:
                break
            rec["down_bytes"] += len(data)
            await tls.write(data)
        tls.close_notify()
        await tls.writer.drain()

    async def _vision_down(self, t_reader, tls, rec):
        flags, tracker, framing, tls13 = 0, RecordTracker(), True, False
        pending, first = b"", True
        while True:
            data = pending or await t_reader.read(FRAME_READ if framing else READ_SIZE)
            pending = b""
            if not data:
                break
            rec["down_bytes"] += len(data)
            if not framing:
                if tls.raw_write:
                    rec["down_raw_bytes"] += len(data)
                await tls.write(data)
                continue
            if first:
                first = False
                flags, record = server_hello_flags(data)
                if flags and len(data) < record:
                    # The ServerHello goes on in the next chunk: decide with all of it.
                    more = await t_reader.read(record - len(data))
                    rec["down_bytes"] += len(more)
                    data += more
                    flags, record = server_hello_flags(data)
                end = tracker.first_app_data_end(data)
                tls13 = flags == TLS12 | TLS13
                # Not TLS 1.3: nothing to copy directly, the first frame with content ends it.
                last = not tls13
                cut = None
            else:
                end = tracker.first_app_data_end(data)
                cut = end if tls13 else None
                last = cut is not None
            if rec["down_frames"] + 1 >= MAX_FRAMED_WRITES:
                last = True
            direct = last and tls13
            frame_flags = flags | (LAST if last else 0) | (DIRECT if direct else 0)
            content, rest = (data[:cut], data[cut:]) if cut is not None else (data, b"")
            rec["down_frames"] += 1
            rec["down_flags"].append(frame_flags)
            frame = encode_frame(frame_flags, content)
            if not last:
                await tls.write(frame)
                continue
            framing = False
            if direct:
                rec["down_direct"] = True
                rec["down_raw_bytes"] += len(rest)
                await tls.write_then_raw(frame, rest)
            else:
                await tls.write(frame)
                pending = rest
        if tls.raw_write:
            tls.writer.write_eof()
        else:
            tls.close_notify()
        await tls.writer.drain()


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--listen", default="127.0.0.1:0", help="HOST:PORT (port 0: any free port)")
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--password", action="append", required=True, help="repeatable")
    ap.add_argument("--tls-max", choices=["1.2", "1.3"], default="1.3")
    args = ap.parse_args(argv)
    host, port = args.listen.rsplit(":", 1)
    small_socket_reads()
    server = Server(args.password, make_ssl_context(args.cert, args.key, args.tls_max))
    try:
        asyncio.run(serve(server, host.strip("[]"), int(port),
                          lambda p: print("listening %d" % p, flush=True)))
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
