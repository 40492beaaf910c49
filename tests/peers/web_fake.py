#!/usr/bin/python3
"""A small web server for the desktop's HTTP tests, on loopback only, plain or HTTPS.

    web_fake.py --make-ca DIR
        writes DIR/ca.pem (a test authority), DIR/leaf.pem and DIR/leaf.key (a certificate it
        signed for "localhost" and 127.0.0.1) and DIR/other.pem, DIR/other.key (one for
        "elsewhere.example" only), then exits.
    web_fake.py --port-file F [--cert C --key K] [--root R] [--log L]
        serves until killed; writes its port to F once it listens.

Paths:
    /files/NAME     the file NAME of --root (404 when absent)
    /status/CODE    answers CODE with the body "error page CODE"
    /redirect/N     302 to /redirect/N-1; /redirect/0 answers "landed"
    /big/N          N bytes of "x"
    /stall          reads the request and never answers
    /proxied/NAME   the file NAME of --root to clients other than 127.0.0.1, 404 to 127.0.0.1
    /api/upload-logs
                    the log endpoint: 200 when "Authorization" is the lowercase hex HMAC-SHA256,
                    under --hmac-key, of the UTF-8 form of the body's first 1024 UTF-16 code
                    units; 401 otherwise. --fail-uploads N answers the first N uploads 500.
    anything else   404
Every request is appended to --log as one JSON line: method, path, headers, body (Base64).
"""

import argparse
import base64
import hashlib
import hmac
import datetime
import http.server
import ipaddress
import json
import os
import ssl
import sys
import threading
import time


def make_ca(folder):
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID

    now = datetime.datetime.utcnow()
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Kivo test authority")])
    ca = (x509.CertificateBuilder().subject_name(ca_name).issuer_name(ca_name)
          .public_key(ca_key.public_key()).serial_number(x509.random_serial_number())
          .not_valid_before(now - datetime.timedelta(days=1))
          .not_valid_after(now + datetime.timedelta(days=2))
          .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
          .add_extension(x509.KeyUsage(digital_signature=True, key_cert_sign=True, crl_sign=True,
                                       content_commitment=False, key_encipherment=False,
                                       data_encipherment=False, key_agreement=False,
                                       encipher_only=False, decipher_only=False), critical=True)
          .sign(ca_key, hashes.SHA256()))
    pem = serialization.Encoding.PEM
    with open(os.path.join(folder, "ca.pem"), "wb") as f:
        f.write(ca.public_bytes(pem))
    for stem, cn, names in (
            ("leaf", "localhost",
             [x509.DNSName("localhost"), x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]),
            ("other", "elsewhere.example", [x509.DNSName("elsewhere.example")])):
        key = ec.generate_private_key(ec.SECP256R1())
        leaf = (x509.CertificateBuilder()
                .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)]))
                .issuer_name(ca_name).public_key(key.public_key())
                .serial_number(x509.random_serial_number())
                .not_valid_before(now - datetime.timedelta(days=1))
                .not_valid_after(now + datetime.timedelta(days=2))
                .add_extension(x509.SubjectAlternativeName(names), critical=False)
                .sign(ca_key, hashes.SHA256()))
        with open(os.path.join(folder, stem + ".pem"), "wb") as f:
            f.write(leaf.public_bytes(pem))
        with open(os.path.join(folder, stem + ".key"), "wb") as f:
            f.write(key.private_bytes(pem, serialization.PrivateFormat.PKCS8,
                                      serialization.NoEncryption()))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    root = None
    log_path = None
    hmac_key = None
    fail_uploads = 0
    log_lock = threading.Lock()

    def log_message(self, *args):
        pass

    def _record(self, body):
        if not self.log_path:
            return
        line = json.dumps({"method": self.command, "path": self.path,
                           "headers": {k.lower(): v for k, v in self.headers.items()},
                           "body": base64.b64encode(body).decode()})
        with self.log_lock, open(self.log_path, "a") as f:
            f.write(line + "\n")

    def _send(self, code, body, headers=()):
        self.send_response(code)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _handle(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        self._record(body)
        parts = self.path.split("?", 1)[0].strip("/").split("/")
        if parts[0] == "files" and len(parts) == 2 and self.root:
            name = os.path.basename(parts[1])
            path = os.path.join(self.root, name)
            if name and os.path.isfile(path):
                with open(path, "rb") as f:
                    return self._send(200, f.read())
            return self._send(404, b"no such file")
        if parts[0] == "proxied" and len(parts) == 2 and self.root:
            path = os.path.join(self.root, os.path.basename(parts[1]))
            if self.client_address[0] != "127.0.0.1" and os.path.isfile(path):
                with open(path, "rb") as f:
                    return self._send(200, f.read())
            return self._send(404, b"not for direct clients")
        if parts[0] == "status" and len(parts) == 2 and parts[1].isdigit():
            code = int(parts[1])
            return self._send(code, b"error page %d" % code)
        if parts[0] == "redirect" and len(parts) == 2 and parts[1].isdigit():
            n = int(parts[1])
            if n == 0:
                return self._send(200, b"landed")
            return self._send(302, b"", [("Location", "/redirect/%d" % (n - 1))])
        if parts[0] == "big" and len(parts) == 2 and parts[1].isdigit():
            return self._send(200, b"x" * int(parts[1]))
        if self.path == "/api/upload-logs" and self.command == "POST":
            text = body.decode("utf-8")
            units = text.encode("utf-16-le")[:2048].decode("utf-16-le", errors="ignore")
            want = hmac.new((self.hmac_key or "").encode(), units.encode("utf-8"),
                            hashlib.sha256).hexdigest()
            if not hmac.compare_digest(want, self.headers.get("Authorization", "")):
                return self._send(401, b"bad signature")
            if Handler.fail_uploads > 0:
                Handler.fail_uploads -= 1
                return self._send(500, b"try later")
            return self._send(200, b"ok")
        if parts[0] == "stall":
            time.sleep(120)
            return
        return self._send(404, b"not found")

    do_GET = do_POST = do_PUT = do_HEAD = _handle


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--make-ca")
    p.add_argument("--port-file")
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--root")
    p.add_argument("--log")
    p.add_argument("--hmac-key")
    p.add_argument("--fail-uploads", type=int, default=0)
    a = p.parse_args()
    if a.make_ca:
        make_ca(a.make_ca)
        return 0
    Handler.root = a.root
    Handler.log_path = a.log
    Handler.hmac_key = a.hmac_key
    Handler.fail_uploads = a.fail_uploads
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if a.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(a.cert, a.key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    tmp = a.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(tmp, a.port_file)
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())
