#include "common/protocol/id.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstring>
#include <stdexcept>
#include <string_view>

#include "common/clock/clock.h"

namespace quarl::protocol {
namespace {

constexpr std::string_view kCmdKeyGUID = "c48619fe-8f02-49e0-b9e9-edf763e17e21";
constexpr std::string_view kAlterSalt = "16167dc8-16b6-4e6d-b8bb-65dd68113a81";
constexpr std::string_view kAlterRepeatSalt = "533eff8a-4113-4b10-b5ce-0f5d76b98cd2";

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
struct MacFree {
  void operator()(EVP_MAC* m) const noexcept { EVP_MAC_free(m); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const noexcept { EVP_MAC_CTX_free(c); }
};
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;

// MD5 is part of OpenSSL's default provider; its absence (a FIPS-only build) or an allocation
// failure is a broken installation, not bad input.
[[noreturn]] void CryptoFailure(const char* what) { throw std::runtime_error(what); }

MdCtx NewMd5() {
  MdCtx c(EVP_MD_CTX_new());
  if (!c || EVP_DigestInit_ex(c.get(), EVP_md5(), nullptr) != 1) CryptoFailure("md5 init");
  return c;
}

void Feed(EVP_MD_CTX* c, const void* data, size_t n) {
  if (EVP_DigestUpdate(c, data, n) != 1) CryptoFailure("md5 update");
}

// The digest of the state so far, leaving the state to be fed further.
ID::Key PeekDigest(EVP_MD_CTX* c) {
  MdCtx copy(EVP_MD_CTX_new());
  if (!copy || EVP_MD_CTX_copy_ex(copy.get(), c) != 1) CryptoFailure("md5 copy");
  ID::Key out{};
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(copy.get(), out.data(), &n) != 1 || n != out.size()) {
    CryptoFailure("md5 final");
  }
  return out;
}

uuid::UUID NextID(const uuid::UUID& u) {
  MdCtx c = NewMd5();
  Feed(c.get(), u.Bytes().data(), u.Bytes().size());
  Feed(c.get(), kAlterSalt.data(), kAlterSalt.size());
  for (;;) {
    uuid::UUID candidate(PeekDigest(c.get()));
    if (candidate != u) return candidate;
    Feed(c.get(), kAlterRepeatSalt.data(), kAlterRepeatSalt.size());
  }
}

class HmacMd5 final : public KeyedHash {
 public:
  explicit HmacMd5(std::span<const uint8_t> key) {
    std::unique_ptr<EVP_MAC, MacFree> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    if (!mac) CryptoFailure("hmac fetch");
    ctx_.reset(EVP_MAC_CTX_new(mac.get()));
    if (!ctx_) CryptoFailure("hmac new");
    char digest[] = "MD5";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end(),
    };
    // OpenSSL refuses a null key pointer even for an empty key.
    static const uint8_t kEmpty = 0;
    const uint8_t* k = key.empty() ? &kEmpty : key.data();
    if (EVP_MAC_init(ctx_.get(), k, key.size(), params) != 1) CryptoFailure("hmac init");
    // The keyed start state, copied on Reset, so that the key itself is not kept around.
    start_.reset(EVP_MAC_CTX_dup(ctx_.get()));
    if (!start_) CryptoFailure("hmac dup");
  }

  void Update(std::span<const uint8_t> data) override {
    if (data.empty()) return;
    if (EVP_MAC_update(ctx_.get(), data.data(), data.size()) != 1) CryptoFailure("hmac update");
  }

  std::vector<uint8_t> Sum() const override {
    MacCtx copy(EVP_MAC_CTX_dup(ctx_.get()));
    if (!copy) CryptoFailure("hmac dup");
    std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
    size_t n = 0;
    if (EVP_MAC_final(copy.get(), out.data(), &n, out.size()) != 1) CryptoFailure("hmac final");
    out.resize(n);
    return out;
  }

  void Reset() override {
    MacCtx fresh(EVP_MAC_CTX_dup(start_.get()));
    if (!fresh) CryptoFailure("hmac dup");
    ctx_ = std::move(fresh);
  }

  size_t Size() const override { return 16; }

 private:
  MacCtx ctx_;
  MacCtx start_;
};

}  // namespace

std::unique_ptr<KeyedHash> DefaultIDHash(std::span<const uint8_t> key) {
  return std::make_unique<HmacMd5>(key);
}

ID NewID(const uuid::UUID& u) {
  MdCtx c = NewMd5();
  Feed(c.get(), u.Bytes().data(), u.Bytes().size());
  Feed(c.get(), kCmdKeyGUID.data(), kCmdKeyGUID.size());
  return ID(u, PeekDigest(c.get()));
}

std::vector<ID> NewAlterIDs(const ID& primary, uint16_t count) {
  std::vector<ID> ids;
  ids.reserve(count);
  uuid::UUID prev = primary.UUID();
  for (uint16_t i = 0; i < count; ++i) {
    prev = NextID(prev);
    ids.push_back(NewID(prev));
  }
  return ids;
}

int64_t NowTime() noexcept { return clock::UnixSeconds(); }

}  // namespace quarl::protocol
