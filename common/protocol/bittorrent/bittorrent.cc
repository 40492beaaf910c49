#include "common/protocol/bittorrent/bittorrent.h"

#include <cstring>
#include <string_view>

namespace quarl::bittorrent {
namespace {

const Error& ErrNotBittorrentHeader() {
  static const Error e = errors::New("not bittorrent header");
  return e;
}

constexpr std::string_view kProtocolName = "BitTorrent protocol";

}  // namespace

Result<SniffHeader> SniffBittorrent(std::span<const std::byte> b) {
  if (b.size() < 1 + kProtocolName.size()) return Err(protocol::ErrNoClue());
  if (std::to_integer<size_t>(b[0]) != kProtocolName.size() ||
      std::memcmp(b.data() + 1, kProtocolName.data(), kProtocolName.size()) != 0) {
    return Err(ErrNotBittorrentHeader());
  }
  return SniffHeader{};
}

bool PlausibleUTPTimestamp(uint32_t timestamp_us) {
  // The timestamp is the low 32 bits of the sender's microsecond clock, and the clock is the
  // sender's own: libutp and libtorrent read a monotonic clock that counts from boot, other peers
  // the wall clock. Against our wall clock, then, a real peer's value is anywhere in the 71.6
  // minutes that 32 bits of microseconds cover, and any window around our time (say ±30 minutes
  // modulo 2^32) would turn away a share of real peers as large as the share of random data it
  // refuses. What no live clock reads is exactly zero, while zero-filled fields are what other
  // protocols' packets most often hold at this place; so zero is the one implausible value.
  return timestamp_us != 0;
}

Result<SniffHeader> SniffUTP(std::span<const std::byte> b) {
  if (b.size() < 20) return Err(protocol::ErrNoClue());
  uint8_t type = std::to_integer<uint8_t>(b[0]) >> 4;
  uint8_t version = std::to_integer<uint8_t>(b[0]) & 0x0f;
  if (type > 4 || version != 1) return Err(ErrNotBittorrentHeader());
  uint8_t extension = std::to_integer<uint8_t>(b[1]);
  if (extension > 1) return Err(ErrNotBittorrentHeader());

  size_t at = 2;
  while (extension == 1) {
    if (b.size() < at + 2) return Err(protocol::ErrNoClue());
    extension = std::to_integer<uint8_t>(b[at]);
    size_t len = std::to_integer<size_t>(b[at + 1]);
    if (extension > 1) return Err(ErrNotBittorrentHeader());
    at += 2 + len;
  }
  // The connection identifier (2 bytes), then the timestamp.
  at += 2;
  if (b.size() < at + 4) return Err(protocol::ErrNoClue());
  uint32_t timestamp =
      (std::to_integer<uint32_t>(b[at]) << 24) | (std::to_integer<uint32_t>(b[at + 1]) << 16) |
      (std::to_integer<uint32_t>(b[at + 2]) << 8) | std::to_integer<uint32_t>(b[at + 3]);
  if (!PlausibleUTPTimestamp(timestamp)) return Err(ErrNotBittorrentHeader());
  return SniffHeader{};
}

}  // namespace quarl::bittorrent
