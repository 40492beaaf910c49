#pragma once

// The listener's side shared by this package's loopback tests: an XHTTP listener on a free
// loopback port and the connections it hands to the core.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "common/buf/io.h"
#include "common/testutil/testutil.h"
#include "transport/listener/listen.h"
#include "transport/listener/test_util.h"
#include "transport/protocols/splithttp/listener.h"

namespace quarl::splithttp::testing {

// The connections a listener hands to the core, taken by the test in the order they came.
class AcceptedConns {
 public:
  AddConn Sink() {
    return [this](std::shared_ptr<buf::Conn> c) {
      std::lock_guard lock(mu_);
      conns_.push_back(std::move(c));
    };
  }

  // The oldest connection not yet taken, once one has come; null (and a failed expectation) when
  // none comes.
  std::shared_ptr<buf::Conn> Next() {
    EXPECT_TRUE(testutil::Eventually([&] {
      std::lock_guard lock(mu_);
      return !conns_.empty();
    }));
    std::lock_guard lock(mu_);
    if (conns_.empty()) return nullptr;
    auto c = conns_.front();
    conns_.erase(conns_.begin());
    return c;
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<buf::Conn>> conns_;
};

// An XHTTP listener with `cfg` on a free loopback port whose connections go to `accepted`.
inline Result<std::shared_ptr<Listener>> ListenLoopback(testutil::IoThread& io, SplitHttpConfig cfg,
                                                        AcceptedConns& accepted) {
  auto inner = std::make_shared<transport::ListenerImpl>(nullptr, nullptr, false);
  return io.Run(
      ListenXH(Context(), transport::testing::Loopback(), std::move(cfg), inner, accepted.Sink()));
}

}  // namespace quarl::splithttp::testing
