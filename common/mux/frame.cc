/*
 * Encodes and decodes Mux.Cool frame metadata and cuts one sub-session's outgoing buffers into
 * frames. On the way out, MuxWriter takes its metadata from NextMeta, which picks New or Keep,
 * serializes it with FrameMetadata::WriteTo and hands metadata and data to the shared writer as
 * one MultiBuffer. On the way in, Unmarshal takes the bytes from a stream and UnmarshalBytes from
 * memory; both check the length field and then share ParseBody. Reading stops after the metadata,
 * so the caller has to take the data block itself.
 */
#include "common/mux/frame.h"

#include <fmt/format.h>

#include <utility>

#include "common/buf/buffer.h"
#include "common/buf/multi_buffer.h"
#include "common/buf/reader.h"
#include "common/protocol/address.h"

namespace quarl::mux {

namespace asio = boost::asio;

namespace {

// WriteTo and ParseBody both go through this one parser, so the port-before-address order is the
// same in both directions.
constexpr const auto& kParser = protocol::kPortFirstAddressParser;
// A frame's buffers plus its metadata buffer must stay countable.
constexpr size_t kMaxFrameBuffers = 67108864;

void PutU16(std::byte* p, uint16_t v) {
  p[0] = std::byte(v >> 8);
  p[1] = std::byte(v & 0xff);
}

// Each byte is widened before the shift: a std::byte shifted left by 8 stays one byte and would
// lose the high half. 20 00 reads as 8192.
uint16_t GetU16(const std::byte* p) { return uint16_t(uint16_t(p[0]) << 8 | uint16_t(p[1])); }

}  // namespace

net::Destination MuxCoolDestination() {
  return net::TCPDestination(net::Address::Domain(kMuxCoolDomain), net::Port(kMuxCoolPort));
}

Error FrameMetadata::WriteTo(buf::Buffer& b) const {
  // `b` may already hold bytes, so positions are counted from here and undo cuts back to exactly
  // those bytes.
  const int32_t start = b.End();
  auto undo = [&b, start] { b.Truncate(start - b.Start()); };
  if (b.Available() < 6) return errors::New("buffer too small");
  // The first two of these six bytes are the length field, which is filled in last, once the
  // address is written and the size is known.
  std::span<std::byte> head = b.Extend(6);
  PutU16(head.data() + 2, session_id);
  head[4] = std::byte(session_status);
  head[5] = std::byte(option);
  if (session_status == SessionStatus::kNew) {
    if (target.network == net::Network::TCP || target.network == net::Network::UDP) {
      if (b.Available() < 1) {
        undo();
        return errors::New("buffer too small");
      }
      b.Extend(1)[0] = std::byte(target.network == net::Network::TCP ? TargetNetwork::kTCP
                                                                     : TargetNetwork::kUDP);
    }
    if (Error e = kParser.WriteAddressPort(b, target.address, target.port)) {
      undo();
      return e;
    }
  }
  // The length leaves out its own two bytes. New to an IPv4 target: 4 fixed bytes, 1 network, 2
  // port, 1 address type and 4 address make 12.
  const int32_t len = b.End() - start - 2;
  if (len > kMaxMetadataLen) {
    undo();
    return errors::New(fmt::format("metadata too long: {}", len));
  }
  PutU16(b.Bytes().data() + (start - b.Start()), uint16_t(len));
  return Error();
}

namespace {

// Fills `m` from the metadata body (after its length field).
Error ParseBody(FrameMetadata& m, std::span<const std::byte> body) {
  const size_t len = body.size();
  if (len < 4) return errors::New(fmt::format("insufficient buffer: {}", len));
  m.session_id = GetU16(body.data());
  m.session_status = SessionStatus(uint8_t(body[2]));
  m.option = uint8_t(body[3]);
  // Clears what an earlier frame left, so a reused object shows no stale target after Keep or End.
  m.target = net::Destination{};
  if (m.session_status != SessionStatus::kNew) return Error();
  // New needs the 4 fixed bytes, 1 network, 2 port and at least 1 for the address type.
  if (len < 8) return errors::New(fmt::format("insufficient buffer: {}", len));
  const uint8_t network = uint8_t(body[4]);
  // Bytes after the address are ignored. The address is parsed before the network byte is judged,
  // so a body wrong in both reports the address.
  auto parsed = kParser.ParseAddressPort(body.subspan(5));
  if (!parsed) return errors::New("failed to parse target address and port");
  m.target.address = std::move(parsed->first.address);
  m.target.port = parsed->first.port;
  switch (network) {
    case uint8_t(TargetNetwork::kTCP):
      m.target.network = net::Network::TCP;
      break;
    case uint8_t(TargetNetwork::kUDP):
      m.target.network = net::Network::UDP;
      break;
    default:
      return errors::New(fmt::format("unknown network type: {}", network));
  }
  return Error();
}

}  // namespace

asio::awaitable<Error> FrameMetadata::Unmarshal(buf::ByteReader& r) {
  std::byte len_bytes[2];
  if (Error e = co_await buf::ReadFull(r, len_bytes)) co_return e;
  const uint16_t len = GetU16(len_bytes);
  if (len > kMaxMetadataLen) co_return errors::New(fmt::format("invalid metalen {}", len));
  buf::Buffer b = buf::Buffer::New();
  // A zero length skips the read and then fails in ParseBody with "insufficient buffer: 0".
  if (len > 0) {
    if (Error e = co_await buf::ReadFull(r, b.Extend(len))) co_return e;
  }
  co_return ParseBody(*this, b.Bytes());
}

Result<size_t> FrameMetadata::UnmarshalBytes(std::span<const std::byte> bytes) {
  if (bytes.empty()) return Err(errors::Eof());
  if (bytes.size() < 2) return Err(buf::ErrUnexpectedEof());
  const uint16_t len = GetU16(bytes.data());
  // The limit comes before the completeness check, as in Unmarshal: two bytes announcing 513 give
  // "invalid metalen 513", not an unexpected EOF.
  if (len > kMaxMetadataLen) return Err(errors::New(fmt::format("invalid metalen {}", len)));
  if (bytes.size() < size_t(2 + len)) return Err(buf::ErrUnexpectedEof());
  if (Error e = ParseBody(*this, bytes.subspan(2, len))) return Err(e);
  return size_t(2 + len);
}

asio::awaitable<Error> WriteMetaWithFrame(buf::Writer& writer, buf::MultiBuffer data,
                                          const FrameMetadata& meta) {
  // `data` is owned here, so each early return releases it first. The extra 1 stands for the
  // metadata buffer.
  if (data.Size() + 1 > kMaxFrameBuffers) {
    data.Release();
    co_return errors::New("value too large");
  }
  buf::Buffer frame = buf::Buffer::New();
  if (Error e = meta.WriteTo(frame)) {
    data.Release();
    co_return e;
  }
  PutU16(frame.Extend(2).data(), uint16_t(data.Len()));
  buf::MultiBuffer out(std::move(frame));
  for (auto& b : data) out.PushBack(std::move(b));
  // The buffers now belong to `out`; this drops the moved-from entries.
  data.Buffers().clear();
  co_return co_await writer.WriteMultiBuffer(std::move(out));
}

std::shared_ptr<MuxWriter> MuxWriter::New(uint16_t id, net::Destination dest,
                                          std::shared_ptr<buf::Writer> writer,
                                          protocol::TransferType transfer_type) {
  return std::shared_ptr<MuxWriter>(
      new MuxWriter(id, std::move(dest), std::move(writer), transfer_type, false));
}

std::shared_ptr<MuxWriter> MuxWriter::NewResponse(uint16_t id, std::shared_ptr<buf::Writer> writer,
                                                  protocol::TransferType transfer_type) {
  return std::shared_ptr<MuxWriter>(
      new MuxWriter(id, net::Destination{}, std::move(writer), transfer_type, true));
}

MuxWriter::MuxWriter(uint16_t id, net::Destination dest, std::shared_ptr<buf::Writer> writer,
                     protocol::TransferType transfer_type, bool followup)
    : dest_(std::move(dest)),
      writer_(std::move(writer)),
      id_(id),
      followup_(followup),
      transfer_type_(transfer_type) {}

// The flag flips when the metadata is built, not when it is sent, so New is handed out once per
// writer even if that write fails.
FrameMetadata MuxWriter::NextMeta(uint8_t option) {
  FrameMetadata m;
  m.session_id = id_;
  m.option = option;
  if (!followup_) {
    m.session_status = SessionStatus::kNew;
    m.target = dest_;
    followup_ = true;
  } else {
    m.session_status = SessionStatus::kKeep;
  }
  return m;
}

asio::awaitable<Error> MuxWriter::WriteMetaOnly() {
  FrameMetadata m = NextMeta(0);
  buf::Buffer b = buf::Buffer::New();
  if (Error e = m.WriteTo(b)) co_return e;
  co_return co_await writer_->WriteMultiBuffer(buf::MultiBuffer(std::move(b)));
}

asio::awaitable<Error> MuxWriter::WriteData(buf::MultiBuffer block) {
  FrameMetadata m = NextMeta(kOptionData);
  co_return co_await WriteMetaWithFrame(*writer_, std::move(block), m);
}

asio::awaitable<Error> MuxWriter::WriteMultiBuffer(buf::MultiBuffer mb) {
  if (mb.IsEmpty()) {
    mb.Release();
    co_return co_await WriteMetaOnly();
  }
  while (!mb.IsEmpty()) {
    buf::MultiBuffer block;
    if (transfer_type_ == protocol::TransferType::kStream) {
      auto [rest, first] = buf::SplitSize(std::move(mb), kMaxStreamChunk);
      mb = std::move(rest);
      block = std::move(first);
    } else {
      auto [rest, first] = buf::SplitFirst(std::move(mb));
      mb = std::move(rest);
      // In packet mode an empty buffer produces no frame.
      if (first.IsEmpty()) continue;
      block = buf::MultiBuffer(std::move(first));
    }
    // The failed block was already handed over; only the unsent rest is still owned here.
    if (Error e = co_await WriteData(std::move(block))) {
      mb.Release();
      co_return e;
    }
  }
  co_return Error();
}

// Bypasses NextMeta, so an End frame neither carries the target nor uses up the New frame.
asio::awaitable<Error> MuxWriter::SendSessionStatusEnd() {
  FrameMetadata m;
  m.session_id = id_;
  m.session_status = SessionStatus::kEnd;
  m.option = has_error_ ? kOptionError : 0;
  buf::Buffer b = buf::Buffer::New();
  if (Error e = m.WriteTo(b)) co_return e;
  co_return co_await writer_->WriteMultiBuffer(buf::MultiBuffer(std::move(b)));
}

}  // namespace quarl::mux
