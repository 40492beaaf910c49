#pragma once

// Password encryption in the one container format every device of a user reads and writes: the
// backup file, the sync data and the published realm addresses.
//
//   offset 0   16 bytes  salt, random for every encryption
//   offset 16  16 bytes  initialisation vector, random for every encryption
//   offset 32  rest      AES-256-CBC of the plaintext, PKCS#7 padded (always at least one block)
//
// The key is the last link of a chain of 10,000 HMAC-SHA-256 computations, each keyed by the
// salt: the first over the password's UTF-8 bytes, every later one over the 32 bytes before it.
// This is not PBKDF2, and it cannot become PBKDF2 without locking out the files other devices
// already wrote.
//
// The format carries no check of its own. A wrong password fails the padding check in nearly
// every case, but about one in 256 yields garbage: callers check what they decrypted (it parses,
// it opens) before they use it.
//
// The key chain costs milliseconds and the containers are whole database copies, so the loop's
// callers use the `BlockingPool` forms; the plain functions are for code that already runs off
// the loop.

#include "common/errors/errors.h"
#include "ui/runtime/jobs.h"
#include "ui/runtime/task.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::utils {

inline constexpr size_t kContainerSaltSize = 16;
inline constexpr size_t kContainerIvSize = 16;
inline constexpr int kContainerKeyRounds = 10000;

// The 32-byte key of `password` under `salt`, as described above.
std::array<uint8_t, 32> DeriveKeyFromPassword(std::string_view password,
                                              const std::array<uint8_t, kContainerSaltSize>& salt);

// A new container of `plaintext` under `password` (fresh salt and vector from the system's
// random source). Fails only when the random source or the cipher does.
quarl::Result<std::string> encryptBytes(std::string_view plaintext, std::string_view password);
// The plaintext of `container`. Fails with "Invalid encrypted data: too small" below 32 bytes,
// and with the cipher's error for a wrong password, damaged data, or a ciphertext that is empty
// or not a whole number of blocks.
quarl::Result<std::string> decryptBytes(std::string_view container, std::string_view password);

// `encryptBytes` as standard Base64 with padding.
quarl::Result<std::string> encryptToBase64(std::string_view plaintext, std::string_view password);
// `decryptBytes` of Base64 text in the standard or the URL-safe alphabet; text that does not
// decode fails before any decryption.
quarl::Result<std::string> decryptFromBase64(std::string_view text, std::string_view password);

// Where `decryptFile` writes: a trailing ".encrypted" becomes ".decrypted"; a path without one is
// its own output.
std::string DecryptedPathFor(const std::string& path);

// The functions above, run on `pool` and completed on the loop.
runtime::Task<quarl::Result<std::string>> encryptBytes(runtime::BlockingPool& pool,
                                                       std::string plaintext, std::string password);
runtime::Task<quarl::Result<std::string>> decryptBytes(runtime::BlockingPool& pool,
                                                       std::string container, std::string password);

// Reads the whole file at `path` and writes its container to `path` + ".encrypted" (replacing a
// file of that name; mode 0600, these are database copies). The input stays. Gives the new path.
runtime::Task<quarl::Result<std::string>> encryptFile(runtime::BlockingPool& pool, std::string path,
                                                      std::string password);
// Reads and decrypts the container at `path` and writes the plaintext to `DecryptedPathFor(path)`
// (replacing that file in one step, mode 0600). Nothing is written when decryption fails. Gives
// the output path.
runtime::Task<quarl::Result<std::string>> decryptFile(runtime::BlockingPool& pool, std::string path,
                                                      std::string password);

}  // namespace corvane::utils
