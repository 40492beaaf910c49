#include "common/uuid/uuid.h"

#include "common/rand/rand.h"

#include <openssl/evp.h>

#include <cctype>

namespace quarl::uuid {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr int kGroups[] = {8, 4, 4, 4, 12};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The error of a hex decoder that meets a byte that is no hex digit.
Error InvalidByte(char c) {
  auto u = static_cast<unsigned char>(c);
  if (std::isprint(u))
    return errors::New(fmt::format("encoding/hex: invalid byte: U+{:04X} '{}'", u, c));
  return errors::New(fmt::format("encoding/hex: invalid byte: U+{:04X}", u));
}

void SetVersion(std::array<uint8_t, 16>& b, uint8_t version) {
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | (version << 4));
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
}

}  // namespace

std::string UUID::String() const {
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b_[i] >> 4]);
    out.push_back(kHex[b_[i] & 0x0f]);
  }
  return out;
}

bool UUID::IsZero() const noexcept {
  for (uint8_t x : b_) {
    if (x != 0) return false;
  }
  return true;
}

Result<UUID> ParseString(std::string_view text) {
  auto invalid = [&] { return Err(errors::New(fmt::format("invalid UUID: {}", text))); };
  if (text.size() < 32) return invalid();
  std::array<uint8_t, 16> b{};
  size_t pos = 0, out = 0;
  for (int group : kGroups) {
    if (pos < text.size() && text[pos] == '-') ++pos;
    if (text.size() - pos < static_cast<size_t>(group)) return invalid();
    for (int k = 0; k < group; k += 2) {
      int hi = HexValue(text[pos]);
      if (hi < 0) return Err(InvalidByte(text[pos]));
      int lo = HexValue(text[pos + 1]);
      if (lo < 0) return Err(InvalidByte(text[pos + 1]));
      b[out++] = static_cast<uint8_t>(hi << 4 | lo);
      pos += 2;
    }
  }
  return UUID(b);
}

UUID NewV5(const UUID& name_space, std::string_view name) {
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // SHA-1 over memory cannot fail short of running out of memory, where the digest stays zero.
  std::fill(std::begin(digest), std::end(digest), 0);
  if (ctx != nullptr) {
    EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
    EVP_DigestUpdate(ctx, name_space.Bytes().data(), 16);
    EVP_DigestUpdate(ctx, name.data(), name.size());
    EVP_DigestFinal_ex(ctx, digest, &len);
    EVP_MD_CTX_free(ctx);
  }
  std::array<uint8_t, 16> b;
  std::copy(digest, digest + 16, b.begin());
  SetVersion(b, 5);
  return UUID(b);
}

UUID StringToUUID(std::string_view text) {
  if (auto u = ParseString(text)) return *u;
  return NewV5(kNamespaceURL, text);
}

UUID New() {
  std::array<uint8_t, 16> b;
  if (rand::CryptoFill(b)) rand::Fill(b);  // the secure source failing is not worth a crash here
  SetVersion(b, 4);
  return UUID(b);
}

}  // namespace quarl::uuid
