#include "proxy/vless/xudp/xudp.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/buf/buffer.h"
#include "common/buf/reader.h"
#include "common/crypto/primitives/blake3.h"
#include "common/log/log.h"
#include "common/protocol/address.h"
#include "common/rand/rand.h"
#include "common/session/session.h"

namespace quarl::xudp {

namespace asio = boost::asio;

namespace {

constexpr const auto& kParser = protocol::kPortFirstAddressParser;
using Key = std::array<uint8_t, 32>;

struct BaseKey {
  std::mutex mu;
  Key key{};
  BaseKey() {
    if (rand::CryptoFill(key)) rand::Fill(key);
  }
};

BaseKey& TheKey() {
  static BaseKey k;
  return k;
}

Key CurrentKey() {
  // The setting is read once, at the first use of the key.
  static std::once_flag once;
  std::call_once(once, [] {
    std::string v = ReadBaseKeySetting();
    if (Error e = SetBaseKeyFromSetting(v)) log::Error(e.Message());
  });
  BaseKey& k = TheKey();
  std::lock_guard lock(k.mu);
  return k.key;
}

// Unpadded base64url; nothing on a character outside the alphabet or a dangling bit group.
std::optional<std::vector<uint8_t>> DecodeBase64Url(std::string_view s) {
  std::vector<uint8_t> out;
  uint32_t acc = 0;
  int bits = 0;
  for (char ch : s) {
    int v;
    if (ch >= 'A' && ch <= 'Z') {
      v = ch - 'A';
    } else if (ch >= 'a' && ch <= 'z') {
      v = ch - 'a' + 26;
    } else if (ch >= '0' && ch <= '9') {
      v = ch - '0' + 52;
    } else if (ch == '-') {
      v = 62;
    } else if (ch == '_') {
      v = 63;
    } else {
      return std::nullopt;
    }
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(uint8_t((acc >> bits) & 0xff));
    }
  }
  if (bits >= 6) return std::nullopt;
  return out;
}

void PutU16(std::byte* p, uint32_t v) {
  p[0] = std::byte((v >> 8) & 0xff);
  p[1] = std::byte(v & 0xff);
}

uint16_t GetU16(const std::byte* p) { return uint16_t(uint16_t(p[0]) << 8 | uint16_t(p[1])); }

}  // namespace

std::string ReadBaseKeySetting() {
  std::string name(kBaseKeySetting);
  if (const char* v = std::getenv(name.c_str()); v && *v) return v;
  for (char& c : name) c = c == '.' ? '_' : char(std::toupper(static_cast<unsigned char>(c)));
  if (const char* v = std::getenv(name.c_str()); v && *v) return v;
  return {};
}

Error SetBaseKeyFromSetting(std::string_view value) {
  if (value.empty()) return Error();
  auto decoded = DecodeBase64Url(value);
  const size_t n = decoded ? decoded->size() : 0;
  if (!decoded || n != 32) {
    return errors::New(fmt::format("{}: invalid value (BaseKey must be 32 bytes), got {} bytes",
                                   kBaseKeySetting, n));
  }
  BaseKey& k = TheKey();
  std::lock_guard lock(k.mu);
  std::copy(decoded->begin(), decoded->end(), k.key.begin());
  return Error();
}

GlobalID GlobalIDOf(std::string_view source) {
  const Key key = CurrentKey();
  auto h = crypto::Blake3::Keyed(key);
  h.Update(source);
  GlobalID id{};
  h.Finalize(id);
  return id;
}

GlobalID GetGlobalID(const Context& ctx) {
  auto info = session::InfoFromContext(ctx);
  if (!info) return GlobalID{};
  return GlobalIDOf(info->source.NetAddr());
}

buf::Buffer PacketWriter::Frame(const net::Destination& target, bool with_id,
                                const buf::Buffer& payload) {
  buf::Buffer b = buf::Buffer::New();
  std::memset(b.Extend(4).data(), 0, 4);
  const bool first = dest_.network == net::Network::UDP;
  std::span<std::byte> head = b.Extend(3);
  head[0] = std::byte(first ? 1 : 2);
  head[1] = std::byte(1);
  head[2] = std::byte(2);
  if (Error e = kParser.WriteAddressPort(b, target.address, target.port)) return buf::Buffer();
  if (first) {
    if (with_id) b.Write(std::as_bytes(std::span(global_id_)));
    dest_.network = net::Network::Unknown;
  }
  PutU16(b.Bytes().data(), uint32_t(b.Len() - 2));
  PutU16(b.Extend(2).data(), uint32_t(payload.Len()));
  b.Write(payload.Bytes());
  return b;
}

asio::awaitable<Error> PacketWriter::WritePacket(udp::Packet p) {
  const int32_t n = p.payload.Len();
  if (n == 0 || n > kMaxDatagram) {
    p.payload.Release();
    co_return Error();
  }
  buf::Buffer frame = Frame(p.target, true, p.payload);
  p.payload.Release();
  if (frame.IsNull()) co_return Error();
  co_return co_await writer_->WriteMultiBuffer(buf::MultiBuffer(std::move(frame)));
}

asio::awaitable<Error> PacketWriter::WriteMultiBuffer(buf::MultiBuffer mb) {
  buf::MultiBuffer frames;
  for (auto& b : mb) {
    const int32_t n = b.Len();
    if (n == 0 || n > kMaxDatagram) continue;
    buf::Buffer frame = Frame(dest_, false, b);
    if (!frame.IsNull()) frames.PushBack(std::move(frame));
  }
  mb.Release();
  if (frames.Size() == 0) co_return Error();
  co_return co_await writer_->WriteMultiBuffer(std::move(frames));
}

asio::awaitable<Result<udp::Packet>> PacketReader::Next(bool need_addr) {
  for (;;) {
    std::byte len_bytes[2];
    if (Error e = co_await buf::ReadFull(*reader_, len_bytes)) co_return Err(e);
    const int32_t ml = GetU16(len_bytes);
    if (ml < 4) co_return Err(errors::Eof());
    buf::Buffer b = buf::Buffer::NewForMinWritable(std::max(ml, int32_t(2)));
    if (Error e = co_await buf::ReadFull(*reader_, b.Extend(ml))) co_return Err(e);
    std::span<const std::byte> meta = b.Bytes();
    const uint8_t status = uint8_t(meta[2]);
    const uint8_t option = uint8_t(meta[3]);
    std::optional<net::AddressPort> addr;
    if (status == 2) {
      if (ml > 4 && uint8_t(meta[4]) == 2) {
        auto parsed = kParser.ParseAddressPort(meta.subspan(5));
        if (!parsed) co_return Err(parsed.error());
        addr = std::move(parsed->first);
      }
    } else if (status != 4) {
      co_return Err(errors::Eof());
    }
    if ((option & 1) == 0) continue;
    if (Error e = co_await buf::ReadFull(*reader_, len_bytes)) co_return Err(e);
    const int32_t dl = GetU16(len_bytes);
    if (dl == 0 || status == 4) {
      if (dl > 0) {
        buf::Buffer skip = buf::Buffer::NewForMinWritable(dl);
        if (Error e = co_await buf::ReadFull(*reader_, skip.Extend(dl))) co_return Err(e);
      }
      continue;
    }
    buf::Buffer data = buf::Buffer::NewForMinWritable(dl);
    if (Error e = co_await buf::ReadFull(*reader_, data.Extend(dl))) co_return Err(e);
    udp::Packet p;
    p.payload = std::move(data);
    if (addr) {
      p.source = net::UDPDestination(std::move(addr->address), addr->port);
    } else if (need_addr) {
      log::Warn("addr is nil");
      co_return Err(errors::New("addr is nil"));
    }
    co_return p;
  }
}

asio::awaitable<Result<udp::Packet>> PacketReader::ReadPacket() { return Next(true); }

asio::awaitable<Result<buf::MultiBuffer>> PacketReader::ReadMultiBuffer() {
  auto p = co_await Next(false);
  if (!p) co_return Err(p.error());
  co_return buf::MultiBuffer(std::move(p->payload));
}

}  // namespace quarl::xudp
