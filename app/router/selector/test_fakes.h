#pragma once

// Doubles for the selector's tests: outbounds that only have a tag, a filter that returns what the
// test sets, and a tester that answers from a script and can hold its answers at a gate.

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/router/selector/candidate.h"
#include "app/router/selector/selector.h"
#include "common/done/done.h"
#include "common/errors/errors.h"
#include "i/outbound_manager.h"

namespace quarl::selector::testing {

class FakeOutbound : public virtual i::Outbound {
 public:
  explicit FakeOutbound(std::string tag) : tag_(std::move(tag)) {}
  boost::asio::awaitable<Error> HandleFlow(Context, net::Destination, i::StreamPtr) override {
    co_return Error{};
  }
  boost::asio::awaitable<Error> HandlePacketConn(Context, net::Destination,
                                                 i::PacketStreamPtr) override {
    co_return Error{};
  }
  const std::string& Tag() const override { return tag_; }

 private:
  std::string tag_;
};

class FakeOutbound6 final : public FakeOutbound, public i::HandlerWith6Info {
 public:
  FakeOutbound6(std::string tag, bool six) : FakeOutbound(std::move(tag)), six_(six) {}
  bool Support6() const override { return six_; }

 private:
  bool six_;
};

// A candidate with set results whose outbound may fail to build.
class FakeCandidate final : public StatsOutHandler {
 public:
  FakeCandidate(std::string name, int64_t ok = 0, int64_t ping = 0, int64_t speed = 0,
                int64_t support6 = 0)
      : name_(std::move(name)), outbound_(std::make_shared<FakeOutbound>(name_)) {
    SetOk(ok);
    SetPing(ping);
    SetSpeed(speed);
    SetSupport6(support6);
  }
  Result<i::OutboundPtr> GetHandler() override {
    if (fail_) return tl::unexpected(errors::New("cannot build"));
    return outbound_;
  }
  const std::string& Name() const override { return name_; }
  void SetFail(bool f) { fail_ = f; }

 private:
  std::string name_;
  i::OutboundPtr outbound_;
  std::atomic<bool> fail_{false};
};

inline std::vector<std::string> Names(const std::vector<OutHandlerPtr>& v) {
  std::vector<std::string> out;
  for (const auto& h : v) out.push_back(h->Name());
  return out;
}

class FakeFilter final : public Filter {
 public:
  void Set(std::vector<OutHandlerPtr> v) {
    std::lock_guard lock(mu_);
    list_ = std::move(v);
    err_ = {};
  }
  void Fail(Error e) {
    std::lock_guard lock(mu_);
    err_ = std::move(e);
  }
  boost::asio::awaitable<Result<std::vector<OutHandlerPtr>>> GetHandlers(Context) override {
    std::lock_guard lock(mu_);
    ++calls_;
    if (err_) co_return tl::unexpected(err_);
    co_return list_;
  }
  int Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::vector<OutHandlerPtr> list_;
  Error err_;
  int calls_ = 0;
};

class FakeManager final : public i::OutboundManager {
 public:
  explicit FakeManager(std::vector<i::OutboundPtr> v = {}) : list_(std::move(v)) {}
  Error AddHandlers(std::vector<i::OutboundPtr> v) override {
    std::lock_guard lock(mu_);
    for (auto& h : v) list_.push_back(std::move(h));
    return {};
  }
  std::vector<i::OutboundPtr> GetAllHandlers() override {
    std::lock_guard lock(mu_);
    return list_;
  }
  i::OutboundPtr GetHandler(std::string_view tag) override {
    std::lock_guard lock(mu_);
    for (auto& h : list_) {
      if (h->Tag() == tag) return h;
    }
    return nullptr;
  }
  void ReplaceHandlers(std::vector<i::OutboundPtr> v) override {
    std::lock_guard lock(mu_);
    list_ = std::move(v);
  }

 private:
  std::mutex mu_;
  std::vector<i::OutboundPtr> list_;
};

// Answers per handler tag; unscripted tags are usable with ping 100, speed 1000, no IPv6.
class ScriptedTester final : public Tester {
 public:
  enum Kind { kIPv6, kPing, kSpeed, kUsable };

  void SetUsable(const std::string& tag, bool v) { Put(usable_, tag, v ? 1 : 0); }
  void SetPing(const std::string& tag, int64_t v) { Put(ping_, tag, v); }
  void SetSpeed(const std::string& tag, int64_t v) { Put(speed_, tag, v); }
  void SetIPv6(const std::string& tag, bool v) { Put(ipv6_, tag, v ? 1 : 0); }
  // While set, tests of `kind` wait at the gate before answering.
  void Hold(Kind kind, std::shared_ptr<done::Instance> gate) {
    std::lock_guard lock(mu_);
    gates_[kind] = std::move(gate);
  }

  int Calls(Kind kind, const std::string& tag = {}) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& [k, t] : log_) {
      if (k == kind && (tag.empty() || t == tag)) ++n;
    }
    return n;
  }
  int InFlight() const { return in_flight_.load(); }
  std::vector<uint32_t> SpeedSizes() const {
    std::lock_guard lock(mu_);
    return sizes_;
  }

  boost::asio::awaitable<bool> TestIPv6(Context, i::OutboundPtr h) override {
    co_await Enter(kIPv6, h->Tag());
    co_return Get(ipv6_, h->Tag(), 0) > 0;
  }
  boost::asio::awaitable<int64_t> TestPing(Context, i::OutboundPtr h) override {
    co_await Enter(kPing, h->Tag());
    co_return Get(ping_, h->Tag(), 100);
  }
  boost::asio::awaitable<int64_t> TestSpeed(Context, i::OutboundPtr h, uint32_t size,
                                            bool) override {
    {
      std::lock_guard lock(mu_);
      sizes_.push_back(size);
    }
    co_await Enter(kSpeed, h->Tag());
    co_return Get(speed_, h->Tag(), 1000);
  }
  boost::asio::awaitable<bool> TestUsable(Context, i::OutboundPtr h, bool) override {
    co_await Enter(kUsable, h->Tag());
    co_return Get(usable_, h->Tag(), 1) > 0;
  }

 private:
  boost::asio::awaitable<void> Enter(Kind kind, const std::string& tag) {
    std::shared_ptr<done::Instance> gate;
    {
      std::lock_guard lock(mu_);
      log_.emplace_back(kind, tag);
      gate = gates_[kind];
    }
    if (gate) {
      ++in_flight_;
      co_await gate->Wait();
      --in_flight_;
    }
  }
  void Put(std::map<std::string, int64_t>& m, const std::string& tag, int64_t v) {
    std::lock_guard lock(mu_);
    m[tag] = v;
  }
  int64_t Get(const std::map<std::string, int64_t>& m, const std::string& tag, int64_t def) {
    std::lock_guard lock(mu_);
    auto it = m.find(tag);
    return it == m.end() ? def : it->second;
  }

  mutable std::mutex mu_;
  std::map<std::string, int64_t> usable_, ping_, speed_, ipv6_;
  std::map<Kind, std::shared_ptr<done::Instance>> gates_;
  std::vector<std::pair<Kind, std::string>> log_;
  std::vector<uint32_t> sizes_;
  std::atomic<int> in_flight_{0};
};

class FakeInterrupter final : public SessionInterrupter {
 public:
  void InterruptAll(const std::string& selector) override {
    std::lock_guard lock(mu_);
    all.push_back(selector);
  }
  void InterruptExcept(const std::string& selector, const std::set<std::string>& keep) override {
    std::lock_guard lock(mu_);
    except.emplace_back(selector, keep);
  }
  std::vector<std::string> All() {
    std::lock_guard lock(mu_);
    return all;
  }
  std::vector<std::pair<std::string, std::set<std::string>>> Except() {
    std::lock_guard lock(mu_);
    return except;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> all;
  std::vector<std::pair<std::string, std::set<std::string>>> except;
};

class FakeDispatcher final : public HandlerErrorChangeSubject {
 public:
  void AddHandlerErrorObserver(std::shared_ptr<i::HandlerErrorObserver> o) override {
    std::lock_guard lock(mu_);
    observers_.push_back(std::move(o));
  }
  void RemoveHandlerErrorObserver(const std::shared_ptr<i::HandlerErrorObserver>& o) override {
    std::lock_guard lock(mu_);
    observers_.erase(std::remove(observers_.begin(), observers_.end(), o), observers_.end());
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return observers_.size();
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<i::HandlerErrorObserver>> observers_;
};

class FakeActivity final : public HandlerInfo {
 public:
  void SetActive(const std::string& tag, bool v) {
    std::lock_guard lock(mu_);
    if (v) {
      active_.insert(tag);
    } else {
      active_.erase(tag);
    }
  }
  bool IsHandlerActive(const std::string& tag) override {
    std::lock_guard lock(mu_);
    return active_.contains(tag);
  }

 private:
  std::mutex mu_;
  std::set<std::string> active_;
};

}  // namespace quarl::selector::testing
