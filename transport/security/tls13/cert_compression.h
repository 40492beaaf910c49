#pragma once

// Certificate compression (RFC 8879): the CompressedCertificate message a server may send in
// place of its Certificate when the hello offered an algorithm, and its compression for the test
// server.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/errors.h"

namespace quarl::tls13 {

inline constexpr uint16_t kCertCompressionZlib = 1;
inline constexpr uint16_t kCertCompressionBrotli = 2;
inline constexpr uint16_t kCertCompressionZstd = 3;
inline constexpr uint8_t kCompressedCertificate = 25;

// The algorithms listed in a compress_certificate extension body; empty when malformed.
std::vector<uint16_t> ParseCompressionAlgorithms(std::string_view ext_body);

// The Certificate message body inside a CompressedCertificate body (without the 4-byte message
// header). The algorithm must be one of `offered`; the stated length must be at most `max_len`,
// not zero, and match the decompressed bytes exactly.
Result<std::string> DecodeCompressedCertificate(std::string_view body,
                                                std::span<const uint16_t> offered, size_t max_len);

// The CompressedCertificate body of a Certificate body, with `algorithm`.
Result<std::string> EncodeCompressedCertificate(uint16_t algorithm, std::string_view certificate);

}  // namespace quarl::tls13
