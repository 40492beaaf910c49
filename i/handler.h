#pragma once

// The entry operations of sessions and the outbound handlers.
//
// Ownership: a handler's HandleFlow / HandlePacketConn takes over the client side of a session for
// as long as the call runs. The caller hands its reference over (the argument is a shared_ptr
// taken by value); the handler may keep further references in the tasks it starts (a relay's two
// directions), which is why the stream is shared rather than unique. Whoever created the
// connection underneath (the inbound) closes it after the call returns; until then no one but the
// handler reads or writes the stream. A caller that needs the stream again afterwards (the rule
// fallback replays it to the next handler) simply keeps a reference of its own.
//
// Reading the stream gives what the client sends; writing it sends to the client. A stream that
// takes read deadlines is a buf::DdlReaderWriter (i::DeadlineRW); probe with dynamic_cast.

#include <boost/asio/awaitable.hpp>
#include <boost/container/small_vector.hpp>

#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "common/context/context.h"
#include "common/errors/errors.h"
#include "common/net/address.h"

// The streams are only passed on here; their operations come with "common/buf/io.h" and
// "common/udp/packet.h".
namespace quarl::buf {
class Buffer;
class MultiBuffer;
class ReaderWriter;
class Watcher;
}  // namespace quarl::buf
namespace quarl::udp {
class PacketReaderWriter;
class UdpConn;
}  // namespace quarl::udp

namespace quarl::i {

using StreamPtr = std::shared_ptr<buf::ReaderWriter>;
using PacketStreamPtr = std::shared_ptr<udp::PacketReaderWriter>;
// The client side of a session as hooks and the router pass it on: a stream for flows, a packet
// session for packet sessions. Whoever takes one returns one of the same kind.
using SessionStream = std::variant<StreamPtr, PacketStreamPtr>;

class FlowHandler {
 public:
  virtual ~FlowHandler() = default;
  // Takes over the stream; returns when the session is over, with its error or none.
  virtual boost::asio::awaitable<Error> HandleFlow(Context ctx, net::Destination dst,
                                                   StreamPtr rw) = 0;
};

class PacketHandler {
 public:
  virtual ~PacketHandler() = default;
  // Takes over the packet session; returns when it is over.
  virtual boost::asio::awaitable<Error> HandlePacketConn(Context ctx, net::Destination dst,
                                                         PacketStreamPtr rw) = 0;
};

// Implementations derive these interfaces `public virtual`, so that one object can offer several
// of them (an outbound that also offers ICMP, a wrapper that also unwraps) without ambiguity.

// What every inbound hands its sessions to.
class Handler : public virtual FlowHandler, public virtual PacketHandler {};

// An outbound handler. The tag is fixed for the handler's life; it names the handler in the
// outbound manager, in logs and in selector and fallback bookkeeping. An empty tag takes part in
// no selector tracking.
class Outbound : public virtual Handler {
 public:
  virtual const std::string& Tag() const = 0;
};
using OutboundPtr = std::shared_ptr<Outbound>;

// An outbound that knows whether it reaches IPv6 targets.
class HandlerWith6Info : public virtual Outbound {
 public:
  // False: it cannot reach IPv6 targets (the dispatcher then hands it the sniffed domain).
  virtual bool Support6() const = 0;
};

// An outbound that opens ICMP echo sessions (the direct handler).
class ICMPOutbound : public virtual Outbound {
 public:
  virtual boost::asio::awaitable<Result<std::shared_ptr<udp::UdpConn>>> OpenICMP(
      Context ctx, net::Destination dst) = 0;
  virtual bool SupportsICMP() const = 0;
};

// ---- datagrams past the stream ----
//
// A UDP flow's client side may be a datagram port: a stream that carries one datagram per buffer
// and also lets an outbound that owns a connected datagram socket to the flow's destination take
// the datagrams as the client writes them, and give the replies back, with no stream hand-over in
// between. The stream stays the session's: the routing, the hooks and every layer around it are
// the same, and layers that only watch (statistics, idle watches) are told what passed, as a relay
// that unwraps them tells them. An outbound that cannot or need not use the port just reads and
// writes the stream.
//
// A port, the client writing to it and the outbound that attached run on one loop (one thread);
// the port refuses an attachment from anywhere else.

// Where the datagrams of an attached port go.
class DatagramSink {
 public:
  virtual ~DatagramSink() = default;
  // Sends one datagram; the buffer is the sink's in every case. Never waits: what the socket cannot
  // take now is dropped, as a full stream drops it. An error means the socket failed (the session
  // ends with it).
  virtual Error SendDatagram(buf::Buffer b) = 0;
};

class DatagramPort {
 public:
  virtual ~DatagramPort() = default;
  // From now on the client's datagrams go to `sink` as they are written; those written before and
  // not read yet come back, for the caller to send first. An error (not on the port's loop, the
  // port ended) leaves the stream as it was.
  virtual boost::asio::awaitable<Result<buf::MultiBuffer>> Attach(
      std::shared_ptr<DatagramSink> sink) = 0;
  // Datagrams queue for reads again; the outbound detaches before it returns.
  virtual void Detach() = 0;
  // Gives the client the replies, one datagram per buffer.
  virtual void Deliver(buf::MultiBuffer mb) = 0;
};

// A datagram port found under a stream's layers.
struct DatagramPortStack {
  DatagramPort* port = nullptr;
  // The layers above the port that watch reads (the client's datagrams) and writes (the replies).
  boost::container::small_vector<buf::Watcher*, 4> read_watchers;
  boost::container::small_vector<buf::Watcher*, 4> write_watchers;

  // What the layers' own reads and writes would have seen: a datagram from the client, a reply.
  void TellRead(const Result<buf::MultiBuffer>& r) const;
  void TellWrite(const buf::MultiBuffer& mb) const;
};

// The port at the bottom of `rw` when every layer above it can be unwrapped now, on its reading
// and its writing side alike; the port is null otherwise.
DatagramPortStack FindDatagramPort(buf::ReaderWriter& rw);

// A wrapper that gives access to the handler inside.
class OutboundUnwrapper {
 public:
  virtual ~OutboundUnwrapper() = default;
  // The wrapped handler, or null.
  virtual OutboundPtr UnwrapOutbound() const = 0;
};

// The first handler down the chain of unwrappers, starting with `h`, that offers ICMP; null when
// none does. A handler that unwraps to itself ends the search. SupportsICMP is left to the caller.
std::shared_ptr<ICMPOutbound> AsICMPOutbound(const OutboundPtr& h);

}  // namespace quarl::i
