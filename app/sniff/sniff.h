#pragma once

// Sniffing: a look at the first bytes of a stream session, or the first packets of a packet
// session, that learns its application protocol and the domain it addresses without consuming
// anything. What a sniff reads stays cached and comes back first from the reader-writer that
// `Sniff` returns, so the caller always continues with that one, whatever the error (only with
// ErrUnsupportedType() does it keep its own).
//
// Ownership: a `Sniffer` holds nothing per session and serves every session at once. The caching
// wrappers own the stream they wrap (shared_ptr). A background read started by a sniff owns the
// stream and the cache it fills, so it may outlive both `Sniff` and the wrapper; it ends when the
// stream yields data or fails, and its data is replayed first.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/buf/io.h"
#include "common/clock/clock.h"
#include "common/context/context.h"
#include "common/errors/errors.h"
#include "common/net/address.h"
#include "common/protocol/protocol.h"
#include "common/udp/packet.h"
#include "i/handler.h"

namespace quarl::session {
struct Info;
}  // namespace quarl::session

namespace quarl::sniff {

struct ProtocolSnifferWithNetwork {
  std::function<Result<std::unique_ptr<protocol::SniffResult>>(const Context&,
                                                               std::span<const std::byte>)>
      sniffer;
  net::Network network = net::Network::TCP;
  // What the session record gets when this sniffer needs more data; a result names its own.
  std::string protocol;
};

// The client's sniffers in their order: tls, http1, quic, bittorrent, utp. Defined beside the
// protocol sniffers themselves.
std::vector<ProtocolSnifferWithNetwork> DefaultSniffers();

// "unsupported type": the reader-writer is of no kind a sniff can cache.
const Error& ErrUnsupportedType();
// "unknown content": no sniffer is left, or a full scratch buffer brought no decision.
const Error& ErrUnknownContent();
// "timeout on sniffing": two reads in a row brought nothing to decide on.
const Error& ErrTimeoutOnSniffing();

// The most a sniff reads (one byte-pool block) and the most sniffers one sniff can ask.
inline constexpr size_t kScratchSize = 8192;
inline constexpr size_t kMaxSniffers = 8;

// What one read of a caching wrapper reports: whether data came (then `n` bytes, everything read
// since the session began, are in the scratch buffer) and an error.
struct CachedRead {
  bool data_read = false;
  size_t n = 0;
  Error err;
};

// The caching wrappers' own interface. A stream that already is one was sniffed before and is
// reused as it is, so a second sniff sees every byte the first one read.
class CachedReader {
 public:
  virtual ~CachedReader() = default;
  // Reads once and copies everything cached so far into `scratch` (up to its length).
  virtual boost::asio::awaitable<CachedRead> Read(std::span<std::byte> scratch) = 0;
  // The reader-writer the session continues with; called once, at the end of a sniff.
  virtual i::SessionStream ReturnRw() = 0;
};

// A stream without read deadlines: each sniff read waits for one read of a background task, at
// most one interval, and leaves it running when the interval passes. The first ReadMultiBuffer
// waits for that read and returns everything cached; later ones read the stream. Writes go
// straight to the stream.
class CachedReadRw final : public buf::ReaderWriter,
                           public buf::UnwrapReader,
                           public buf::UnwrapWriter,
                           public CachedReader,
                           public std::enable_shared_from_this<CachedReadRw> {
 public:
  CachedReadRw(std::shared_ptr<buf::ReaderWriter> rw, clock::Duration interval);
  ~CachedReadRw() override;

  boost::asio::awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override;
  boost::asio::awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override {
    return rw_->WriteMultiBuffer(std::move(mb));
  }
  boost::asio::awaitable<Error> CloseWrite() override { return rw_->CloseWrite(); }

  // The stream may be read directly once the cache has been handed out.
  buf::UnwrapReader* AsUnwrapReader() override { return this; }
  buf::Unwrap OkayToUnwrapReader() override {
    return has_read_internal_.load(std::memory_order_acquire) ? buf::Unwrap::kNow
                                                              : buf::Unwrap::kNotYet;
  }
  buf::Reader* InnerReader() override { return rw_.get(); }
  buf::UnwrapWriter* AsUnwrapWriter() override { return this; }
  buf::Unwrap OkayToUnwrapWriter() override { return buf::Unwrap::kNow; }
  buf::Writer* InnerWriter() override { return rw_.get(); }

  boost::asio::awaitable<CachedRead> Read(std::span<std::byte> scratch) override;
  i::SessionStream ReturnRw() override { return i::StreamPtr(shared_from_this()); }

  const std::shared_ptr<buf::ReaderWriter>& Inner() const noexcept { return rw_; }

  struct State;

 private:
  std::shared_ptr<buf::ReaderWriter> rw_;
  clock::Duration interval_;
  std::shared_ptr<State> state_;  // shared with the background read
  std::atomic<bool> has_read_internal_{false};
};

// The same for a packet session without deadlines: the first ReadPackets return the cached
// packets in their order, then the session is read. Writes go straight to the session.
class CachedPacketConn final : public udp::PacketReaderWriter,
                               public CachedReader,
                               public std::enable_shared_from_this<CachedPacketConn> {
 public:
  CachedPacketConn(std::shared_ptr<udp::PacketReaderWriter> rw, clock::Duration interval);
  ~CachedPacketConn() override;

  boost::asio::awaitable<Result<udp::Packet>> ReadPacket() override;
  boost::asio::awaitable<Error> WritePacket(udp::Packet p) override {
    return rw_->WritePacket(std::move(p));
  }

  boost::asio::awaitable<CachedRead> Read(std::span<std::byte> scratch) override;
  i::SessionStream ReturnRw() override { return i::PacketStreamPtr(shared_from_this()); }

  const std::shared_ptr<udp::PacketReaderWriter>& Inner() const noexcept { return rw_; }

  struct State;

 private:
  std::shared_ptr<udp::PacketReaderWriter> rw_;
  clock::Duration interval_;
  std::shared_ptr<State> state_;  // shared with the background read
  bool has_read_all_cache_ = false;
};

class Sniffer {
 public:
  // Only the first kMaxSniffers of `sniffers` take part. `interval` is the longest one read waits.
  Sniffer(std::vector<ProtocolSnifferWithNetwork> sniffers, clock::Duration interval);

  struct Sniffed {
    i::SessionStream rw;  // continue with this one (it replays what was read)
    Error err;
  };
  // Sets `info.sniffed`, and on success `info.protocol` and `info.sniffed_domain`; a sniffer that
  // needs more data leaves its protocol name there whatever comes after. Errors: the context's,
  // the session's read error, a locked sniffer's rejection, ErrUnknownContent(),
  // ErrTimeoutOnSniffing(), ErrUnsupportedType().
  boost::asio::awaitable<Sniffed> Sniff(Context ctx, session::Info& info,
                                        i::SessionStream rw) const;

  struct ConnSniffed {
    std::shared_ptr<buf::Conn> conn;  // replays the bytes read, when any were
    std::unique_ptr<protocol::SniffResult> result;
    Error err;
  };
  // The same for a plain byte connection, with the TCP sniffers and no session record.
  boost::asio::awaitable<ConnSniffed> SniffConn(Context ctx, std::shared_ptr<buf::Conn> conn) const;

 private:
  struct Passes;
  template <class R>
  boost::asio::awaitable<Passes> Run(const Context& ctx, R& reader, net::Network network,
                                     session::Info* info) const;
  boost::asio::awaitable<Sniffed> SniffWith(const Context& ctx, session::Info& info,
                                            i::SessionStream rw) const;

  std::vector<ProtocolSnifferWithNetwork> sniffers_;
  clock::Duration interval_;
};

}  // namespace quarl::sniff
