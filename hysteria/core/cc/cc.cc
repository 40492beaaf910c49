/*
 * Turns configured text and the two sides' bandwidth figures into a Choice, then installs the
 * matching controller on a connection. ChooseClient and ChooseServer settle a send rate: a
 * positive one selects Brutal whatever the type says, and zero falls back to the type. Apply
 * carries the choice out through the host, which takes ownership of the new controller.
 */
#include "hysteria/core/cc/cc.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "hysteria/core/bbr/bbr.h"
#include "hysteria/core/brutal/brutal.h"
#include "common/strings/strings.h"

namespace quarl::cc {
namespace {

// The cast to unsigned char matters: std::tolower is undefined for negative values, which bytes
// above 127 would be where char is signed.
std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Only the exact lower-case "reno" keeps the default controller; other text yields BBR, so callers
// pass a type that NormalizeType has returned.
Choice Bbr(std::string_view type) {
  if (type == "reno") return {};
  return {Choice::Kind::kBbr, 0};
}

Choice FromTx(std::string_view type, uint64_t tx) {
  if (tx > 0) return {Choice::Kind::kBrutal, tx};
  return Bbr(type);
}

}  // namespace

Result<std::string> NormalizeType(std::string_view text) {
  std::string lower = Lower(text);
  if (lower.empty() || lower == "bbr") return std::string("bbr");
  if (lower == "reno") return std::string("reno");
  // The error quotes the text as it was given, not its lower-case form.
  return Err(
      errors::New(fmt::format("unsupported congestion type {}", strings::Quote(text))));
}

Result<std::string> ParseProfile(std::string_view text) {
  std::string lower = Lower(text);
  if (lower.empty() || lower == "standard") return std::string("standard");
  if (lower == "aggressive" || lower == "conservative") return lower;
  return Err(errors::New(fmt::format("unsupported BBR profile {}", strings::Quote(text))));
}

Choice ChooseClient(std::string_view type, bool server_auto_rx, uint64_t server_rx,
                    uint64_t max_tx) {
  if (server_auto_rx) return Bbr(type);
  // A server_rx of 0 means no limit, so max_tx stands. A max_tx of 0 gives 0 and thus no Brutal,
  // even when the server announces a rate.
  uint64_t tx = (server_rx == 0 || max_tx < server_rx) ? max_tx : server_rx;
  return FromTx(type, tx);
}

Choice ChooseServer(std::string_view type, bool ignore_client_bandwidth, uint64_t client_rx,
                    uint64_t max_tx) {
  if (ignore_client_bandwidth) return Bbr(type);
  uint64_t tx = client_rx;
  // Here a max_tx of 0 means no cap, so it must be excluded before taking the smaller value.
  if (max_tx != 0 && max_tx < tx) tx = max_tx;
  return FromTx(type, tx);
}

void UseBBR(ControllerHost& host, const std::string& profile) {
  congestion::ByteCount size = host.RemoteIsUdp() ? 1280 : 1200;
  congestion::ByteCount configured = host.InitialPacketSize();
  // The configured size can only lower the default: 1250 is used, 1400 leaves 1280.
  if (configured != 0) size = std::min(size, configured);
  host.ReplaceCongestionController(bbr::NewBbrSender(size, 32 * size, 20000 * size, profile));
}

void UseBrutal(ControllerHost& host, uint64_t tx, bool disable_loss_compensation) {
  host.ReplaceCongestionController(brutal::NewBrutalSender(tx, disable_loss_compensation));
}

void Apply(ControllerHost& host, const Choice& choice, const std::string& profile,
           bool disable_loss_compensation) {
  switch (choice.kind) {
    case Choice::Kind::kKeepDefault:
      return;
    case Choice::Kind::kBbr:
      UseBBR(host, profile);
      return;
    case Choice::Kind::kBrutal:
      UseBrutal(host, choice.tx, disable_loss_compensation);
      return;
  }
}

}  // namespace quarl::cc
