#pragma once

// Scripted doubles for the dispatcher's tests: a router, hooks that record the order they run in,
// fallbacks, observers, outbounds that play a server, and a client over a real socket pair.

#include <poll.h>
#include <sys/socket.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cerrno>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/dispatcher/dispatcher.h"
#include "common/buf/socket_conn.h"
#include "common/context/wait.h"
#include "common/task/task.h"
#include "common/testutil/buffers.h"
#include "common/testutil/testutil.h"

namespace quarl::dispatcher::testing {

namespace asio = boost::asio;

// What the doubles saw, in order, across all of them.
class Journal {
 public:
  void Add(std::string s) {
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(s));
  }
  std::vector<std::string> Entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> entries_;
};

class RecordingBeforeHook final : public BeforeHandlerSelectionHook {
 public:
  RecordingBeforeHook(std::shared_ptr<Journal> j, std::string name, Error fail = {})
      : j_(std::move(j)), name_(std::move(name)), fail_(std::move(fail)) {}
  asio::awaitable<HookResult> BeforeHandlerSelection(Context ctx, session::Info&,
                                                     i::SessionStream rw) override {
    j_->Add(name_);
    co_return HookResult{std::move(ctx), std::move(rw), fail_};
  }
  std::optional<HookResult> BeforeHandlerSelectionAtOnce(const Context& ctx, session::Info&,
                                                         i::SessionStream& rw,
                                                         const asio::any_io_executor&) override {
    if (!at_once) return std::nullopt;
    j_->Add(name_);
    return HookResult{ctx, std::move(rw), fail_};
  }

  // Answers in the at-once form rather than the awaitable one.
  bool at_once = false;

 private:
  std::shared_ptr<Journal> j_;
  std::string name_;
  Error fail_;
};

class RecordingAfterHook final : public AfterHandlerSelectedHook {
 public:
  RecordingAfterHook(std::shared_ptr<Journal> j, std::string name, Error fail = {})
      : j_(std::move(j)), name_(std::move(name)), fail_(std::move(fail)) {}
  asio::awaitable<HookResult> AfterHandlerSelection(Context ctx, session::Info&,
                                                    i::SessionStream rw,
                                                    const i::OutboundPtr& h) override {
    j_->Add(name_ + ":" + h->Tag());
    co_return HookResult{std::move(ctx), std::move(rw), fail_};
  }
  std::optional<HookResult> AfterHandlerSelectionAtOnce(const Context& ctx, session::Info&,
                                                        i::SessionStream& rw,
                                                        const i::OutboundPtr& h,
                                                        const asio::any_io_executor&) override {
    if (!at_once) return std::nullopt;
    j_->Add(name_ + ":" + h->Tag());
    return HookResult{ctx, std::move(rw), fail_};
  }

  bool at_once = false;

 private:
  std::shared_ptr<Journal> j_;
  std::string name_;
  Error fail_;
};

class RecordingStartEndHook final : public SessionStartHook, public SessionEndHook {
 public:
  RecordingStartEndHook(std::shared_ptr<Journal> j, std::string name)
      : j_(std::move(j)), name_(std::move(name)) {}
  void SessionStart(const Context& ctx, session::Info& info) override {
    j_->Add(name_ + ".start");
    saw_record = session::InfoFromContext(ctx).get() == &info;
  }
  void FlowSessionEnd(const Context& ctx, session::Info& info, const Error& err) override {
    End("flow", ctx, info, err);
  }
  void PacketConnSessionEnd(const Context& ctx, session::Info& info, const Error& err) override {
    End("packet", ctx, info, err);
  }

  std::atomic<bool> saw_record{false};
  std::atomic<int32_t> flows_at_end{-1};
  std::function<int32_t()> count;  // read at the end, when set
  Error end_err;
  Context end_ctx;

 private:
  void End(const char* kind, const Context& ctx, session::Info&, const Error& err) {
    j_->Add(name_ + ".end." + kind + ":" + (err ? err.Message() : "none"));
    if (count) flows_at_end = count();
    end_err = err;
    end_ctx = ctx;
  }
  std::shared_ptr<Journal> j_;
  std::string name_;
};

class RecordingOnFallback final : public OnFallbackHook {
 public:
  RecordingOnFallback(std::shared_ptr<Journal> j, std::string name)
      : j_(std::move(j)), name_(std::move(name)) {}
  void OnFallback(session::Info& info, const std::string& failed,
                  const std::string& next) override {
    j_->Add(name_ + ":" + failed + "->" + next + "#" + std::to_string(info.id));
  }

 private:
  std::shared_ptr<Journal> j_;
  std::string name_;
};

// A router whose answer is set by the test; it records the call and may name a selector.
class ScriptedRouter final : public i::Router {
 public:
  explicit ScriptedRouter(std::shared_ptr<Journal> j) : j_(std::move(j)) {}
  asio::awaitable<Result<i::OutboundPtr>> PickHandler(Context, session::Info&) override {
    co_return handler;
  }
  asio::awaitable<Pick> PickHandlerWithData(Context, session::Info& info,
                                            i::SessionStream rw) override {
    co_return Answer(info, std::move(rw));
  }
  std::optional<Pick> PickHandlerAtOnce(const Context&, session::Info& info,
                                        i::SessionStream& rw) override {
    if (!at_once) return std::nullopt;
    return Answer(info, std::move(rw));
  }

  i::OutboundPtr handler;
  std::vector<i::FallbackPtr> fallbacks;
  Error err;
  std::string selector;
  bool drop_rw = false;
  // Picks in the at-once form rather than the awaitable one.
  bool at_once = false;

 private:
  Pick Answer(session::Info& info, i::SessionStream rw) {
    j_->Add("route");
    info.used_selector = selector;
    Pick p;
    if (!drop_rw) p.rw = std::move(rw);
    p.handler = handler;
    p.fallbacks = fallbacks;
    p.err = err;
    return p;
  }

  std::shared_ptr<Journal> j_;
};

class ScriptedFallback final : public i::Fallback {
 public:
  ScriptedFallback(i::OutboundPtr h, bool last = false) : h_(std::move(h)), last_(last) {}
  boost::asio::awaitable<Next> GetHandler(Context, session::Info&, Error err) override {
    asked++;
    {
      std::lock_guard lock(mu_);
      seen_ = err;
    }
    co_return Next{h_, last_};
  }
  // The error of the last failure it was asked about.
  Error Seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::atomic<int> asked{0};

 private:
  i::OutboundPtr h_;
  bool last_;
  mutable std::mutex mu_;
  Error seen_;
};

class RecordingObserver final : public i::HandlerErrorObserver {
 public:
  void OnHandlerError(const std::string& tag, const Error& err) override {
    std::lock_guard lock(mu);
    seen.emplace_back(tag, err);
  }
  std::vector<std::pair<std::string, Error>> Seen() {
    std::lock_guard lock(mu);
    return seen;
  }
  std::mutex mu;
  std::vector<std::pair<std::string, Error>> seen;
};

// An outbound whose behaviour is a function; it counts calls and keeps the destinations and the
// bytes it read.
class ScriptOutbound : public virtual i::Outbound {
 public:
  using Fn = std::function<asio::awaitable<Error>(ScriptOutbound&, Context, i::StreamPtr)>;
  ScriptOutbound(std::string tag, Fn fn) : tag_(std::move(tag)), fn_(std::move(fn)) {}

  asio::awaitable<Error> HandleFlow(Context ctx, net::Destination dst, i::StreamPtr rw) override {
    {
      std::lock_guard lock(mu_);
      dsts_.push_back(dst);
    }
    calls++;
    co_return co_await fn_(*this, std::move(ctx), std::move(rw));
  }
  asio::awaitable<Error> HandlePacketConn(Context ctx, net::Destination dst,
                                          i::PacketStreamPtr) override {
    {
      std::lock_guard lock(mu_);
      dsts_.push_back(dst);
    }
    packet_calls++;
    (void)ctx;
    co_return packet_err;
  }
  const std::string& Tag() const override { return tag_; }

  void Received(const buf::MultiBuffer& mb) {
    std::lock_guard lock(mu_);
    received_ += testutil::Text(mb);
  }
  std::string ReceivedText() const {
    std::lock_guard lock(mu_);
    return received_;
  }
  std::vector<net::Destination> Destinations() const {
    std::lock_guard lock(mu_);
    return dsts_;
  }

  std::atomic<int> calls{0};
  std::atomic<int> packet_calls{0};
  Error packet_err;

 private:
  std::string tag_;
  Fn fn_;
  mutable std::mutex mu_;
  std::vector<net::Destination> dsts_;
  std::string received_;
};

class ScriptOutbound6 final : public ScriptOutbound, public i::HandlerWith6Info {
 public:
  ScriptOutbound6(std::string tag, Fn fn, bool support6)
      : ScriptOutbound(std::move(tag), std::move(fn)), support6_(support6) {}
  bool Support6() const override { return support6_; }

 private:
  bool support6_;
};

// Reads until `n` bytes came (or the stream fails), keeping them.
inline asio::awaitable<Error> ReadAtLeast(ScriptOutbound& o, i::StreamPtr rw, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto r = co_await rw->ReadMultiBuffer();
    if (!r) co_return r.error();
    got += size_t(r->Len());
    o.Received(*r);
  }
  co_return Error();
}

inline const Error& ErrRefused() {
  static const Error e = errors::New("dial tcp 127.0.0.1:1: connect: connection refused");
  return e;
}

// Scripts.
// Takes n bytes, then fails with `err`.
inline ScriptOutbound::Fn FailAfter(size_t n, Error err) {
  return [n, err](ScriptOutbound& o, Context, i::StreamPtr rw) -> asio::awaitable<Error> {
    if (Error e = co_await ReadAtLeast(o, rw, n)) co_return e;
    co_return err;
  };
}
// Takes n bytes, answers "reply:" and them, and ends without error.
inline ScriptOutbound::Fn AnswerAfter(size_t n) {
  return [n](ScriptOutbound& o, Context, i::StreamPtr rw) -> asio::awaitable<Error> {
    if (Error e = co_await ReadAtLeast(o, rw, n)) co_return e;
    std::string reply = "reply:" + o.Tag();
    if (Error e = co_await rw->WriteMultiBuffer(testutil::FromText(reply))) co_return e;
    co_return co_await rw->CloseWrite();
  };
}
// Takes n bytes, answers once, then fails with `err`.
inline ScriptOutbound::Fn AnswerThenFail(size_t n, Error err) {
  return [n, err](ScriptOutbound& o, Context, i::StreamPtr rw) -> asio::awaitable<Error> {
    if (Error e = co_await ReadAtLeast(o, rw, n)) co_return e;
    if (Error e = co_await rw->WriteMultiBuffer(testutil::FromText("partial"))) co_return e;
    co_return err;
  };
}
// Never answers: a reader task it leaves behind keeps reading (as a relay's uplink would) while it
// waits for its context to end; then it returns the context's cause.
inline ScriptOutbound::Fn Silent(std::shared_ptr<std::atomic<int64_t>> read_bytes) {
  return [read_bytes](ScriptOutbound& o, Context ctx, i::StreamPtr rw) -> asio::awaitable<Error> {
    auto ex = co_await asio::this_coro::executor;
    task::Spawn(ex, [&o, rw, read_bytes]() -> asio::awaitable<void> {
      for (;;) {
        auto r = co_await rw->ReadMultiBuffer();
        if (!r) co_return;
        read_bytes->fetch_add(r->Len());
        o.Received(*r);
      }
    });
    co_await ctx.Wait();
    co_return ctx.Cause();
  };
}

// The client of a session over a real socket pair: the dispatcher reads and writes `conn`, the
// test plays the client with blocking calls on `peer`.
struct SocketClient {
  explicit SocketClient(asio::io_context& io) : peer(peer_io) {
    asio::local::stream_protocol::socket a(io);
    asio::local::connect_pair(a, peer);
    conn = std::make_shared<buf::UnixConn>(std::move(a));
  }
  void Send(const std::string& s) { asio::write(peer, asio::buffer(s)); }
  // Reads until the dispatcher side closes its writing side (or an error). A broken test gets
  // "<nothing more>" after a long pause instead of hanging; no test waits for it.
  std::string ReadAll() {
    std::string out;
    char b[4096];
    for (;;) {
      pollfd p{peer.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0) return out + "<nothing more>";
      ssize_t n = ::recv(p.fd, b, sizeof b, 0);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) return out;
      out.append(b, size_t(n));
    }
  }

  asio::io_context peer_io;
  asio::local::stream_protocol::socket peer;
  std::shared_ptr<buf::UnixConn> conn;
};

}  // namespace quarl::dispatcher::testing
