#include "proxy/vless/encoding.h"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "common/buf/buffer.h"
#include "common/buf/writer.h"
#include "common/protocol/address.h"
#include "proxy/vless/account.h"
#include "proxy/vless/vision.h"

namespace quarl::vless {

namespace asio = boost::asio;

namespace {

constexpr int32_t kPacketChunk = buf::kWritable;  // 8132

Error Append(buf::Buffer& b, std::span<const std::byte> bytes) {
  if (b.Available() < int32_t(bytes.size())) return errors::New("buffer full");
  b.Write(bytes);
  return Error();
}

Error AppendByte(buf::Buffer& b, uint8_t v) {
  std::byte x{v};
  return Append(b, {&x, 1});
}

}  // namespace

bool MemoryAccount::Equals(const protocol::Account& other) const {
  const auto* o = dynamic_cast<const MemoryAccount*>(&other);
  return o && o->id_.Bytes() == id_.Bytes();
}

Error EncodeHeaderAddons(buf::Buffer& b, const Addons& addons) {
  if (addons.flow() != kXRV) return AppendByte(b, 0);
  std::string bytes;
  if (!addons.SerializeToString(&bytes)) {
    return errors::New("failed to marshal addons protobuf value");
  }
  if (Error e = AppendByte(b, uint8_t(bytes.size() & 0xff))) {
    return errors::Base("failed to write addons protobuf length", e);
  }
  if (Error e = Append(b, std::as_bytes(std::span(bytes.data(), bytes.size())))) {
    return errors::Base("failed to write addons protobuf value", e);
  }
  return Error();
}

asio::awaitable<Error> EncodeRequestHeader(buf::Writer& writer,
                                           const protocol::RequestHeader& header,
                                           const Addons& addons) {
  buf::Buffer b = buf::Buffer::New();
  if (Error e = AppendByte(b, header.version)) {
    co_return errors::Base("failed to write request version", e);
  }
  const auto* account = dynamic_cast<const MemoryAccount*>(header.account.get());
  if (!account) throw std::logic_error("a VLESS request needs a VLESS account");
  const auto& id = account->ID().Bytes();
  if (Error e = Append(b, std::as_bytes(std::span(id)))) {
    co_return errors::Base("failed to write request version", e);
  }
  if (Error e = EncodeHeaderAddons(b, addons)) {
    co_return errors::Base("failed to encode request header addons", e);
  }
  if (Error e = AppendByte(b, uint8_t(header.command))) {
    co_return errors::Base("failed to write request command", e);
  }
  if (header.command != protocol::RequestCommand::Mux) {
    if (Error e =
            protocol::kPortFirstAddressParser.WriteAddressPort(b, header.address, header.port)) {
      co_return errors::Base("failed to write request address and port", e);
    }
  }
  if (Error e = co_await writer.WriteMultiBuffer(buf::MultiBuffer(std::move(b)))) {
    co_return errors::Base("failed to write request header", e);
  }
  co_return Error();
}

asio::awaitable<Result<Addons>> DecodeHeaderAddons(buf::Buffer& b, buf::ByteReader& reader) {
  b.Clear();
  if (auto r = co_await b.ReadFullFrom(reader, 1); !r) {
    co_return Err(errors::Base("failed to read addons protobuf length", r.error()));
  }
  const int32_t len = int32_t(uint8_t(b.Bytes()[0]));
  Addons addons;
  if (len == 0) co_return addons;
  b.Clear();
  if (auto r = co_await b.ReadFullFrom(reader, len); !r) {
    co_return Err(errors::Base("failed to read addons protobuf value", r.error()));
  }
  if (!addons.ParseFromArray(b.Bytes().data(), len)) {
    co_return Err(errors::New("failed to unmarshal addons protobuf value"));
  }
  co_return addons;
}

asio::awaitable<Result<Addons>> DecodeResponseHeader(buf::ByteReader& reader,
                                                     const protocol::RequestHeader& header) {
  buf::Buffer b = buf::Buffer::New();
  if (auto r = co_await b.ReadFullFrom(reader, 1); !r) {
    co_return Err(errors::Base("failed to read response version", r.error()));
  }
  const uint8_t version = uint8_t(b.Bytes()[0]);
  if (version != header.version) {
    co_return Err(errors::New(fmt::format(
        "unexpected response version. Expecting {} but actually {}", header.version, version)));
  }
  auto addons = co_await DecodeHeaderAddons(b, reader);
  if (!addons) {
    co_return Err(errors::Base("failed to decode response header addons", addons.error()));
  }
  co_return std::move(*addons);
}

std::shared_ptr<buf::Writer> EncodeBodyAddons(std::shared_ptr<buf::Writer> writer,
                                              const protocol::RequestHeader& header,
                                              const Addons& addons,
                                              std::shared_ptr<TrafficState> state, Context ctx) {
  if (header.command == protocol::RequestCommand::UDP) {
    return std::make_shared<buf::MultiLengthPacketWriter>(std::move(writer));
  }
  if (addons.flow() == kXRV) {
    return std::make_shared<VisionWriter>(std::move(writer), std::move(state), std::move(ctx));
  }
  return writer;
}

std::shared_ptr<buf::Reader> DecodeBodyAddons(std::shared_ptr<buf::BufferedReader> reader,
                                              const protocol::RequestHeader& header) {
  if (header.command == protocol::RequestCommand::UDP) {
    return std::make_shared<LengthPacketReader>(std::move(reader));
  }
  return reader;
}

asio::awaitable<Result<buf::MultiBuffer>> LengthPacketReader::ReadMultiBuffer() {
  if (Error e = co_await buf::ReadFull(*r_, cache_)) {
    co_return Err(errors::Base("failed to read packet length", e));
  }
  int32_t left = int32_t(uint8_t(cache_[0])) << 8 | int32_t(uint8_t(cache_[1]));
  buf::MultiBuffer mb;
  while (left > 0) {
    buf::Buffer b = buf::Buffer::New();
    const int32_t n = std::min(left, kPacketChunk);
    if (Error e = co_await buf::ReadFull(*r_, b.Extend(n))) {
      mb.Release();
      co_return Err(errors::Base("failed to read packet payload", e));
    }
    mb.PushBack(std::move(b));
    left -= n;
  }
  co_return mb;
}

}  // namespace quarl::vless
