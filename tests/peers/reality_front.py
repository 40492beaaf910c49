"""A REALITY server's front for the test servers, from the wire description: the first TLS record
of a connection is read whole and, when its ClientHello proves that the client knows the server's
key (the X25519 share and the server's private key give a key that opens the session id, sealed
with AES-GCM over the whole hello with its session id zeroed) and carries an accepted short id and
a time close to ours, the client is handshaken by libssl with a certificate made for it: an
Ed25519 key whose signature field is HMAC-SHA512 of the public key under that key. Any other
connection is relayed unchanged to the real site."""

import asyncio
import ctypes
import datetime
import hashlib
import hmac
import os
import ssl
import struct
import tempfile
import time

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.x509.oid import NameOID

from memory_tls import READ_SIZE

# ---------------------------------------------------------------- libssl, told of Ed25519

# The browsers' hellos do not list Ed25519, which a REALITY server signs with. Python's ssl has
# no hook before libssl picks the signature scheme, so the client-hello callback of the context's
# SSL_CTX is set through the C library: it writes Ed25519 over the last entry of the list libssl
# parses (the transcript keeps the bytes that came, recorded when the message arrived).
_libssl = ctypes.CDLL("libssl.so.3")
_HELLO_CB = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.POINTER(ctypes.c_int),
                             ctypes.c_void_p)
_libssl.SSL_client_hello_get0_ext.argtypes = [
    ctypes.c_void_p, ctypes.c_uint, ctypes.POINTER(ctypes.c_void_p),
    ctypes.POINTER(ctypes.c_size_t)]
_libssl.SSL_CTX_set_client_hello_cb.argtypes = [ctypes.c_void_p, _HELLO_CB, ctypes.c_void_p]
_libssl.SSL_CTX_set_client_hello_cb.restype = None


def _allow_ed25519(ssl_ptr, _al, _arg):
    data, size = ctypes.c_void_p(), ctypes.c_size_t()
    if _libssl.SSL_client_hello_get0_ext(ssl_ptr, 13, ctypes.byref(data), ctypes.byref(size)) != 1:
        return 1
    raw = (ctypes.c_ubyte * size.value).from_address(data.value)
    n = raw[0] << 8 | raw[1]
    if n < 2 or n + 2 > size.value:
        return 1
    algs = {raw[i] << 8 | raw[i + 1] for i in range(2, 2 + n, 2)}
    if 0x0807 not in algs:
        raw[n], raw[n + 1] = 0x08, 0x07
    return 1


_hello_cb = _HELLO_CB(_allow_ed25519)


def _ssl_ctx_pointer(ctx):
    # PySSLContext begins with PyObject_HEAD and then its SSL_CTX pointer.
    return ctypes.c_void_p.from_address(id(ctx) + 2 * ctypes.sizeof(ctypes.c_void_p)).value


# ---------------------------------------------------------------- authentication


def parse_hello(record):
    """(handshake message, offset of the session id in it, random, session id, X25519 share,
    server name) of a record holding one whole ClientHello, or None."""
    if len(record) < 9 or record[0] != 22 or record[5] != 1:
        return None
    mlen = int.from_bytes(record[6:9], "big")
    msg = record[5:9 + mlen]
    if len(msg) != 4 + mlen:
        return None
    try:
        i = 4 + 2
        random = msg[i:i + 32]
        i += 32
        sl = msg[i]
        sid_off = i + 1
        sid = msg[sid_off:sid_off + sl]
        i = sid_off + sl
        i += 2 + int.from_bytes(msg[i:i + 2], "big")
        i += 1 + msg[i]
        end = i + 2 + int.from_bytes(msg[i:i + 2], "big")
        i += 2
        share, name = None, ""
        while i + 4 <= end:
            t, ln = struct.unpack(">HH", msg[i:i + 4])
            body = msg[i + 4:i + 4 + ln]
            i += 4 + ln
            if t == 51:
                j = 2
                while j + 4 <= len(body):
                    g, kl = struct.unpack(">HH", body[j:j + 4])
                    if g == 0x001D and kl == 32:
                        share = body[j + 4:j + 4 + kl]
                    j += 4 + kl
            elif t == 0 and len(body) >= 5:
                name = body[5:5 + int.from_bytes(body[3:5], "big")].decode("ascii", "replace")
        return msg, sid_off, random, sid, share, name
    except IndexError:
        return None


def make_certificate(auth_key, name):
    """PEM files (certificate, key) of an Ed25519 certificate whose signature is the HMAC."""
    key = Ed25519PrivateKey.generate()
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name or "reality")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(subject).issuer_name(subject)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(hours=1))
            .not_valid_after(now + datetime.timedelta(hours=1)).sign(key, None))
    der = bytearray(cert.public_bytes(serialization.Encoding.DER))
    pub = key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    # The Ed25519 signature is the certificate's last 64 bytes.
    der[-64:] = hmac.new(auth_key, pub, hashlib.sha512).digest()
    patched = x509.load_der_x509_certificate(bytes(der))
    return (patched.public_bytes(serialization.Encoding.PEM),
            key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                              serialization.NoEncryption()))


class RealityFront:
    def __init__(self, private_key, short_ids, dest, max_time_diff=60.0):
        self.key = X25519PrivateKey.from_private_bytes(private_key)
        self.short_ids = {s.ljust(8, b"\0") for s in short_ids}
        self.dest = dest
        self.max_time_diff = max_time_diff

    def authenticate(self, record):
        """The shared key when the hello proves the client, else the reason it does not."""
        parsed = parse_hello(record)
        if parsed is None:
            return None, "no whole ClientHello"
        msg, sid_off, random, sid, share, _name = parsed
        if len(sid) != 32 or share is None:
            return None, "no session id or no X25519 share"
        shared = self.key.exchange(X25519PublicKey.from_public_bytes(share))
        auth = HKDF(hashes.SHA256(), 32, random[:20], b"REALITY").derive(shared)
        aad = msg[:sid_off] + b"\0" * 32 + msg[sid_off + 32:]
        try:
            plain = AESGCM(auth).decrypt(random[20:], sid, aad)
        except Exception:
            return None, "session id does not open"
        if plain[8:16] not in self.short_ids:
            return None, "short id not accepted"
        if abs(time.time() - int.from_bytes(plain[4:8], "big")) > self.max_time_diff:
            return None, "time too far off"
        return auth, "version %d.%d.%d" % tuple(plain[:3])

    def context(self, auth_key, name):
        cert_pem, key_pem = make_certificate(auth_key, name)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.minimum_version = ssl.TLSVersion.TLSv1_3
        ctx.num_tickets = 0
        with tempfile.TemporaryDirectory() as d:
            cp, kp = os.path.join(d, "c.pem"), os.path.join(d, "k.pem")
            with open(cp, "wb") as f:
                f.write(cert_pem)
            with open(kp, "wb") as f:
                f.write(key_pem)
            ctx.load_cert_chain(cp, kp)
        _libssl.SSL_CTX_set_client_hello_cb(_ssl_ctx_pointer(ctx), _hello_cb, None)
        return ctx

    async def accept(self, reader, writer):
        """(context, first record) for an authenticated client; None after relaying any other
        connection to the real site until it ends. The reason goes to `self.last`."""
        head = await reader.readexactly(5)
        record = head + await reader.readexactly(int.from_bytes(head[3:5], "big"))
        auth, why = self.authenticate(record)
        self.last = why
        if auth is not None:
            return self.context(auth, parse_hello(record)[5]), record
        host, port = self.dest.rsplit(":", 1)
        site_r, site_w = await asyncio.open_connection(host, int(port))
        site_w.write(record)

        async def pump(r, w):
            try:
                while True:
                    data = await r.read(READ_SIZE)
                    if not data:
                        break
                    w.write(data)
                    await w.drain()
                if w.can_write_eof():
                    w.write_eof()
            except (ConnectionError, OSError):
                pass

        await asyncio.gather(pump(reader, site_w), pump(site_r, writer))
        site_w.close()
        return None
