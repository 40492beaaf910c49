#pragma once

// A tester wrapper under which concurrent usable tests of one handler share one run: the handler
// error path, the re-test timer and recovery may all ask about the same handler at once, and one
// request through it answers them all.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "app/router/selector/candidate.h"

namespace quarl::selector {

class SharedUsableTester final : public Tester {
 public:
  explicit SharedUsableTester(TesterPtr inner) : inner_(std::move(inner)) {}

  boost::asio::awaitable<bool> TestIPv6(Context ctx, i::OutboundPtr h) override {
    return inner_->TestIPv6(std::move(ctx), std::move(h));
  }
  boost::asio::awaitable<int64_t> TestPing(Context ctx, i::OutboundPtr h) override {
    return inner_->TestPing(std::move(ctx), std::move(h));
  }
  boost::asio::awaitable<int64_t> TestSpeed(Context ctx, i::OutboundPtr h, uint32_t size,
                                            bool retry) override {
    return inner_->TestSpeed(std::move(ctx), std::move(h), size, retry);
  }
  // Callers that arrive while a run for the same tag is going on get that run's answer.
  boost::asio::awaitable<bool> TestUsable(Context ctx, i::OutboundPtr h, bool retry) override;

 private:
  struct Run;
  TesterPtr inner_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Run>> runs_;
};

}  // namespace quarl::selector
