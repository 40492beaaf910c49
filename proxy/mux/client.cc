#include "proxy/mux/client.h"

#include "common/conntrack/conntrack.h"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <utility>

#include "common/buf/copy.h"
#include "common/buf/reader.h"
#include "common/context/wait.h"
#include "common/log/log_context.h"
#include "common/mux/frame.h"
#include "common/pipe/link.h"
#include "common/pipe/pipe.h"
#include "common/rand/rand.h"
#include "common/sync/wait_queue.h"
#include "proxy/client.h"
#include "proxy/mux/block_internal.h"

namespace quarl::mux {

namespace asio = boost::asio;

namespace {

// The connection's stream is a pair of links of this size.
constexpr int32_t kLinkLimit = 65536;
// What the reading task may queue for one sub-session before it waits for the flow to take it.
constexpr int32_t kDownlinkLimit = 65536;

// Notes whether anything was written through it.
class NotingWriter final : public buf::Writer {
 public:
  explicit NotingWriter(buf::Writer& w) : w_(w) {}
  asio::awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override {
    wrote = true;
    return w_.WriteMultiBuffer(std::move(mb));
  }
  bool wrote = false;

 private:
  buf::Writer& w_;
};

// Writes into a pipe.
class PipeWriter final : public buf::Writer {
 public:
  explicit PipeWriter(pipe::Pipe& p) : p_(p) {}
  asio::awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override {
    return p_.WriteMultiBuffer(std::move(mb));
  }

 private:
  pipe::Pipe& p_;
};

}  // namespace

struct ClientSession {
  ClientSession(Context c, net::Destination d, i::StreamPtr r)
      : ctx(std::move(c)), dst(std::move(d)), rw(std::move(r)) {}

  // A queue of one error: the first one decides, later ones and those after the result are
  // dropped.
  void PutError(Error e) {
    std::lock_guard lock(q.Mutex());
    if (has_err || decided) return;
    err = std::move(e);
    has_err = true;
    q.WakeAll();
  }
  // Whether the result is known: the directions are being stopped, and what fails from now on
  // is the stopping.
  bool Decided() {
    std::lock_guard lock(q.Mutex());
    return decided;
  }
  void FireRequestDone() {
    std::lock_guard lock(q.Mutex());
    l2r = true;
    q.WakeAll();
  }
  void FireResponseDone() {
    std::lock_guard lock(q.Mutex());
    r2l = true;
    q.WakeAll();
  }

  const Context ctx;
  const net::Destination dst;
  const i::StreamPtr rw;
  uint16_t id = 0;
  bool udp = false;
  // Used on the flow's executor only.
  std::shared_ptr<MuxWriter> writer;
  std::atomic<bool> send_end_error{false};
  std::atomic<bool> received_end_error{false};
  // The data of the frames read for this sub-session, on its way to rw.
  pipe::Pipe down{kDownlinkLimit, false};

  // Its lock guards what follows.
  sync::WaitQueue q;
  Error err;
  bool has_err = false;
  bool decided = false;
  bool l2r = false;  // the request direction ended normally
  bool r2l = false;  // the response direction ended normally
};

namespace {

using SessionPtr = std::shared_ptr<ClientSession>;

asio::awaitable<void> NotifyPeerEOF(const SessionPtr& s) {
  if (s->send_end_error || !s->writer) co_return;
  log::Logger l = log::FromContext(s->ctx);
  l.Debug("notifyPeerEOF", log::F("mux_sid", s->id));
  if (Error e = co_await s->writer->SendSessionStatusEnd()) {
    l.Debug("failed to notifyPeerEOF", log::F("mux_sid", s->id), log::Err(e));
  }
}

asio::awaitable<void> NotifyPeerSessionError(const SessionPtr& s) {
  if (s->received_end_error || s->send_end_error || !s->writer) co_return;
  s->writer->SetError(true);
  s->send_end_error = true;
  if (Error e = co_await s->writer->SendSessionStatusEnd()) {
    log::FromContext(s->ctx).Debug("failed to notifyPeerSessionError", log::F("mux_sid", s->id),
                                   log::Err(e));
  }
}

// The request direction: the flow's data into frames.
asio::awaitable<void> Merge(SessionPtr s, std::shared_ptr<pipe::Link> link) {
  if (!s->dst.IsValid()) {
    s->PutError(errors::New("invalid target"));
    co_return;
  }
  s->writer =
      MuxWriter::New(s->id, s->dst, link,
                     s->udp ? protocol::TransferType::kPacket : protocol::TransferType::kStream);
  NotingWriter first(*s->writer);
  if (Error e = co_await proxy::CopyFirstPayload(*s->rw, first, kFirstPayloadTimeout)) {
    s->PutError(errors::Wrap("failed to write first payload: {}", e));
    co_return;
  }
  if (!first.wrote) {
    // No data in time: the New frame goes out alone, the data follows in Keep frames.
    if (Error we = co_await s->writer->WriteMultiBuffer(buf::MultiBuffer())) {
      s->PutError(errors::Wrap("failed to write first payload: {}", we));
      co_return;
    }
  }
  if (Error ce = co_await buf::Copy(*s->rw, *s->writer)) {
    if (s->Decided()) co_return;
    s->PutError(errors::Wrap("failed to copy request data: {}", ce));
    co_await NotifyPeerSessionError(s);
    co_return;
  }
  co_await NotifyPeerEOF(s);
  s->FireRequestDone();
}

// The response direction: what the reading task queued, onto the flow.
asio::awaitable<void> Downlink(SessionPtr s) {
  while (true) {
    auto mb = co_await s->down.ReadMultiBuffer();
    if (!mb) {
      if (errors::Is(mb.error(), errors::Eof())) {
        co_await s->rw->CloseWrite();
        s->FireResponseDone();
      }
      co_return;
    }
    if (Error e = co_await s->rw->WriteMultiBuffer(std::move(*mb))) {
      if (s->Decided()) co_return;
      log::FromContext(s->ctx).Debug("client failed to copy response data",
                                     log::F("mux_sid", s->id), log::Err(e));
      co_await NotifyPeerSessionError(s);
      s->PutError(e);
      s->down.Interrupt(e);
      co_return;
    }
  }
}

// Waits until the result is known: an error, both directions done, or the flow's context ended.
asio::awaitable<void> WaitEvents(SessionPtr s) {
  using namespace asio::experimental::awaitable_operators;
  auto ready = [s] { return s->has_err || (s->l2r && s->r2l); };
  while (true) {
    {
      std::lock_guard lock(s->q.Mutex());
      if (ready() || s->ctx.Done()) {
        s->decided = true;
        co_return;
      }
    }
    // A wake-up only says that something changed.
    auto settled = s->q.AsyncWait(ready, asio::as_tuple(asio::use_awaitable));
    auto ended = s->ctx.Wait();
    co_await (std::move(settled) || std::move(ended));
  }
}

// Runs both directions until the result is known, and returns it.
asio::awaitable<Error> RunSession(SessionPtr s, std::shared_ptr<pipe::Link> link) {
  using namespace asio::experimental::awaitable_operators;
  auto events = WaitEvents(s);
  auto work = Merge(s, link) && Downlink(s);
  co_await (std::move(events) || std::move(work));
  Error result;
  bool ended = false;
  {
    std::lock_guard lock(s->q.Mutex());
    s->decided = true;  // also when both directions ended before the wait saw it
    if (s->has_err) {
      result = s->err;
    } else if (!(s->l2r && s->r2l)) {
      ended = true;
    }
  }
  if (ended) {
    co_await NotifyPeerSessionError(s);
    result = s->ctx.Err() ? s->ctx.Err() : context::Canceled();
  }
  co_return result;
}

}  // namespace

// ---- Client ----

Client::Client(Context ctx, std::shared_ptr<pipe::Link> link, ClientStrategy strategy,
               log::Logger logger)
    : ctx_(std::move(ctx)), link_(std::move(link)), strategy_(strategy), log_(std::move(logger)) {}

Client::~Client() = default;

std::shared_ptr<Client> Client::New(task::Executor ex, Context ctx,
                                    std::shared_ptr<pipe::Link> link, ClientStrategy strategy,
                                    log::Logger logger) {
  auto c = std::shared_ptr<Client>(
      new Client(std::move(ctx), std::move(link), strategy, std::move(logger)));
  auto split = [c]() -> asio::awaitable<void> { co_await c->Split(); };
  task::Spawn(ex, std::move(split), "mux client reader");
  return c;
}

bool Client::IsEmpty() const {
  std::shared_lock lock(mu_);
  return sessions_.empty();
}

bool Client::IsIdle() const {
  std::shared_lock lock(mu_);
  if (!sessions_.empty()) return false;
  return last_empty_ == clock::TimePoint{} || clock::Now() - last_empty_ > kIdleConnectionTimeout;
}

bool Client::IsClosing() const {
  const uint32_t n = count_.load();
  if (n >= kMaxSessionsPerConnection) return true;
  return strategy_.max_connection != 0 && n >= strategy_.max_connection;
}

bool Client::IsFull() const {
  if (IsClosing()) return true;
  std::shared_lock lock(mu_);
  return strategy_.max_concurrency != 0 && sessions_.size() >= strategy_.max_concurrency;
}

void Client::Close() { link_->Interrupt(); }

void Client::Interrupt() {
  log_.Debug("interrupt client");
  std::unique_lock lock(mu_);
  for (auto& [id, s] : sessions_) s->PutError(errors::New("session error"));
}

void Client::AddSession(std::shared_ptr<ClientSession> s) {
  std::unique_lock lock(mu_);
  sessions_[s->id] = std::move(s);
}

void Client::RemoveSession(uint16_t id) {
  std::unique_lock lock(mu_);
  if (sessions_.erase(id) > 0 && sessions_.empty()) last_empty_ = clock::Now();
}

std::shared_ptr<ClientSession> Client::Find(uint16_t id) const {
  std::shared_lock lock(mu_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

asio::awaitable<void> Client::Split() {
  auto reader = std::make_shared<buf::BufferedReader>(link_);
  while (true) {
    FrameMetadata meta;
    if (Error e = co_await meta.Unmarshal(*reader)) {
      if (!errors::Is(e, errors::Eof())) log_.Error("failed to read metadata", log::Err(e));
      break;
    }
    const bool data = meta.option & kOptionData;
    Error step;
    switch (meta.session_status) {
      case SessionStatus::kNew:
      case SessionStatus::kKeepAlive:
        // A server never opens sub-sessions.
        if (data) step = co_await DiscardBlock(*reader);
        break;
      case SessionStatus::kKeep:
        step = co_await HandleKeep(*reader, meta.session_id, data);
        break;
      case SessionStatus::kEnd:
        step = co_await HandleEnd(*reader, meta.session_id, meta.option, data);
        break;
      default:
        log_.Error(fmt::format("unknown status: {:b}", uint8_t(meta.session_status)));
        step = errors::New("unknown status");
        break;
    }
    if (step) {
      if (meta.session_status <= SessionStatus::kKeepAlive) {
        log_.Error("failed to process data", log::F("sessionStatus", int(meta.session_status)),
                   log::Err(step));
      }
      break;
    }
  }
  // Frames can no longer be read: the connection is over, and its flow ends with it.
  link_->Interrupt();
}

asio::awaitable<Error> Client::HandleKeep(buf::BufferedReader& r, uint16_t id, bool data) {
  if (!data) co_return Error();
  SessionPtr s = Find(id);
  if (!s) {
    auto w = MuxWriter::NewResponse(id, link_, protocol::TransferType::kStream);
    w->SetError(true);
    if (Error e = co_await w->SendSessionStatusEnd()) {
      log_.Debug("failed to notifyPeerSessionError", log::F("mux_sid", id), log::Err(e));
    }
    co_return co_await DiscardBlock(r);
  }
  PipeWriter down(s->down);
  BlockResult res = co_await CopyBlock(r, &down, s->udp);
  if (res.write) {
    // The sub-session has ended meanwhile; its own task has told the peer.
    log_.Debug("client failed to copy response data", log::F("mux_sid", id), log::Err(res.write));
  }
  co_return res.read;
}

asio::awaitable<Error> Client::HandleEnd(buf::BufferedReader& r, uint16_t id, uint8_t option,
                                         bool data) {
  if (SessionPtr s = Find(id)) {
    if (option & kOptionError) {
      s->received_end_error = true;
      log_.Debug("Received sessionStatusEnd with error", log::F("mux_sid", id));
      s->PutError(errors::New("session ended by peer"));
    } else {
      log_.Debug("Received sessionStatusEnd without error", log::F("mux_sid", id));
      // The flow gets what is queued, then its end.
      s->down.Close();
    }
  }
  if (data) co_return co_await DiscardBlock(r);
  co_return Error();
}

// ---- ClientManager ----

asio::awaitable<Error> ClientManager::HandleReaderWriter(Context ctx, net::Destination dst,
                                                         i::StreamPtr rw) {
  task::Executor ex = co_await asio::this_coro::executor;
  auto s = std::make_shared<ClientSession>(ctx, dst, std::move(rw));
  s->udp = dst.network == net::Network::UDP;
  std::shared_ptr<Client> c;
  {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < clients_.size(); ++i) {
      if (clients_[i]->IsFull()) continue;
      c = clients_[i];
      if (clients_.size() > 1 && i != clients_.size() - 1) std::swap(clients_[i], clients_.back());
      break;
    }
    if (!c) {
      c = Create(ex, ctx);
      clients_.push_back(c);
    }
    // Taken while the lock is held, so that no other flow fills the place and no clean-up drops
    // the connection before the sub-session is on it.
    s->id = c->NextID();
    c->AddSession(s);
  }
  c->Logger().Debug("new mux session", log::F("num", c->Count()), log::F("mux_sid", s->id));
  log::FromContext(ctx).Debug("mux session", log::F("mux_sid", s->id));

  Error result = co_await RunSession(s, c->link_);

  c->RemoveSession(s->id);
  s->down.Interrupt();
  TryRetire(c);
  co_return result;
}

std::shared_ptr<Client> ClientManager::Create(const task::Executor& ex, const Context& flow) {
  auto [near, far] = pipe::NewLinks(kLinkLimit, false);
  log::Logger logger = log::Default().With("client_id", rand::Uint32());
  // The connection outlives the flow that opened it, not the instance: it runs in the instance's
  // base context (its dial tracked, cancelled when the instance closes) as one of the instance's
  // sessions, so that closing the instance ends it while the loops still run.
  Context base = context::Background();
  conntrack::Tracker::Session counted;
  if (auto ref = flow.Value(conntrack::kTrackerKey)) {
    if (auto tracker = ref->tracker.lock()) {
      base = tracker->Base();
      counted = tracker->StartSession();
    }
  }
  auto [cctx, cancel] = context::WithCancel(log::WithLogger(base, logger));
  auto c = Client::New(ex, cctx, near, strategy_, logger);
  logger.Debug("new mux client");
  std::weak_ptr<ClientManager> weak = weak_from_this();
  auto run = [weak, c, far = far, cctx = cctx, cancel = cancel, handler = handler_,
              counted = std::make_shared<conntrack::Tracker::Session>(
                  std::move(counted))]() -> asio::awaitable<void> {
    net::Destination dst = MuxCoolDestination();
    Error err = co_await handler->HandleFlow(cctx, std::move(dst), far);
    if (err) c->Logger().Error("mux client end with error", log::Err(err));
    c->Interrupt();
    cancel(err);
    if (auto m = weak.lock()) {
      m->DeleteClient(c);
    } else {
      c->Close();
    }
  };
  task::Spawn(ex, std::move(run), "mux client connection");
  return c;
}

void ClientManager::TryRetire(const std::shared_ptr<Client>& c) {
  if (!c->IsEmpty() || !c->IsClosing()) return;
  {
    std::lock_guard lock(mu_);
    auto it = std::find(clients_.begin(), clients_.end(), c);
    if (it != clients_.end()) clients_.erase(it);
  }
  c->Close();
}

void ClientManager::DeleteClient(const std::shared_ptr<Client>& c) {
  {
    std::lock_guard lock(mu_);
    auto it = std::find(clients_.begin(), clients_.end(), c);
    if (it != clients_.end()) clients_.erase(it);
  }
  c->Close();
}

void ClientManager::Cleanup() {
  std::vector<std::shared_ptr<Client>> idle;
  {
    std::lock_guard lock(mu_);
    std::vector<std::shared_ptr<Client>> keep;
    for (auto& c : clients_) {
      if (c->IsIdle()) {
        idle.push_back(c);
      } else {
        keep.push_back(c);
      }
    }
    clients_ = std::move(keep);
  }
  for (auto& c : idle) c->Close();
}

std::vector<std::shared_ptr<Client>> ClientManager::Clients() const {
  std::lock_guard lock(mu_);
  return clients_;
}

}  // namespace quarl::mux
