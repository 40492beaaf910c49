"""What the test servers share: server TLS over an asyncio stream on memory buffers, so the bytes
beneath stay in the server's hands (a record at a time, or raw after a switch), exact reads over a
source of byte chunks, their TLS context, socket reads and listening loop."""

import asyncio
import ssl

# asyncio's socket reads stay below the C library's mmap threshold: larger ones map and unmap a
# buffer each time, which costs the servers three quarters of their throughput.
READ_SIZE = 65536


class MemoryTls:
    """Server TLS over an asyncio stream; `read` hands out one record's plaintext at a time."""

    def __init__(self, ctx, reader, writer):
        self.inc, self.out = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.obj = ctx.wrap_bio(self.inc, self.out, server_side=True)
        self.reader, self.writer = reader, writer

    async def _fill(self):
        data = await self.reader.read(READ_SIZE)
        if not data:
            self.inc.write_eof()
            return False
        self.inc.write(data)
        return True

    def _flush(self):
        d = self.out.read()
        if d:
            self.writer.write(d)

    async def handshake(self):
        while True:
            try:
                self.obj.do_handshake()
                self._flush()
                await self.writer.drain()
                return
            except ssl.SSLWantReadError:
                self._flush()
                await self.writer.drain()
                if not await self._fill():
                    raise ConnectionError("the client left during the TLS handshake")

    def version(self):
        return self.obj.version()

    async def read(self):
        """One TLS record's data; b"" at the end."""
        while True:
            try:
                return self.obj.read(READ_SIZE)
            except ssl.SSLWantReadError:
                if not await self._fill():
                    return b""
            except (ssl.SSLZeroReturnError, ssl.SSLEOFError):
                return b""

    async def write(self, data):
        self.obj.write(data)
        self._flush()
        await self.writer.drain()

    def close_notify(self):
        try:
            self.obj.unwrap()
        except ssl.SSLError:
            pass
        self._flush()


class ChunkReader:
    """Exact reads over a source of byte chunks (an async callable returning b"" or None at the
    end)."""

    def __init__(self, source, initial=b""):
        self.source = source
        self.buf = bytearray(initial)

    async def readexactly(self, n):
        while len(self.buf) < n:
            chunk = await self.source()
            if not chunk:
                raise asyncio.IncompleteReadError(bytes(self.buf), n)
            self.buf += chunk
        out = bytes(self.buf[:n])
        del self.buf[:n]
        return out

    async def read(self):
        if self.buf:
            out = bytes(self.buf)
            self.buf.clear()
            return out
        return await self.source()

    def take_buffered(self):
        out = bytes(self.buf)
        self.buf.clear()
        return out


def small_socket_reads():
    """Keeps asyncio's socket reads below the C library's mmap threshold (128 KiB): a fresh
    256 KiB mapping per read, page-faulted in and unmapped again, costs more than the copy."""
    from asyncio import selector_events

    selector_events._SelectorSocketTransport.max_size = 64 * 1024


def make_ssl_context(cert, key, tls_max=None):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    if tls_max == "1.2":
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    # Tickets would be the server's own records after the handshake; none keeps the stream plain
    # and the count of handshakes exact.
    ctx.num_tickets = 0
    return ctx


async def both(a, b):
    """Runs the two directions until both end; the first failure cancels the other."""
    tasks = [asyncio.ensure_future(a), asyncio.ensure_future(b)]
    try:
        await asyncio.wait(tasks, return_when=asyncio.FIRST_EXCEPTION)
    finally:
        for t in tasks:
            t.cancel()
    for t in tasks:
        if t.done() and not t.cancelled() and t.exception():
            raise t.exception()


async def serve(server, host, port, ready=None):
    """Serves `server.handle` on HOST:PORT; `ready` gets the bound port."""
    srv = await asyncio.start_server(server.handle, host, port)
    if ready:
        ready(srv.sockets[0].getsockname()[1])
    async with srv:
        await srv.serve_forever()
