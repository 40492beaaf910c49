#include "app/outbound/proxy_handler.h"

#include "common/task/periodic.h"

namespace quarl::outbound {

net::Destination UotReservedDestination() {
  return net::TCPDestination(net::Address::Domain(std::string(i::kUdpOverTcpDomain)), 0);
}

ProxyHandler::ProxyHandler(std::string tag, std::shared_ptr<i::Handler> handler,
                           std::shared_ptr<MuxClientManager> mux,
                           std::shared_ptr<i::UotFraming> uot, task::Executor ex)
    : handler_(std::move(handler)),
      tag_(std::move(tag)),
      mux_(std::move(mux)),
      uot_(std::move(uot)),
      ex_(std::move(ex)) {}

ProxyHandler::~ProxyHandler() {
  // A handler built for a test or a selection and then dropped without Close still lets go of
  // what Start set going.
  if (started_ && !closed_) Close();
}

// A plain function: nothing here waits, so the flow goes on in the frame of the client (or the mux)
// that carries it, with none of this layer's own between.
boost::asio::awaitable<Error> ProxyHandler::HandleFlow(Context ctx, net::Destination dst,
                                                       i::StreamPtr rw) {
  if (dst.network == net::Network::UDP && uot_) {
    rw = uot_->WrapFlow(std::move(rw), dst);
    dst = UotReservedDestination();
  }
  if (mux_ && !(dst.address.IsDomain() && dst.address.Domain() == i::kMuxCoolDomain)) {
    return mux_->HandleReaderWriter(std::move(ctx), std::move(dst), std::move(rw));
  }
  return handler_->HandleFlow(std::move(ctx), std::move(dst), std::move(rw));
}

boost::asio::awaitable<Error> ProxyHandler::HandlePacketConn(Context ctx, net::Destination dst,
                                                             i::PacketStreamPtr rw) {
  if (!uot_) {
    co_return co_await handler_->HandlePacketConn(std::move(ctx), std::move(dst), std::move(rw));
  }
  auto stream = uot_->WrapPacketConn(std::move(rw), dst);
  // Named first: g++ 12 may destroy a temporary made inside a co_await expression twice.
  net::Destination reserved = UotReservedDestination();
  co_return co_await HandleFlow(std::move(ctx), std::move(reserved), std::move(stream));
}

Error ProxyHandler::Start() {
  started_ = true;
  closed_ = false;
  if (mux_) {
    if (!cleanup_) {
      // Held weakly: the task must not keep the manager alive past the handler.
      std::weak_ptr<MuxClientManager> weak = mux_;
      cleanup_ = task::NewPeriodicTask(ex_, kMuxCleanupInterval, [weak] {
        if (auto m = weak.lock()) m->Cleanup();
      });
    }
    cleanup_->Start();
  }
  return common::StartIfAble(handler_.get());
}

Error ProxyHandler::Close() {
  closed_ = true;
  if (cleanup_) cleanup_->Close();
  return common::CloseIfAble(handler_.get());
}

}  // namespace quarl::outbound
