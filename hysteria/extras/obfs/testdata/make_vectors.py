#!/usr/bin/env python3
"""Writes the BLAKE2b-256 and Salamander vectors the obfuscation tests read.

The digests come from Python's own hashlib.blake2b(digest_size=32), an implementation apart from
libgcrypt's. Inputs are drawn from a fixed seed, so running this again gives the same files.
Lines: hex input, a space, hex digest ("-" for the empty input).
"""
import hashlib
import os
import random

here = os.path.dirname(os.path.abspath(__file__))
rng = random.Random(20261229)


def hx(b):
    return b.hex() if b else "-"


# Lengths around BLAKE2b's 128-byte block first, then random ones.
lengths = [0, 1, 63, 64, 127, 128, 129, 255, 256, 257, 1000]
while len(lengths) < 1000:
    lengths.append(rng.randrange(0, 160))
with open(os.path.join(here, "blake2b256.txt"), "w") as f:
    for n in lengths:
        data = bytes(rng.randrange(256) for _ in range(n))
        f.write(f"{hx(data)} {hashlib.blake2b(data, digest_size=32).hexdigest()}\n")

# Salamander datagrams: password, salt, plain, wire (salt then plain XOR key, key repeating).
with open(os.path.join(here, "salamander.txt"), "w") as f:
    for psk_len, plain_len in [(4, 1), (5, 32), (16, 33), (32, 100), (11, 1200)]:
        psk = bytes(rng.randrange(256) for _ in range(psk_len))
        salt = bytes(rng.randrange(256) for _ in range(8))
        plain = bytes(rng.randrange(256) for _ in range(plain_len))
        key = hashlib.blake2b(psk + salt, digest_size=32).digest()
        wire = salt + bytes(b ^ key[i % 32] for i, b in enumerate(plain))
        f.write(f"{psk.hex()} {plain.hex()} {wire.hex()}\n")
