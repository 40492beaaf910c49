/*
 * Produces the text in one of two forms. The bundle is serialised and encoded on the spot and
 * cannot fail; the links wait for the caller's toUrl, whose error is passed on as it is. Both keep
 * the order of what they are given.
 */
#include "ui/app/outbound/share/share_text.h"

#include <utility>

namespace corvane::share {

std::string EncodeBase64Url(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // Each group of three bytes, full or not, becomes four characters: 4 bytes give (4 + 2) / 3 * 4
  // = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts to uint8_t keep bytes from 0x80 up from being sign-extended over their neighbours.
    const uint32_t v = (static_cast<uint8_t>(bytes[i]) << 16) |
                       (static_cast<uint8_t>(bytes[i + 1]) << 8) |
                       static_cast<uint8_t>(bytes[i + 2]);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  const size_t left = bytes.size() - i;
  if (left > 0) {
    // One or two bytes remain, placed as if zeros followed. "f" is 0x660000, whose top sextets 25
    // and 32 give "Zg", and "==" fills the group.
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    if (left == 2) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(left == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::string NodeBundleText(const std::vector<kivo::outbound::HandlerConfig>& configs) {
  kivo::outbound::HandlerConfigs bundle;
  for (const auto& c : configs) *bundle.add_configs() = c;
  return EncodeBase64Url(bundle.SerializeAsString());
}

runtime::Task<quarl::Result<std::string>> ShareText(
    std::vector<kivo::outbound::HandlerConfig> configs, bool forKivoClients, ToUrlFn toUrl) {
  if (forKivoClients) co_return NodeBundleText(configs);
  std::vector<kivo::outbound::OutboundHandlerConfig> outbounds;
  // The configs were taken by value, so their outbounds can be moved out without touching the
  // caller's.
  for (auto& c : configs) {
    if (c.has_outbound()) outbounds.push_back(std::move(*c.mutable_outbound()));
  }
  quarl::Result<kivo::api::ToUrlResponse> urls = co_await toUrl(std::move(outbounds));
  if (!urls) co_return quarl::Err(urls.error());
  std::string text;
  for (int i = 0; i < urls->urls_size(); ++i) {
    if (i > 0) text += "\r\n";
    text += urls->urls(i);
  }
  co_return text;
}

}  // namespace corvane::share
