#pragma once

// One open gRPC call as the tunnel sees it, on either side: framed messages in and out, the end
// of the sending direction (client calls only), the peer and the request's metadata (server
// calls only). Implemented over an HTTP/2 stream (h2_call.h) and by test doubles.
//
// One task may receive while another sends; Cancel and CloseSend may come from any task.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/buf/multi_buffer.h"
#include "common/clock/clock.h"
#include "common/errors/errors.h"
#include "common/net/address.h"
#include "transport/protocols/grpc/message.h"

namespace quarl::grpctransport {

class Call {
 public:
  virtual ~Call() {
    if (at_end_) at_end_();
  }
  // Runs `fn` when the call object goes (one function; a later one replaces it).
  void AtEnd(std::function<void()> fn) { at_end_ = std::move(fn); }
  // The next message; errors::Eof() once the peer ended the call in good order, the call's error
  // otherwise (a reset, a failed status, a message over the limit).
  virtual boost::asio::awaitable<Result<Message>> Recv() = 0;
  // A message that data already received completes, without waiting; none otherwise (errors are
  // left for Recv to report).
  virtual std::optional<Message> TryRecv() { return std::nullopt; }
  // Sends messages already framed (FrameHunks, FrameMultiHunks); the buffers are released.
  virtual boost::asio::awaitable<Error> Send(buf::MultiBuffer framed) = 0;
  // Whether the call can end its sending direction alone (a client call).
  virtual bool CanCloseSend() const = 0;
  // Ends the sending direction once what is queued went out; the peer may still send.
  virtual Error CloseSend() = 0;
  // Ends the call at once, both ways.
  virtual void Cancel() = 0;
  virtual void SetReadDeadline(clock::TimePoint t) = 0;
  virtual void SetWriteDeadline(clock::TimePoint t) = 0;
  // The address of the other end, or empty when unknown.
  virtual net::Destination Peer() const = 0;
  // The first value of the request's metadata `key` (lower case), or null (client calls: null).
  virtual const std::string* Metadata(std::string_view key) const = 0;

 private:
  std::function<void()> at_end_;
};

}  // namespace quarl::grpctransport
