#pragma once

// A DNS server for tests whose every answer is scripted: after a delay on the injectable clock it
// replies or fails, or it never answers and waits for the asker's context. It records what it was
// asked, when and over which transport.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/dns/server.h"
#include "common/clock/clock.h"
#include "common/context/wait.h"

namespace quarl::dns::testing {

class ScriptedServer final : public DnsServer {
 public:
  // The reply (or error) to a query; `tcp` tells whether it came over a stream.
  using AnswerFn = std::function<Result<dnsmsg::Message>(const dnsmsg::Message& q, bool tcp)>;
  struct Asked {
    std::string name;
    uint16_t type;
    bool tcp;
    clock::TimePoint at;
  };

  ScriptedServer(std::string name, AnswerFn answer, clock::Duration delay = {}, bool silent = false)
      : name_(std::move(name)), answer_(std::move(answer)), delay_(delay), silent_(silent) {}

  Error Start() override {
    ++starts;
    return start_error;
  }
  Error Close() override {
    ++closes;
    return {};
  }
  std::string Name() const override { return name_; }
  boost::asio::awaitable<Result<dnsmsg::Message>> HandleQuery(Context ctx, dnsmsg::Message q,
                                                              bool tcp) override {
    {
      std::lock_guard l(mu_);
      asked_.push_back({q.questions.front().name, q.questions.front().type, tcp, clock::Now()});
    }
    if (silent_) {
      co_await ctx.Wait();
      co_return Err(ctx.Err());
    }
    if (delay_ > clock::Duration{}) {
      if (Error err = co_await context::Sleep(ctx, delay_)) co_return Err(err);
    }
    co_return answer_(q, tcp);
  }
  std::vector<Asked> AskedList() const {
    std::lock_guard l(mu_);
    return asked_;
  }

  Error start_error;
  int starts = 0;
  int closes = 0;

 private:
  std::string name_;
  AnswerFn answer_;
  clock::Duration delay_;
  bool silent_;
  mutable std::mutex mu_;
  std::vector<Asked> asked_;
};

}  // namespace quarl::dns::testing
