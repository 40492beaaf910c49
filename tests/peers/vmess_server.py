#!/usr/bin/env python3
"""A VMess server for tests only (asyncio, python3-cryptography).

It opens both request header forms (the sealed AEAD form and the legacy one), checks the header's
FNV hash, answers in the form the request came in (optionally with a switch-account command),
reads and writes every body form and connects to the requested target: TCP for command 1, UDP for
command 2, and for command 3 the targets of the Mux.Cool frames inside the body.

    vmess_server.py --listen 127.0.0.1:0 --uuid UUID [--alter-ids N]
                    [--switch-account HOST:PORT:UUID:ALTER_IDS:VALID_MIN]
                    [--damage length|header|chunk]

Once listening it prints "listening PORT" on standard output; every refused connection is
reported on standard error with its reason.
"""

import argparse
import asyncio
import binascii
import hmac
import os
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fast_aead  # noqa: E402
from memory_tls import both, serve, small_socket_reads  # noqa: E402
import vless_server  # noqa: E402  (the Mux.Cool frame server)
import vmess_oracle as o  # noqa: E402

from cryptography.hazmat.primitives.ciphers.aead import AESGCM  # noqa: E402

# Requests whose time is further from ours than this are refused (both header forms).
TIME_WINDOW = 120
READ_SIZE = 65536


class RandomPadding(o.Padding):
    def take(self, n):
        return os.urandom(n)


class Refused(Exception):
    pass


class User:
    def __init__(self, text, alter_ids):
        self.uuid = o.uuid_bytes(text)
        self.cmd_key = o.cmd_key(self.uuid)
        self.auth_key = o.kdf16(self.cmd_key, b"AES Auth ID Encryption")
        self.ids = [self.uuid] + o.alter_uuids(self.uuid, alter_ids)


class Server:
    def __init__(self, users, switch_account=None, now=time.time, log=None, damage=None):
        self.users = users
        self.switch_account = switch_account
        # None, or which byte of each response to spoil: "length" (the sealed response length),
        # "header" (the response header itself) or "chunk" (the first body chunk).
        self.damage = damage
        self.now = now
        self.log = log or (lambda msg: print(msg, file=sys.stderr, flush=True))
        self.seen_auth_ids = set()
        self.stats = {"aead": 0, "legacy": 0, "refused": 0}

    # -- request header

    def _match_aead(self, aid):
        for user in self.users:
            plain = o.aes_ecb_decrypt_block(user.auth_key, aid)
            if struct.unpack(">I", plain[12:])[0] != (binascii.crc32(plain[:12]) & 0xFFFFFFFF):
                continue
            t = struct.unpack(">q", plain[:8])[0]
            if abs(t - self.now()) > TIME_WINDOW:
                raise Refused("authentication id out of the time window")
            if aid in self.seen_auth_ids:
                raise Refused("replayed authentication id")
            self.seen_auth_ids.add(aid)
            return user
        return None

    def _match_legacy(self, auth):
        now = int(self.now())
        for user in self.users:
            for uid in user.ids:
                for t in range(now - TIME_WINDOW, now + TIME_WINDOW + 1):
                    if hmac.compare_digest(o.legacy_auth(uid, t), auth):
                        return user, t
        return None, None

    async def read_request(self, reader):
        """Returns (form, user, instruction fields) or raises Refused."""
        aid = await reader.readexactly(16)
        user = self._match_aead(aid)
        if user is not None:
            sealed_len = await reader.readexactly(18)
            nonce = await reader.readexactly(8)
            key = user.cmd_key
            lk = o.kdf16(key, b"VMess Header AEAD Key_Length", aid, nonce)
            ln = o.kdf12(key, b"VMess Header AEAD Nonce_Length", aid, nonce)
            try:
                length = struct.unpack(">H", AESGCM(lk).decrypt(ln, sealed_len, aid))[0]
            except Exception:
                raise Refused("the header length does not open")
            sealed = await reader.readexactly(length + 16)
            hk = o.kdf16(key, b"VMess Header AEAD Key", aid, nonce)
            hn = o.kdf12(key, b"VMess Header AEAD Nonce", aid, nonce)
            try:
                plain = AESGCM(hk).decrypt(hn, sealed, aid)
            except Exception:
                raise Refused("the header does not open")
            fields = parse_instruction(plain)
            self.stats["aead"] += 1
            return "aead", user, fields
        user, t = self._match_legacy(aid)
        if user is None:
            raise Refused("unknown user")
        dec = o.cfb_decryptor(user.cmd_key, o.hash_timestamp_iv(t))
        plain = dec.update(await reader.readexactly(38))
        if plain[37] != 3:
            head = dec.update(await reader.readexactly(3))
            plain += head
            atype = head[2]
            if atype == 1:
                plain += dec.update(await reader.readexactly(4))
            elif atype == 3:
                plain += dec.update(await reader.readexactly(16))
            elif atype == 2:
                n = dec.update(await reader.readexactly(1))
                plain += n + dec.update(await reader.readexactly(n[0]))
            else:
                raise Refused("unknown address type %d" % atype)
        plain += dec.update(await reader.readexactly((plain[35] >> 4) + 4))
        fields = parse_instruction(plain)
        self.stats["legacy"] += 1
        return "legacy", user, fields

    # -- connection

    async def handle(self, reader, writer):
        try:
            await self._handle(reader, writer)
        except Refused as e:
            self.stats["refused"] += 1
            self.log("vmess_server: refused: %s" % e)
        except (asyncio.IncompleteReadError, ConnectionError, OSError) as e:
            self.log("vmess_server: connection ended: %r" % e)
        except Exception as e:  # a fault of this test peer: report, keep serving
            self.log("vmess_server: error: %r" % e)
        finally:
            writer.close()

    async def _handle(self, reader, writer):
        form, user, f = await self.read_request(reader)
        sec, opt, cmd = f["security"], f["option"], f["command"]
        req_key, req_iv = f["key"], f["iv"]
        resp_key, resp_iv = o.response_keys(req_key, req_iv, form == "aead")
        try:
            up = o.BodyCodec(sec, opt, cmd, req_key, req_iv, req_key, req_iv,
                             aead_factory=fast_aead.factory)
            down = o.BodyCodec(sec, opt, cmd, resp_key, resp_iv, req_key, req_iv,
                               RandomPadding(), aead_factory=fast_aead.factory)
        except ValueError as e:
            raise Refused(str(e))
        up_cfb = o.cfb_decryptor(req_key, req_iv) if sec == o.LEGACY else None

        cmd_id, cmd_data = 0, b""
        if self.switch_account:
            cmd_id, cmd_data = 1, self.switch_account
        plain = o.response_plain(f["response_header"], 0, cmd_id, cmd_data)
        if form == "aead":
            header = o.seal_aead_response(resp_key, resp_iv, plain)
            down_cfb = o.cfb_encryptor(resp_key, resp_iv) if sec == o.LEGACY else None
        else:
            # The header is encrypted on the response stream cipher; only a LEGACY body goes on
            # through it, every other body is written as it is.
            header_cfb = o.cfb_encryptor(resp_key, resp_iv)
            header = header_cfb.update(plain)
            down_cfb = header_cfb if sec == o.LEGACY else None
        if self.damage == "length":
            header = bytes([header[0] ^ 0x01]) + header[1:]
        elif self.damage == "header":
            header = header[:-1] + bytes([header[-1] ^ 0x01])
        elif self.damage == "chunk":
            down.damage_next = True
        self.log("vmess_server: %s request, security %d, option 0x%02x, command %d, %s:%d" %
                 (form, sec, opt, cmd, f["address"], f["port"]))
        if cmd == 3:
            await self._mux(reader, writer, header, up, up_cfb, down, down_cfb)
            return

        if cmd == 1:
            t_reader, t_writer = await asyncio.open_connection(f["address"], f["port"])
            writer.write(header)
            try:
                await both(self._uplink(reader, up, up_cfb, t_writer.write, t_writer.write_eof,
                                        t_writer.drain),
                           self._downlink_tcp(t_reader, writer, down, down_cfb))
            finally:
                t_writer.close()
        else:
            await self._udp(reader, writer, header, f, up, up_cfb, down, down_cfb)

    async def _mux(self, reader, writer, header, up, up_cfb, down, down_cfb):
        payloads = []

        async def source():
            while not payloads:
                if up.ended:
                    return b""
                data = await reader.read(READ_SIZE)
                if not data:
                    return b""
                payloads.extend(p for p in up.feed(up_cfb.update(data) if up_cfb else data) if p)
            return payloads.pop(0)

        header_out = [header]

        async def send(bufs):
            # The header goes first, already sealed or (legacy form) encrypted on the body's
            # stream cipher.
            if header_out:
                writer.write(header_out.pop())
            out = b"".join(b"".join(down.write(b)) for b in bufs)
            if out:
                writer.write(down_cfb.update(out) if down_cfb else out)
            await writer.drain()

        rec = {"global_ids": []}
        await vless_server.serve_mux(vless_server.ChunkReader(source), send, self._connect, rec)
        end = b"".join(down.write(b"")) if down.option & o.OPT_CHUNK_STREAM else b""
        if end:
            writer.write(down_cfb.update(end) if down_cfb else end)
        await writer.drain()
        if rec["global_ids"]:
            self.log("vmess_server: global ids %s" % rec["global_ids"])

    @staticmethod
    async def _connect(address, port):
        return await asyncio.open_connection(address, port)

    async def _uplink(self, reader, codec, cfb, send, eof, drain):
        while not codec.ended:
            data = await reader.read(READ_SIZE)
            if not data:
                break
            if cfb:
                data = cfb.update(data)
            for payload in codec.feed(data):
                send(payload)
            if drain:
                await drain()
        if eof:
            eof()

    async def _downlink_tcp(self, t_reader, writer, codec, cfb):
        while True:
            data = await t_reader.read(READ_SIZE)
            if not data:
                break
            out = b"".join(codec.write(data))
            if getattr(codec, "damage_next", False):
                codec.damage_next = False
                # A byte of the first sealed payload: its tag (or hash) no longer matches.
                pos = codec.size.BYTES + 1 if codec.mode != "raw" else 0
                out = out[:pos] + bytes([out[pos] ^ 0x01]) + out[pos + 1:]
            writer.write(cfb.update(out) if cfb else out)
            await writer.drain()
        end = b"".join(codec.write(b"")) if codec.option & o.OPT_CHUNK_STREAM else b""
        if end:
            writer.write(cfb.update(end) if cfb else end)
        if writer.can_write_eof():
            writer.write_eof()
        await writer.drain()

    async def _udp(self, reader, writer, header, f, up, up_cfb, down, down_cfb):
        loop = asyncio.get_running_loop()
        family = socket.AF_INET6 if ":" in f["address"] else socket.AF_INET
        sock = socket.socket(family, socket.SOCK_DGRAM)
        sock.setblocking(False)
        try:
            await loop.sock_connect(sock, (f["address"], f["port"]))
            writer.write(header)

            async def downlink():
                while True:
                    data = await loop.sock_recv(sock, 65535)
                    out = b"".join(down.write(data))
                    writer.write(down_cfb.update(out) if down_cfb else out)
                    await writer.drain()

            task = asyncio.ensure_future(downlink())
            try:
                await self._uplink(reader, up, up_cfb, sock.send, None, None)
            finally:
                task.cancel()
        finally:
            sock.close()


def parse_instruction(plain):
    if len(plain) < 42 or plain[0] != 1:
        raise Refused("malformed request header")
    if struct.unpack(">I", plain[-4:])[0] != o.fnv1a32(plain[:-4]):
        raise Refused("request header hash mismatch")
    f = {
        "iv": plain[1:17],
        "key": plain[17:33],
        "response_header": plain[33],
        "option": plain[34],
        "padding": plain[35] >> 4,
        "security": plain[35] & 0x0F,
        "command": plain[37],
        "address": None,
        "port": 0,
    }
    if f["command"] == 3:
        return f
    if f["command"] not in (1, 2):
        raise Refused("unknown command %d" % f["command"])
    f["port"] = struct.unpack(">H", plain[38:40])[0]
    atype = plain[40]
    if atype == 1:
        f["address"] = socket.inet_ntop(socket.AF_INET, plain[41:45])
    elif atype == 3:
        f["address"] = socket.inet_ntop(socket.AF_INET6, plain[41:57])
    elif atype == 2:
        f["address"] = plain[42:42 + plain[41]].decode("ascii", "replace")
    else:
        raise Refused("unknown address type %d" % atype)
    return f


def parse_switch_account(text):
    host, port, uid, alter, valid = text.rsplit(":", 4)
    return o.switch_account_data(host, int(port), o.uuid_bytes(uid), int(alter), 0, int(valid))


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--listen", default="127.0.0.1:0", help="HOST:PORT (port 0: any free port)")
    ap.add_argument("--uuid", action="append", required=True, help="a user id (repeatable)")
    ap.add_argument("--alter-ids", type=int, default=0, help="alternative ids per user")
    ap.add_argument("--damage", choices=["length", "header", "chunk"],
                    help="spoil one byte of every response (to test the client's refusals)")
    ap.add_argument("--switch-account", help="HOST:PORT:UUID:ALTER_IDS:VALID_MIN announced in "
                    "every response (an empty HOST means the server's own address)")
    args = ap.parse_args(argv)
    host, port = args.listen.rsplit(":", 1)
    users = [User(u, args.alter_ids) for u in args.uuid]
    sa = parse_switch_account(args.switch_account) if args.switch_account else None
    small_socket_reads()
    server = Server(users, sa, damage=args.damage)

    def ready(bound):
        print("listening %d" % bound, flush=True)

    try:
        asyncio.run(serve(server, host.strip("[]"), int(port), ready))
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
