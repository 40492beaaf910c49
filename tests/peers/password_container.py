#!/usr/bin/env python3
"""Reads and writes password containers without the program's code, for its tests.

Container: 16 bytes of salt, 16 bytes of IV, then AES-256-CBC (PKCS#7) of the plaintext. The key
is U10000 of U1 = HMAC-SHA-256(salt, password), Un = HMAC-SHA-256(salt, U(n-1)). The cipher is
the openssl command's.

  password_container.py encrypt PASSWORD < plain > container
  password_container.py decrypt PASSWORD < container > plain    (status 1 when openssl refuses)
"""

import hashlib
import hmac
import os
import subprocess
import sys


def derive_key(password: bytes, salt: bytes) -> bytes:
    u = hmac.new(salt, password, hashlib.sha256).digest()
    for _ in range(2, 10001):
        u = hmac.new(salt, u, hashlib.sha256).digest()
    return u


def openssl(decrypt: bool, key: bytes, iv: bytes, data: bytes) -> subprocess.CompletedProcess:
    args = ["openssl", "enc", "-aes-256-cbc", "-K", key.hex(), "-iv", iv.hex()]
    if decrypt:
        args.insert(2, "-d")
    return subprocess.run(args, input=data, capture_output=True, check=False)


def main() -> int:
    mode, password = sys.argv[1], sys.argv[2].encode("utf-8")
    data = sys.stdin.buffer.read()
    if mode == "encrypt":
        salt, iv = os.urandom(16), os.urandom(16)
        done = openssl(False, derive_key(password, salt), iv, data)
        out = salt + iv + done.stdout
    elif mode == "decrypt":
        if len(data) < 32:
            sys.stderr.write("too small\n")
            return 1
        salt, iv = data[:16], data[16:32]
        done = openssl(True, derive_key(password, salt), iv, data[32:])
        out = done.stdout
    else:
        sys.stderr.write("unknown mode\n")
        return 2
    if done.returncode != 0:
        sys.stderr.buffer.write(done.stderr)
        return 1
    sys.stdout.buffer.write(out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
