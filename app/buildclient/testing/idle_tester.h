#pragma once

#include <boost/asio/awaitable.hpp>

#include "app/router/selector/candidate.h"

namespace quarl::buildclient::testing {

// Every test result unknown: enough for a selector to be built, and no selector reaches beyond
// the machine.
class IdleTester final : public selector::Tester {
 public:
  boost::asio::awaitable<bool> TestIPv6(Context, i::OutboundPtr) override { co_return false; }
  boost::asio::awaitable<int64_t> TestPing(Context, i::OutboundPtr) override { co_return -1; }
  boost::asio::awaitable<int64_t> TestSpeed(Context, i::OutboundPtr, uint32_t, bool) override {
    co_return -1;
  }
  boost::asio::awaitable<bool> TestUsable(Context, i::OutboundPtr, bool) override {
    co_return false;
  }
};

}  // namespace quarl::buildclient::testing
