/*
 * Encrypts and decrypts byte strings and whole files under a password. A container is the salt,
 * then the IV, then AES-256-CBC ciphertext, and the key comes from the password and that salt
 * through repeated HMAC-SHA-256. The plain functions work on the calling thread; the overloads
 * that take a pool move their arguments into a job and run it there. The file functions read the
 * whole input into memory, transform it and replace the output in one step. Failures come back as
 * results, except that key derivation throws when HMAC cannot be set up.
 */
#include "ui/utils/encrypt.h"

#include "ui/common/utils.h"
#include "ui/utils/atomic_write.h"

#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

namespace corvane::utils {
namespace {

// Offset of the ciphertext in a container, and the least size a container must have before its
// salt and IV may be read.
constexpr size_t kHeader = kContainerSaltSize + kContainerIvSize;

quarl::Error OpensslError(std::string_view what) {
  // Takes the oldest queued error and clears the rest, so that a later failure is not reported
  // with a stale cause. OpenSSL keeps this queue per thread, so call this on the thread where the
  // failure happened.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return quarl::errors::New(std::string(what));
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return quarl::errors::New(fmt::format("{}: {}", what, text));
}

// One deleter for three OpenSSL types; the pointer's type picks the overload.
struct MacDeleter {
  void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// Runs the cipher over `in` in one direction.
quarl::Result<std::string> Crypt(bool encrypt, const std::array<uint8_t, 32>& key,
                                 const uint8_t* iv, std::string_view in) {
  std::unique_ptr<EVP_CIPHER_CTX, MacDeleter> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return quarl::Err(OpensslError("cipher context"));
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv, encrypt ? 1 : 0) !=
      1) {
    return quarl::Err(OpensslError("cipher init"));
  }
  // Room for one more AES block than the input. Encryption adds 1 to 16 bytes of padding, so 32
  // bytes become 48.
  std::string out(in.size() + 16, '\0');
  int n = 0;
  int total = 0;
  // EVP_CipherUpdate takes an int length: feed very large inputs in pieces.
  constexpr size_t kPiece = size_t{1} << 30;
  // The context carries its state from piece to piece, so the result is the same as from a single
  // call. Empty input skips the loop and is left to the final step.
  for (size_t off = 0; off < in.size(); off += kPiece) {
    const size_t len = std::min(kPiece, in.size() - off);
    if (EVP_CipherUpdate(ctx.get(), reinterpret_cast<uint8_t*>(out.data()) + total, &n,
                         reinterpret_cast<const uint8_t*>(in.data()) + off,
                         static_cast<int>(len)) != 1) {
      return quarl::Err(OpensslError(encrypt ? "encryption failed" : "decryption failed"));
    }
    total += n;
  }
  // Encrypting, this writes the padded last block; decrypting, it checks the padding and strips
  // it, so damaged data or a wrong password can surface here as an error.
  if (EVP_CipherFinal_ex(ctx.get(), reinterpret_cast<uint8_t*>(out.data()) + total, &n) != 1) {
    return quarl::Err(OpensslError(encrypt ? "encryption failed" : "decryption failed"));
  }
  total += n;
  // For 5 bytes of plaintext the buffer has 21: the update writes none, the final step writes 16,
  // and the rest is cut off.
  out.resize(static_cast<size_t>(total));
  return out;
}

std::string Base64(std::string_view bytes) {
  // Four characters for every started group of three bytes, plus the NUL that `EVP_EncodeBlock`
  // appends. For 5 bytes that is 4 * 2 + 1 = 9; the call returns 8, and the resize drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Takes the error number as an argument, because a call made in between, such as `close`, may
// change `errno`.
quarl::Error FileError(std::string_view what, const std::string& path, int err) {
  return quarl::errors::New(fmt::format("{} {}: {}", what, path, std::strerror(err)));
}

quarl::Result<std::string> ReadWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return quarl::Err(FileError("cannot open", path, errno));
  std::string out;
  struct stat st {};
  // The size is just a hint to avoid reallocations. The loop reads until the end of the file, so
  // one that grows or reports no size is still read in full.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return quarl::Err(FileError("cannot read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Replaces `path` in one step, so that a failed or cut write never leaves half a database where
// the caller expects a whole one (the output may be the input itself).
quarl::Error WriteWholeFile(const std::string& path, std::string_view bytes) {
  const std::filesystem::path p(path);
  // A bare file name has no parent path; "." stands in for it so that the directory passed on is
  // not empty.
  const std::filesystem::path dir = p.has_parent_path() ? p.parent_path() : ".";
  return AtomicWriteFile(dir.string(), p.filename().string(), bytes, 0600);
}

}  // namespace

std::array<uint8_t, 32> DeriveKeyFromPassword(std::string_view password,
                                              const std::array<uint8_t, kContainerSaltSize>& salt) {
  std::array<uint8_t, 32> u{};
  std::unique_ptr<EVP_MAC, MacDeleter> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  // A failed fetch leaves the context null too, so the single test below covers both.
  std::unique_ptr<EVP_MAC_CTX, MacDeleter> ctx(mac ? EVP_MAC_CTX_new(mac.get()) : nullptr);
  // OpenSSL's parameter constructor takes a non-const pointer, hence the array. The length 0 tells
  // it to measure the string itself.
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_END};
  // Without a working HMAC the program cannot read or write any container; that is a broken
  // installation, not an input error.
  if (!ctx || EVP_MAC_init(ctx.get(), salt.data(), salt.size(), params) != 1) {
    throw std::runtime_error("HMAC-SHA-256 is not available");
  }
  size_t len = 0;
  EVP_MAC_update(ctx.get(), reinterpret_cast<const uint8_t*>(password.data()), password.size());
  EVP_MAC_final(ctx.get(), u.data(), &len, u.size());
  // Starts at 2 because the password went in as round 1. Each later round takes the previous
  // output as its message, and the last output is the key. Changing the count or the order would
  // make existing containers undecryptable.
  for (int i = 2; i <= kContainerKeyRounds; ++i) {
    // A null key keeps the salt the context was set up with.
    EVP_MAC_init(ctx.get(), nullptr, 0, nullptr);
    EVP_MAC_update(ctx.get(), u.data(), u.size());
    EVP_MAC_final(ctx.get(), u.data(), &len, u.size());
  }
  return u;
}

quarl::Result<std::string> encryptBytes(std::string_view plaintext, std::string_view password) {
  // A fresh salt and IV for each call, so encrypting the same text twice under one password gives
  // different containers.
  std::array<uint8_t, kContainerSaltSize> salt{};
  std::array<uint8_t, kContainerIvSize> iv{};
  if (RAND_bytes(salt.data(), salt.size()) != 1 || RAND_bytes(iv.data(), iv.size()) != 1) {
    return quarl::Err(OpensslError("random source failed"));
  }
  const auto key = DeriveKeyFromPassword(password, salt);
  auto cipher = Crypt(true, key, iv.data(), plaintext);
  if (!cipher) return quarl::Err(cipher.error());
  std::string out;
  out.reserve(kHeader + cipher->size());
  // Salt first, then IV: both decryption paths read them back at these offsets. Neither is secret;
  // they have to travel with the ciphertext.
  out.append(reinterpret_cast<const char*>(salt.data()), salt.size());
  out.append(reinterpret_cast<const char*>(iv.data()), iv.size());
  out += *cipher;
  return out;
}

quarl::Result<std::string> decryptBytes(std::string_view container, std::string_view password) {
  // Must come before the salt and IV are read, which would otherwise run past the end. A container
  // of exactly the header size passes here and fails in the final step, since even empty plaintext
  // takes up one block.
  if (container.size() < kHeader) {
    return quarl::Err(quarl::errors::New("Invalid encrypted data: too small"));
  }
  std::array<uint8_t, kContainerSaltSize> salt{};
  std::memcpy(salt.data(), container.data(), salt.size());
  const auto key = DeriveKeyFromPassword(password, salt);
  return Crypt(false, key, reinterpret_cast<const uint8_t*>(container.data()) + salt.size(),
               container.substr(kHeader));
}

namespace {

// `decryptBytes` over the caller's own buffer: the cipher runs in place and the plaintext is
// moved to the front, so a whole database copy is neither zeroed nor copied on the way.
quarl::Result<std::string> DecryptOwned(std::string container, std::string_view password) {
  if (container.size() < kHeader) {
    return quarl::Err(quarl::errors::New("Invalid encrypted data: too small"));
  }
  std::array<uint8_t, kContainerSaltSize> salt{};
  std::array<uint8_t, kContainerIvSize> iv{};
  std::memcpy(salt.data(), container.data(), salt.size());
  std::memcpy(iv.data(), container.data() + salt.size(), iv.size());
  const auto key = DeriveKeyFromPassword(password, salt);
  std::unique_ptr<EVP_CIPHER_CTX, MacDeleter> ctx(EVP_CIPHER_CTX_new());
  // The same cipher and layout as `decryptBytes`, so a change to one must be made in the other.
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) != 1) {
    return quarl::Err(OpensslError("cipher init"));
  }
  auto* data = reinterpret_cast<uint8_t*>(container.data()) + kHeader;
  const size_t len = container.size() - kHeader;
  size_t total = 0;
  int n = 0;
  constexpr size_t kPiece = size_t{1} << 30;
  for (size_t off = 0; off < len; off += kPiece) {
    const size_t piece = std::min(kPiece, len - off);
    // Decryption never writes ahead of what it has read, so the same buffer serves as output.
    if (EVP_DecryptUpdate(ctx.get(), data + total, &n, data + off, static_cast<int>(piece)) != 1) {
      return quarl::Err(OpensslError("decryption failed"));
    }
    total += static_cast<size_t>(n);
  }
  if (EVP_DecryptFinal_ex(ctx.get(), data + total, &n) != 1) {
    return quarl::Err(OpensslError("decryption failed"));
  }
  total += static_cast<size_t>(n);
  // Order matters: `total` counts from the start of the plaintext, so the header goes first. With
  // 32 bytes of ciphertext holding 20 of plaintext, the erase leaves 32 and the resize cuts them
  // to 20.
  container.erase(0, kHeader);
  container.resize(total);
  return container;
}

}  // namespace

quarl::Result<std::string> encryptToBase64(std::string_view plaintext, std::string_view password) {
  auto c = encryptBytes(plaintext, password);
  if (!c) return quarl::Err(c.error());
  return Base64(*c);
}

quarl::Result<std::string> decryptFromBase64(std::string_view text, std::string_view password) {
  auto bytes = common::decodeBase64(text);
  if (!bytes) return quarl::Err(bytes.error());
  return decryptBytes(*bytes, password);
}

std::string DecryptedPathFor(const std::string& path) {
  constexpr std::string_view kIn = ".encrypted";
  // "a.sqlite.encrypted" becomes "a.sqlite.decrypted". A path without that ending comes back
  // unchanged, in which case `decryptFile` replaces its own input.
  if (!std::string_view(path).ends_with(kIn)) return path;
  return path.substr(0, path.size() - kIn.size()) + ".decrypted";
}

runtime::Task<quarl::Result<std::string>> encryptBytes(runtime::BlockingPool& pool,
                                                       std::string plaintext,
                                                       std::string password) {
  // The job owns both strings, so nothing refers back to the coroutine while the pool thread
  // works. The two-argument call inside picks the synchronous overload.
  auto job = [plaintext = std::move(plaintext), password = std::move(password)] {
    return encryptBytes(plaintext, password);
  };
  co_return co_await pool.Run(std::move(job));
}

runtime::Task<quarl::Result<std::string>> decryptBytes(runtime::BlockingPool& pool,
                                                       std::string container,
                                                       std::string password) {
  // `mutable` lets the job move its container out; a const capture would be copied instead,
  // doubling the memory for a large file.
  auto job = [container = std::move(container), password = std::move(password)]() mutable {
    return DecryptOwned(std::move(container), password);
  };
  co_return co_await pool.Run(std::move(job));
}

runtime::Task<quarl::Result<std::string>> encryptFile(runtime::BlockingPool& pool, std::string path,
                                                      std::string password) {
  auto job = [path = std::move(path),
              password = std::move(password)]() -> quarl::Result<std::string> {
    auto plain = ReadWholeFile(path);
    if (!plain) return quarl::Err(plain.error());
    // The plaintext, the container and the cipher's own buffer are in memory together for a while,
    // so the peak is a multiple of the file's size.
    auto sealed = encryptBytes(*plain, password);
    if (!sealed) return quarl::Err(sealed.error());
    const std::string out = path + ".encrypted";
    if (auto err = WriteWholeFile(out, *sealed)) return quarl::Err(err);
    return out;
  };
  co_return co_await pool.Run(std::move(job));
}

runtime::Task<quarl::Result<std::string>> decryptFile(runtime::BlockingPool& pool, std::string path,
                                                      std::string password) {
  auto job = [path = std::move(path),
              password = std::move(password)]() -> quarl::Result<std::string> {
    auto sealed = ReadWholeFile(path);
    if (!sealed) return quarl::Err(sealed.error());
    auto plain = DecryptOwned(std::move(*sealed), password);
    if (!plain) return quarl::Err(plain.error());
    const std::string out = DecryptedPathFor(path);
    // Reached only after decryption has succeeded, so a wrong password that is detected leaves an
    // existing output file alone.
    if (auto err = WriteWholeFile(out, *plain)) return quarl::Err(err);
    return out;
  };
  co_return co_await pool.Run(std::move(job));
}

}  // namespace corvane::utils
