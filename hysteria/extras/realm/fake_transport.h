#pragma once

// An in-process stand-in for the HTTP exchange of the rendezvous client: scripted replies per
// method and URL, every request recorded, streamed bodies the test writes into. For tests only.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/signal/notifier.h"
#include "hysteria/extras/realm/client.h"

namespace quarl::realm::testing {

namespace asio = boost::asio;

// A body the test writes into while the client reads; its reads end with the request's context.
class FakeBody final : public HttpBody {
 public:
  explicit FakeBody(Context ctx) : ctx_(std::move(ctx)) {}
  void Write(std::string s) {
    {
      std::lock_guard lock(mu_);
      data_ += s;
    }
    ready_.Signal();
  }
  void End() {
    {
      std::lock_guard lock(mu_);
      ended_ = true;
    }
    ready_.Signal();
  }
  asio::awaitable<Result<size_t>> Read(std::span<char> dst) override {
    using namespace asio::experimental::awaitable_operators;
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (!data_.empty()) {
          size_t n = std::min(dst.size(), data_.size());
          std::copy_n(data_.begin(), n, dst.begin());
          data_.erase(0, n);
          co_return n;
        }
        if (ended_ || closed_) co_return Err(errors::Eof());
      }
      if (ctx_.Done()) co_return Err(ctx_.Err());
      auto ready = ready_.Wait();
      auto done = ctx_.Wait();
      co_await (std::move(ready) || std::move(done));
    }
  }
  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  bool Closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  Context ctx_;
  std::mutex mu_;
  std::string data_;
  bool ended_ = false;
  bool closed_ = false;
  signal::Notifier ready_;
};

// Records every request and answers it with the scripted reply for its method and URL; a request
// without a script is never answered (it waits for its context).
class FakeTransport final : public HttpTransport {
 public:
  struct Script {
    int status;
    std::string body;
    bool stream = false;  // keep the body open for the test to write into
  };
  // The reply to every request of this method and URL.
  void On(std::string method_url, Script s) {
    std::lock_guard lock(mu_);
    scripts_[std::move(method_url)] = std::move(s);
  }
  // Replies used once each, in order, before the standing one.
  void Next(std::string method_url, Script s) {
    std::lock_guard lock(mu_);
    once_[std::move(method_url)].push_back(std::move(s));
  }
  // Requests of this method and URL so far.
  size_t Count(const std::string& method_url) {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& r : requests_) n += r.method + " " + r.url == method_url;
    return n;
  }
  std::vector<HttpRequest> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::shared_ptr<FakeBody> LastStream() {
    std::lock_guard lock(mu_);
    return last_stream_;
  }
  asio::awaitable<Result<HttpReply>> Do(Context ctx, HttpRequest req) override {
    std::optional<Script> s;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
      const std::string key = req.method + " " + req.url;
      if (auto o = once_.find(key); o != once_.end() && !o->second.empty()) {
        s = o->second.front();
        o->second.pop_front();
      } else if (auto it = scripts_.find(key); it != scripts_.end()) {
        s = it->second;
      }
    }
    if (!s) {
      co_await ctx.Wait();
      co_return Err(ctx.Err());
    }
    auto body = std::make_shared<FakeBody>(ctx);
    body->Write(s->body);
    if (!s->stream) body->End();
    {
      std::lock_guard lock(mu_);
      if (s->stream) last_stream_ = body;
    }
    // The client owns the body; the test keeps a view through a forwarding body.
    struct Forward final : HttpBody {
      std::shared_ptr<FakeBody> b;
      asio::awaitable<Result<size_t>> Read(std::span<char> dst) override {
        co_return co_await b->Read(dst);
      }
      void Close() override { b->Close(); }
    };
    auto fwd = std::make_unique<Forward>();
    fwd->b = body;
    co_return HttpReply{s->status, std::move(fwd)};
  }

 private:
  std::mutex mu_;
  std::map<std::string, Script> scripts_;
  std::map<std::string, std::deque<Script>> once_;
  std::vector<HttpRequest> requests_;
  std::shared_ptr<FakeBody> last_stream_;
};

inline std::string HeaderOf(const HttpRequest& r, const std::string& name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return "";
}

}  // namespace quarl::realm::testing
