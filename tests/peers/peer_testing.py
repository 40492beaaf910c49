"""What the test servers' self-tests share: a self-signed certificate for a name, echo targets
for TCP and UDP, a test server run as a program of its own, and a table of requests each sent on
a connection of its own."""

import ast
import asyncio
import datetime
import os
import ssl
import subprocess
import threading

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID


def make_cert(folder, name):
    key = ec.generate_private_key(ec.SECP256R1())
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)])
    now = datetime.datetime.utcnow()
    cert = (x509.CertificateBuilder().subject_name(subject).issuer_name(subject)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=1))
            .add_extension(x509.SubjectAlternativeName([x509.DNSName(name)]), critical=False)
            .sign(key, hashes.SHA256()))
    cp, kp = os.path.join(folder, name + ".pem"), os.path.join(folder, name + ".key")
    with open(cp, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    with open(kp, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    return cp, kp


async def echo_tcp(reader, writer):
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            writer.write(data)
            await writer.drain()
    finally:
        writer.close()


class EchoUdp(asyncio.DatagramProtocol):
    def connection_made(self, transport):
        self.t = transport

    def datagram_received(self, data, addr):
        self.t.sendto(b"echo:" + data, addr)


class ExternalServer:
    """A test server run as a program of its own (the C++ ones of tests/peers) in place of the
    in-process Python server: its port, and the records it writes on standard error as lines
    "PREFIX: {...}" (Python literals), collected in `records` as they come. A subclass that keeps
    other lines overrides `take`; what it needs must be set before this starts the program."""

    def __init__(self, argv, prefix=None):
        self.prefix = prefix
        self.records = []
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("listening "):
            self.proc.kill()
            raise RuntimeError("%s did not start: %s %s" % (argv[0], line,
                                                              self.proc.stderr.read()))
        self.port = int(line.split()[1])
        self.reader = threading.Thread(target=self._collect, daemon=True)
        self.reader.start()

    def _collect(self):
        for line in self.proc.stderr:
            self.take(line)

    def take(self, line):
        """One line of the program's standard error, on the thread that reads them."""
        if line.startswith(self.prefix + ": "):
            self.records.append(ast.literal_eval(line.split(": ", 1)[1]))

    def close(self):
        self.proc.terminate()
        self.proc.wait(30)
        self.reader.join(30)
        self.proc.stdout.close()
        self.proc.stderr.close()


def each_request(test, cases, answer, check):
    """Each case (name, request, expected) of a server's table as a subtest of its own, with the
    server's records emptied: the request goes out on a connection of its own (`test.connect()`),
    `answer(tls)` (a coroutine) reads what comes back, and `check(got, expected)` judges it."""
    for name, data, want in cases:
        with test.subTest(name):
            test.server.records.clear()

            async def go():
                tls = await test.connect()
                await tls.write(data)
                return await answer(tls)

            check(test.arun(go()), want)


class ClientTls:
    """A scripted client's TLS on memory buffers, able to go on raw beneath it as a server that
    switched to direct copy does: `raw_write` sends beneath TLS, `switch_read` reads beneath it
    after what TLS already holds."""

    def __init__(self, reader, writer, ctx, name="proxy.test", server_side=False):
        self.inc, self.out = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.obj = ctx.wrap_bio(self.inc, self.out, server_side=server_side,
                                server_hostname=None if server_side else name)
        self.reader, self.writer = reader, writer
        self.raw_read = self.raw_write = False
        self.backlog = []

    async def handshake(self):
        while True:
            try:
                self.obj.do_handshake()
                self.flush()
                return
            except ssl.SSLWantReadError:
                self.flush()
                data = await self.reader.read(65536)
                if not data:
                    raise ConnectionError("eof")
                self.inc.write(data)

    def flush(self):
        d = self.out.read()
        if d:
            self.writer.write(d)

    async def write(self, data):
        if self.raw_write:
            self.writer.write(data)
        else:
            self.obj.write(data)
            self.flush()
        await self.writer.drain()

    async def read(self):
        """The next bytes, b"" at the end."""
        if self.raw_read:
            if self.backlog:
                return self.backlog.pop(0)
            return await self.reader.read(65536)
        while True:
            try:
                return self.obj.read(65536)
            except ssl.SSLWantReadError:
                data = await self.reader.read(65536)
                if not data:
                    return b""
                self.inc.write(data)
            except (ssl.SSLZeroReturnError, ssl.SSLEOFError):
                return b""

    def switch_read(self):
        """Reads go beneath TLS: what TLS holds comes first."""
        self.raw_read = True
        while self.obj.pending():
            self.backlog.append(self.obj.read(self.obj.pending()))
        raw = self.inc.read()
        if raw:
            self.backlog.append(raw)
