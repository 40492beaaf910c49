#pragma once

// A candidate in use: the built outbound together with the candidate it came from. This is what
// balancers hold and what routing receives; results read and written through it are the
// candidate's own, so they stay shared with the selector's candidate list.

#include <memory>
#include <string>

#include "app/router/selector/candidate.h"
#include "i/handler.h"

namespace quarl::selector {

class Handler final : public i::HandlerWith6Info,
                      public OutHandler,
                      public std::enable_shared_from_this<Handler> {
 public:
  Handler(i::OutboundPtr outbound, OutHandlerPtr candidate)
      : outbound_(std::move(outbound)),
        with6_(std::dynamic_pointer_cast<i::HandlerWith6Info>(outbound_)),
        candidate_(std::move(candidate)) {}

  boost::asio::awaitable<Error> HandleFlow(Context ctx, net::Destination dst,
                                           i::StreamPtr rw) override {
    return outbound_->HandleFlow(std::move(ctx), std::move(dst), std::move(rw));
  }
  boost::asio::awaitable<Error> HandlePacketConn(Context ctx, net::Destination dst,
                                                 i::PacketStreamPtr rw) override {
    return outbound_->HandlePacketConn(std::move(ctx), std::move(dst), std::move(rw));
  }
  const std::string& Tag() const override { return outbound_->Tag(); }
  bool Support6() const override {
    if (with6_) return with6_->Support6();
    return candidate_->GetSupport6() > 0;
  }

  Result<i::OutboundPtr> GetHandler() override { return i::OutboundPtr(shared_from_this()); }
  int64_t GetOk() const override { return candidate_->GetOk(); }
  int64_t GetPing() const override { return candidate_->GetPing(); }
  int64_t GetSpeed() const override { return candidate_->GetSpeed(); }
  int64_t GetSupport6() const override { return candidate_->GetSupport6(); }
  const std::string& Name() const override { return candidate_->Name(); }
  void SetOk(int64_t v) override { candidate_->SetOk(v); }
  void SetPing(int64_t v) override { candidate_->SetPing(v); }
  void SetSpeed(int64_t v) override { candidate_->SetSpeed(v); }
  void SetSupport6(int64_t v) override { candidate_->SetSupport6(v); }

  const i::OutboundPtr& Outbound() const { return outbound_; }

 private:
  i::OutboundPtr outbound_;
  std::shared_ptr<i::HandlerWith6Info> with6_;
  OutHandlerPtr candidate_;
};

}  // namespace quarl::selector
