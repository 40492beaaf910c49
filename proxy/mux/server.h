#pragma once

// The Mux.Cool server: takes one incoming Mux.Cool stream apart and runs every sub-session in it
// as a flow of its own, handed to a flow handler (the dispatcher, so that each sub-session is
// routed and counted like any other flow).
//
// Every task of one server (the frame loop, and per sub-session its dispatch and response tasks)
// runs on the executor of the caller of Serve, which is serial (a session's executor); the frames
// going back share the stream under one lock, one frame per write.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>

#include "common/context/context.h"
#include "common/errors/errors.h"
#include "i/carrier.h"
#include "i/handler.h"

namespace quarl::mux {

// How many sub-sessions one stream may hold open at once by default.
inline constexpr size_t kDefaultMaxStreamSessions = 1024;

struct ServerOptions {
  // A New frame that would open more sub-sessions than this is answered with End and the error
  // option.
  size_t max_sessions = kDefaultMaxStreamSessions;
};

// Reads frames from `link` until the stream or the context ends. The normal end of the stream
// (at a frame boundary) is success; every other failure is "failed to read metadata" joined with
// its cause, except "unknown status: %b", which comes alone. Sub-sessions still open when the loop
// ends are interrupted.
boost::asio::awaitable<Error> Serve(Context ctx, i::StreamPtr link,
                                    std::shared_ptr<i::FlowHandler> dispatcher,
                                    ServerOptions options = {});

// Serve as the dispatcher's server of flows to the Mux.Cool domain.
class Server final : public i::MuxServer {
 public:
  explicit Server(ServerOptions options = {}) : options_(options) {}
  boost::asio::awaitable<Error> Serve(Context ctx, i::StreamPtr rw,
                                      std::shared_ptr<i::FlowHandler> handler) override {
    return mux::Serve(std::move(ctx), std::move(rw), std::move(handler), options_);
  }

 private:
  ServerOptions options_;
};

}  // namespace quarl::mux
