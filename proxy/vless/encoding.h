#pragma once

// The VLESS request and response headers, their addons and the body streams behind them.
//
// Request:  version(1) | user id(16) | addons length N(1) | addons(N) | command(1)
//           | port(2) | address type(1) | address   (port and address absent for command 3)
// Response: version(1) | addons length M(1) | addons(M)
// UDP bodies (command 2): each datagram as a 2-byte big-endian length and the payload.

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "common/buf/io.h"
#include "common/buf/reader.h"
#include "common/context/context.h"
#include "common/errors/errors.h"
#include "common/protocol/headers.h"
#include "kivo/proxy/vless/encoding.pb.h"

namespace quarl::vless {

using Addons = kivo::proxy::vless::Addons;
class TrafficState;

// Builds the request header in one pooled buffer and writes it in one write.
boost::asio::awaitable<Error> EncodeRequestHeader(buf::Writer& writer,
                                                  const protocol::RequestHeader& header,
                                                  const Addons& addons);
// Reads the response header; `header` is the request that was sent.
boost::asio::awaitable<Result<Addons>> DecodeResponseHeader(buf::ByteReader& reader,
                                                            const protocol::RequestHeader& header);

// Appends the addons length byte and, for the Vision flow only, the message.
Error EncodeHeaderAddons(buf::Buffer& b, const Addons& addons);
// Reads the addons length byte and the message through `b` from `reader`.
boost::asio::awaitable<Result<Addons>> DecodeHeaderAddons(buf::Buffer& b, buf::ByteReader& reader);

// The request direction's body writer: length packets for command 2, else the stream, inside a
// VisionWriter for the Vision flow.
std::shared_ptr<buf::Writer> EncodeBodyAddons(std::shared_ptr<buf::Writer> writer,
                                              const protocol::RequestHeader& header,
                                              const Addons& addons,
                                              std::shared_ptr<TrafficState> state, Context ctx);
// The response direction's body reader: length packets for command 2, else the stream.
std::shared_ptr<buf::Reader> DecodeBodyAddons(std::shared_ptr<buf::BufferedReader> reader,
                                              const protocol::RequestHeader& header);

// One UDP datagram per read, in buffers of at most 8132 bytes. A packet cut short returns no
// data: "failed to read packet length" / "failed to read packet payload" joined with the cause.
class LengthPacketReader final : public buf::Reader, public buf::ByteReader {
 public:
  explicit LengthPacketReader(std::shared_ptr<buf::ByteReader> r) : r_(std::move(r)) {}
  boost::asio::awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override;
  // Plain bytes straight from the source, without framing.
  boost::asio::awaitable<Result<size_t>> Read(std::span<std::byte> dst) override {
    return r_->Read(dst);
  }

 private:
  std::shared_ptr<buf::ByteReader> r_;
  std::byte cache_[2]{};
};

}  // namespace quarl::vless
