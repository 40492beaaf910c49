#!/usr/bin/env python3
"""Prints a fresh ECH key set list and its ECHConfigList, each in base64 on a line of its own.

One configuration (version 0xfe0d) for the public name given, DHKEM(X25519, HKDF-SHA256) with
HKDF-SHA256 and AES-128-GCM; the key set list holds the private key and the configuration, each
behind a 2-byte length, as the TLS settings' ech_key carries it.

  ech_keys.py PUBLIC_NAME [CONFIG_ID]
"""
import base64
import struct
import sys

from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, NoEncryption, PrivateFormat, PublicFormat


def vec(width, data):
    return struct.pack(">H" if width == 2 else ">B", len(data)) + data


def main():
    name = sys.argv[1].encode()
    config_id = int(sys.argv[2]) if len(sys.argv) > 2 else 0
    key = X25519PrivateKey.generate()
    private = key.private_bytes(Encoding.Raw, PrivateFormat.Raw, NoEncryption())
    public = key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
    contents = (struct.pack(">BH", config_id, 0x0020) + vec(2, public) +
                vec(2, struct.pack(">HH", 0x0001, 0x0001)) + struct.pack(">B", 0) +
                vec(1, name) + vec(2, b""))
    config = struct.pack(">H", 0xFE0D) + vec(2, contents)
    print(base64.b64encode(vec(2, private) + vec(2, config)).decode())
    print(base64.b64encode(vec(2, config)).decode())


if __name__ == "__main__":
    main()
