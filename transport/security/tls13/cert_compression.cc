/*
 * Parses and builds TLS messages that carry a certificate compressed with zlib, brotli or zstd.
 * Decoding reads the fields, checks the algorithm against the offered ones and the stated length
 * against the limit, then sizes a string to that length for one of the decoders to fill in a
 * single call. Encoding compresses into a buffer of worst-case size, trims it and writes the same
 * fields back. Nothing is kept between calls.
 */
#include "transport/security/tls13/cert_compression.h"

#include <brotli/decode.h>
#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>

#include "transport/security/tls13/hello.h"

namespace quarl::tls13 {

namespace {

// Each decoder writes at most `want` bytes and reports failure on anything but a complete stream
// of exactly that size, so a small message cannot expand past the stated length.
bool Inflate(std::string_view in, std::string& out) {
  // Zeroed allocator fields make zlib use its own allocation functions.
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return false;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = uInt(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  int rc = inflate(&z, Z_FINISH);
  // All three tests are needed: with a stated length of 100, a stream of 90 bytes ends with
  // avail_out at 10, a longer one never reaches Z_STREAM_END, and bytes after the stream leave
  // avail_in above 0.
  bool ok = rc == Z_STREAM_END && z.avail_out == 0 && z.avail_in == 0;
  inflateEnd(&z);
  return ok;
}

bool Unbrotli(std::string_view in, std::string& out) {
  BrotliDecoderState* s = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (s == nullptr) return false;
  size_t avail_in = in.size();
  const uint8_t* next_in = reinterpret_cast<const uint8_t*>(in.data());
  size_t avail_out = out.size();
  uint8_t* next_out = reinterpret_cast<uint8_t*>(out.data());
  BrotliDecoderResult r =
      BrotliDecoderDecompressStream(s, &avail_in, &next_in, &avail_out, &next_out, nullptr);
  // A cut stream asks for more input and an oversized one for more output, so neither yields
  // SUCCESS; the counters catch short output and trailing bytes.
  bool ok = r == BROTLI_DECODER_RESULT_SUCCESS && avail_out == 0 && avail_in == 0;
  BrotliDecoderDestroyInstance(s);
  return ok;
}

bool Unzstd(std::string_view in, std::string& out) {
  ZSTD_DCtx* d = ZSTD_createDCtx();
  if (d == nullptr) return false;
  // Both buffers start at position 0, and zstd advances the positions as it reads and writes.
  ZSTD_inBuffer ib{in.data(), in.size(), 0};
  ZSTD_outBuffer ob{out.data(), out.size(), 0};
  size_t rc = ZSTD_decompressStream(d, &ob, &ib);
  // A frame that ends exactly at the output's end reports 0 (done).
  bool ok = !ZSTD_isError(rc) && rc == 0 && ob.pos == out.size() && ib.pos == in.size();
  ZSTD_freeDCtx(d);
  return ok;
}

}  // namespace

std::vector<uint16_t> ParseCompressionAlgorithms(std::string_view ext_body) {
  Reader r(ext_body);
  std::string_view list;
  std::vector<uint16_t> out;
  // The bytes 04 00 02 00 01 give {2, 1}, in the sender's order; an odd list length or bytes after
  // the list give an empty result.
  if (!r.Vec8(list) || !r.Empty() || list.size() % 2 != 0) return {};
  Reader l(list);
  uint16_t a = 0;
  while (l.U16(a)) out.push_back(a);
  return out;
}

Result<std::string> DecodeCompressedCertificate(std::string_view body,
                                                std::span<const uint16_t> offered, size_t max_len) {
  Reader r(body);
  uint16_t alg = 0;
  uint32_t len = 0;
  std::string_view data;
  if (!r.U16(alg) || !r.U24(len) || !r.Vec24(data) || !r.Empty()) {
    return Err(errors::New("tls: malformed compressed certificate"));
  }
  // Checked before any decompression, so a peer cannot pick a decoder the hello did not offer.
  if (std::find(offered.begin(), offered.end(), alg) == offered.end()) {
    return Err(errors::New("tls: compressed certificate of an algorithm not offered"));
  }
  // This must come before the allocation below, since the 24-bit field can state almost 16 MiB
  // whatever the size of the message.
  if (len == 0 || len > max_len) {
    return Err(errors::New("tls: bad compressed certificate length"));
  }
  // The string's size is how the decoders learn the expected length, so it must be set before the
  // call.
  std::string out(len, '\0');
  bool ok = false;
  switch (alg) {
    case kCertCompressionZlib:
      ok = Inflate(data, out);
      break;
    case kCertCompressionBrotli:
      ok = Unbrotli(data, out);
      break;
    case kCertCompressionZstd:
      ok = Unzstd(data, out);
      break;
    default:
      // Reached when the caller's offered list itself holds a number without a decoder here.
      return Err(errors::New("tls: compressed certificate of an unknown algorithm"));
  }
  if (!ok) return Err(errors::New("tls: compressed certificate does not decompress"));
  return out;
}

Result<std::string> EncodeCompressedCertificate(uint16_t algorithm, std::string_view certificate) {
  std::string packed;
  const auto* in = reinterpret_cast<const uint8_t*>(certificate.data());
  switch (algorithm) {
    case kCertCompressionZlib: {
      uLongf n = compressBound(uLong(certificate.size()));
      packed.resize(n);
      // n goes in as the buffer's capacity and comes back as the compressed size, which the resize
      // below trims to.
      if (compress(reinterpret_cast<Bytef*>(packed.data()), &n, in, uLong(certificate.size())) !=
          Z_OK) {
        return Err(errors::New("tls: zlib compression failed"));
      }
      packed.resize(n);
      break;
    }
    case kCertCompressionBrotli: {
      size_t n = BrotliEncoderMaxCompressedSize(certificate.size());
      packed.resize(n);
      if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                                 certificate.size(), in, &n,
                                 reinterpret_cast<uint8_t*>(packed.data()))) {
        return Err(errors::New("tls: brotli compression failed"));
      }
      packed.resize(n);
      break;
    }
    case kCertCompressionZstd: {
      size_t n = ZSTD_compressBound(certificate.size());
      packed.resize(n);
      n = ZSTD_compress(packed.data(), n, certificate.data(), certificate.size(), 3);
      // ZSTD_compress returns either a size or an error code in the same value, so it must be
      // tested before it is used as a length.
      if (ZSTD_isError(n)) return Err(errors::New("tls: zstd compression failed"));
      packed.resize(n);
      break;
    }
    default:
      return Err(errors::New("tls: unknown certificate compression algorithm"));
  }
  std::string body;
  Put16(body, algorithm);
  // The length before compression, which the decoder compares with its limit and must reproduce
  // exactly.
  Put24(body, uint32_t(certificate.size()));
  Put24(body, uint32_t(packed.size()));
  return body + packed;
}

}  // namespace quarl::tls13
