"""AES-GCM (128 or 256 by the key's length) and ChaCha20-Poly1305 on libcrypto's EVP interface through ctypes, for the test
servers' data path: one cipher context per direction, keyed once, given a fresh nonce per message.
python3-cryptography sets a context up for every message, which caps a server at a fraction of
what the clients under test move. The calls mirror python3-cryptography's AEAD classes, and the
tests hold the two against each other."""

import ctypes
import ctypes.util

_EVP_CTRL_AEAD_SET_IVLEN = 0x9
_EVP_CTRL_AEAD_GET_TAG = 0x10
_EVP_CTRL_AEAD_SET_TAG = 0x11
TAG = 16

_lib = None


def _load():
    global _lib
    if _lib is None:
        name = ctypes.util.find_library("crypto") or "libcrypto.so.3"
        lib = ctypes.CDLL(name)
        lib.EVP_CIPHER_CTX_new.restype = ctypes.c_void_p
        lib.EVP_CIPHER_CTX_free.argtypes = [ctypes.c_void_p]
        for f in ("EVP_aes_128_gcm", "EVP_aes_256_gcm", "EVP_chacha20_poly1305"):
            getattr(lib, f).restype = ctypes.c_void_p
        init_args = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_char_p,
                     ctypes.c_char_p]
        lib.EVP_CipherInit_ex.argtypes = init_args + [ctypes.c_int]
        lib.EVP_CipherUpdate.argtypes = [ctypes.c_void_p, ctypes.c_void_p,
                                         ctypes.POINTER(ctypes.c_int), ctypes.c_char_p,
                                         ctypes.c_int]
        lib.EVP_CipherFinal_ex.argtypes = [ctypes.c_void_p, ctypes.c_void_p,
                                           ctypes.POINTER(ctypes.c_int)]
        lib.EVP_CIPHER_CTX_ctrl.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                            ctypes.c_void_p]
        _lib = lib
    return _lib


class InvalidTag(Exception):
    pass


class _Ctx:
    def __init__(self, cipher, key, encrypt):
        lib = _load()
        self._lib = lib
        self._ctx = lib.EVP_CIPHER_CTX_new()
        if not self._ctx:
            raise MemoryError("EVP_CIPHER_CTX_new")
        if lib.EVP_CipherInit_ex(self._ctx, cipher, None, None, None, int(encrypt)) != 1:
            raise ValueError("cipher init failed")
        lib.EVP_CIPHER_CTX_ctrl(self._ctx, _EVP_CTRL_AEAD_SET_IVLEN, 12, None)
        if lib.EVP_CipherInit_ex(self._ctx, None, None, key, None, -1) != 1:
            raise ValueError("cipher key refused")
        self._n = ctypes.c_int(0)

    def __del__(self):
        if getattr(self, "_ctx", None):
            self._lib.EVP_CIPHER_CTX_free(self._ctx)
            self._ctx = None

    def run(self, nonce, data, tag=None):
        lib, ctx = self._lib, self._ctx
        lib.EVP_CipherInit_ex(ctx, None, None, None, nonce, -1)
        out = ctypes.create_string_buffer(len(data) + TAG)
        n = self._n
        if data and lib.EVP_CipherUpdate(ctx, out, ctypes.byref(n), data, len(data)) != 1:
            raise ValueError("cipher update failed")
        if tag is not None:
            lib.EVP_CIPHER_CTX_ctrl(ctx, _EVP_CTRL_AEAD_SET_TAG, TAG, tag)
        final = ctypes.c_int(0)
        if lib.EVP_CipherFinal_ex(ctx, ctypes.byref(out, len(data)), ctypes.byref(final)) != 1:
            raise InvalidTag()
        if tag is None:
            lib.EVP_CIPHER_CTX_ctrl(ctx, _EVP_CTRL_AEAD_GET_TAG, TAG,
                                    ctypes.byref(out, len(data)))
            return out.raw[:len(data) + TAG]
        return out.raw[:len(data)]


class Aead:
    """encrypt(nonce, data, None) → ciphertext and tag; decrypt(nonce, sealed, None) → data or
    InvalidTag. Additional data is not supported (the bodies have none)."""

    def __init__(self, chacha, key):
        lib = _load()
        if chacha:
            cipher = lib.EVP_chacha20_poly1305()
        elif len(key) == 32:
            cipher = lib.EVP_aes_256_gcm()
        else:
            cipher = lib.EVP_aes_128_gcm()
        self._enc = _Ctx(cipher, bytes(key), True)
        self._dec = _Ctx(cipher, bytes(key), False)

    def encrypt(self, nonce, data, aad):
        assert aad is None
        return self._enc.run(bytes(nonce), bytes(data))

    def decrypt(self, nonce, sealed, aad):
        assert aad is None
        if len(sealed) < TAG:
            raise InvalidTag()
        return self._dec.run(bytes(nonce), bytes(sealed[:-TAG]), bytes(sealed[-TAG:]))


def factory(security, key):
    """For the VMess body codecs: security 3 is AES-128-GCM, 4 ChaCha20-Poly1305."""
    return Aead(security == 4, key)
