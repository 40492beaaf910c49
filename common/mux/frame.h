#pragma once

// Mux.Cool frames: many sub-sessions over one stream. Every frame is a metadata block (length
// first, at most 512 bytes) that may be followed by one data block of one sub-session.
//
//   0  2  metadata length L       4  1  status        6  1  network (New only: 1 TCP, 2 UDP)
//   2  2  session id              5  1  option        7  .. port and address, port first
//   2+L  2  data length D (option 0x01 only), then D bytes of data
//
// A MuxWriter turns one sub-session's outgoing data into frames; each frame goes to the shared
// stream in one write, so frames of different sub-sessions never interleave.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>

#include "common/buf/io.h"
#include "common/errors/errors.h"
#include "common/net/address.h"
#include "common/protocol/transfer_type.h"

namespace quarl::mux {

// The pseudo destination every Mux.Cool stream is opened to.
inline constexpr const char* kMuxCoolDomain = "v1.mux.cool";
inline constexpr uint16_t kMuxCoolPort = 9527;
net::Destination MuxCoolDestination();

inline constexpr int32_t kMaxMetadataLen = 512;
// A stream sub-session's data block holds at most this much.
inline constexpr int32_t kMaxStreamChunk = 8192;

enum class SessionStatus : uint8_t { kNew = 1, kKeep = 2, kEnd = 3, kKeepAlive = 4 };

inline constexpr uint8_t kOptionData = 0x01;
inline constexpr uint8_t kOptionError = 0x02;

enum class TargetNetwork : uint8_t { kTCP = 1, kUDP = 2 };

struct FrameMetadata {
  uint16_t session_id = 0;
  SessionStatus session_status = SessionStatus::kNew;
  uint8_t option = 0;
  // Only for New; reading any other frame leaves the network unknown.
  net::Destination target;

  // Appends the metadata, its length field included. "metadata too long: %d" beyond 512 bytes; an
  // address the parser refuses gives its error. `b` is left as it was on failure.
  Error WriteTo(buf::Buffer& b) const;
  // Reads the length and the metadata; a data block stays in `r`. "invalid metalen %d",
  // "insufficient buffer: %d", "failed to parse target address and port", "unknown network type:
  // %d"; a read failure (the end of the stream included) comes back unchanged.
  boost::asio::awaitable<Error> Unmarshal(buf::ByteReader& r);
  // The same over bytes already in memory: the metadata's length field and body, and how many
  // bytes they took. A cut block gives buf::ErrUnexpectedEof() (errors::Eof() when empty).
  Result<size_t> UnmarshalBytes(std::span<const std::byte> bytes);
};

// The sending side of one sub-session.
class MuxWriter : public buf::Writer {
 public:
  // A client writer: its first frame is New and carries `dest`.
  static std::shared_ptr<MuxWriter> New(uint16_t id, net::Destination dest,
                                        std::shared_ptr<buf::Writer> writer,
                                        protocol::TransferType transfer_type);
  // A server writer: it never sends New.
  static std::shared_ptr<MuxWriter> NewResponse(uint16_t id, std::shared_ptr<buf::Writer> writer,
                                                protocol::TransferType transfer_type);

  // An empty `mb` sends metadata only; otherwise one data frame per block (8192 bytes at most in
  // stream mode, one buffer in packet mode). Every buffer is sent or released.
  boost::asio::awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override;
  // The End frame, with the error option when SetError was called.
  boost::asio::awaitable<Error> SendSessionStatusEnd();
  // A sub-session ends only by its End frame.
  boost::asio::awaitable<Error> CloseWrite() override { co_return Error(); }
  void SetError(bool e) { has_error_ = e; }

 private:
  MuxWriter(uint16_t id, net::Destination dest, std::shared_ptr<buf::Writer> writer,
            protocol::TransferType transfer_type, bool followup);
  FrameMetadata NextMeta(uint8_t option);
  boost::asio::awaitable<Error> WriteMetaOnly();
  boost::asio::awaitable<Error> WriteData(buf::MultiBuffer block);

  net::Destination dest_;
  std::shared_ptr<buf::Writer> writer_;
  uint16_t id_;
  bool followup_;
  bool has_error_ = false;
  protocol::TransferType transfer_type_;
};

// Sends one frame: `meta` with the data length, then `data`, in one write. "value too large" when
// the block has too many buffers.
boost::asio::awaitable<Error> WriteMetaWithFrame(buf::Writer& writer, buf::MultiBuffer data,
                                                 const FrameMetadata& meta);

}  // namespace quarl::mux
