// The calls that move a file between two of the user's devices: a temporary inbound whose streams
// go to a file receiver, and a temporary outbound that sends one file through it.
#include <sys/stat.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <utility>

#include "app/api/kit.h"
#include "app/api/servers.h"
#include "app/create/inbound/inbound.h"
#include "app/filetransfer/filetransfer.h"
#include "app/util/decode/decode.h"
#include "app/util/inbound_to_outbound.h"
#include "app/util/uri/uri.h"
#include "common/context/wait.h"
#include "common/lifecycle.h"
#include "common/log/log.h"
#include "common/signal/notifier.h"
#include "i/realm_status.h"
#include "i/timeout.h"
#include "kivo/proxy/hysteria/hysteria.pb.h"

namespace quarl::api {
namespace {

namespace asio = boost::asio;
namespace pb = kivo::api;
namespace hy = kivo::proxy::hysteria;
using Event = pb::FileTransferEvent;

constexpr const char* kReceiveTag = "fileReceive";
constexpr const char* kShareName = "FileTransfer";
constexpr clock::Duration kRealmWait = std::chrono::seconds(30);
constexpr clock::Duration kRealmPoll = std::chrono::milliseconds(500);
// Events waiting for the caller; past it, progress of a file replaces the one queued before it.
constexpr size_t kQueueCapacity = 32;

enum class Direction { kReceive, kSend };

std::shared_ptr<FileSession>& SlotOf(Kit& kit, Direction d) {
  return d == Direction::kReceive ? kit.receive_session : kit.send_session;
}

// A child of `ctx` that a newer session of the same direction cancels.
std::pair<Context, std::shared_ptr<FileSession>> BeginFileSession(Kit& kit, Direction d,
                                                                  const Context& ctx) {
  auto [child, cancel] = context::WithCancel(ctx);
  auto session = std::make_shared<FileSession>();
  session->cancel = cancel;
  std::shared_ptr<FileSession> old;
  {
    std::lock_guard l(kit.ft_mu);
    old = std::exchange(SlotOf(kit, d), session);
  }
  if (old) old->cancel();
  return {child, session};
}

void EndFileSession(Kit& kit, Direction d, const std::shared_ptr<FileSession>& session) {
  session->cancel();
  std::lock_guard l(kit.ft_mu);
  if (SlotOf(kit, d) == session) SlotOf(kit, d).reset();
}

struct SessionGuard {
  Kit& kit;
  Direction d;
  std::shared_ptr<FileSession> session;
  ~SessionGuard() { EndFileSession(kit, d, session); }
};

Event EventOf(Event::State state) {
  Event e;
  e.set_state(state);
  return e;
}

Event ReceiveEventToProto(const filetransfer::ReceiveEvent& ev) {
  Event e;
  e.set_filename(ev.filename);
  e.set_save_path(ev.save_path);
  e.set_bytes_done(ev.done);
  e.set_bytes_total(ev.total);
  if (ev.err) {
    e.set_state(Event::STATE_FAILED);
    e.set_error(ev.err.Message());
  } else {
    e.set_state(ev.complete ? Event::STATE_COMPLETED : Event::STATE_TRANSFERRING);
  }
  return e;
}

// Calls `fn` on every Hysteria 2 server setting of the inbound (`protocol` and `protocols`),
// packing back what it changed; other settings stay as they are.
template <class Fn>
void EachHysteriaServer(kivo::inbound::ProxyInboundConfig& in, Fn fn) {
  auto one = [&](google::protobuf::Any& any) {
    hy::Hysteria2ServerConfig c;
    if (!any.Is<hy::Hysteria2ServerConfig>() || !any.UnpackTo(&c)) return;
    if (fn(c)) any.PackFrom(c);
  };
  if (in.has_protocol()) one(*in.mutable_protocol());
  for (auto& any : *in.mutable_protocols()) one(any);
}

Result<std::string> FileReceiveShareUrl(const kivo::inbound::ProxyInboundConfig& in) {
  auto configs = util::InboundConfigToOutboundConfig(kShareName, in, "");
  if (!configs) return Err(configs.error());
  if (configs->empty()) return Err(errors::New("no outbound config"));
  auto first = configs->front();
  TweakHysteriaClient(first);
  return uri::ToUrl(first);
}

}  // namespace

void TweakHysteriaServer(kivo::inbound::ProxyInboundConfig& in) {
  EachHysteriaServer(in, [](hy::Hysteria2ServerConfig& c) {
    c.set_ignore_client_bandwidth(true);
    if (!c.has_bandwidth()) c.mutable_bandwidth();
    return true;
  });
}

void TweakHysteriaClient(kivo::outbound::OutboundHandlerConfig& out) {
  hy::Hysteria2ClientConfig c;
  if (!out.has_protocol() || !out.protocol().Is<hy::Hysteria2ClientConfig>() ||
      !out.protocol().UnpackTo(&c)) {
    return;
  }
  if (!c.has_bandwidth()) c.mutable_bandwidth();
  out.mutable_protocol()->PackFrom(c);
}

bool InboundHasRealm(const kivo::inbound::ProxyInboundConfig& in) {
  auto copy = in;
  bool realm = false;
  EachHysteriaServer(copy, [&](hy::Hysteria2ServerConfig& c) {
    if (!c.realm().realm_addr().empty()) realm = true;
    return false;
  });
  return realm;
}

asio::awaitable<Error> WaitRealmReady(Context ctx, std::shared_ptr<inbound::ProxyInbound> in,
                                      clock::Duration timeout) {
  std::shared_ptr<i::RealmStatusReporter> reporter;
  for (const auto& w : in->GetWorkers()) {
    if (auto r = std::dynamic_pointer_cast<i::RealmStatusReporter>(w)) {
      reporter = std::move(r);
      break;
    }
  }
  if (!reporter) co_return errors::New("hysteria inbound not found");
  const clock::TimePoint deadline = clock::Now() + timeout;
  clock::TimePoint next = clock::Now();
  for (;;) {
    if (reporter->GetRealmStatus().active) co_return Error();
    if (clock::Now() > deadline) co_return errors::New("timed out waiting for realm registration");
    next += kRealmPoll;
    if (Error e = co_await context::SleepUntil(ctx, next)) co_return e;
  }
}

namespace {

// The receiver's events on their way to the call's stream. Receivers never wait on it: a full
// queue drops the oldest progress of the same file instead, so a slow caller costs memory for at
// most one progress per file beyond the capacity, and the outcome of every file is kept.
class EventQueue {
 public:
  void Push(Event e) {
    {
      std::lock_guard l(mu_);
      if (closed_) return;
      if (q_.size() >= kQueueCapacity && e.state() == Event::STATE_TRANSFERRING) {
        for (auto it = q_.rbegin(); it != q_.rend(); ++it) {
          if (it->state() == Event::STATE_TRANSFERRING && it->save_path() == e.save_path()) {
            *it = std::move(e);
            return;
          }
        }
      }
      q_.push_back(std::move(e));
    }
    ready_.Signal();
  }
  std::deque<Event> Take() {
    std::lock_guard l(mu_);
    return std::exchange(q_, {});
  }
  void Close() {
    std::lock_guard l(mu_);
    closed_ = true;
    q_.clear();
  }
  signal::Notifier& Ready() { return ready_; }

 private:
  std::mutex mu_;
  std::deque<Event> q_;
  bool closed_ = false;
  signal::Notifier ready_;
};

Error ErrnoError(int e) { return errors::New(std::strerror(e)); }

std::shared_ptr<const i::TimeoutSetting> PolicyOf(const Kit& kit) {
  // The global policy outlives every call.
  return std::shared_ptr<const i::TimeoutSetting>(std::shared_ptr<void>(), kit.policy);
}

}  // namespace

asio::awaitable<Error> StartFileReceive(KitPtr kit, Context ctx, pb::StartFileReceiveRequest req,
                                        FileEventFunc send) {
  using namespace asio::experimental::awaitable_operators;
  if (!req.has_inbound()) co_return InvalidArgument("inbound is required");
  if (req.save_dir().empty()) co_return InvalidArgument("save_dir is required");
  const std::string save_dir = req.save_dir();
  auto make_dir = [save_dir] { return filetransfer::MakeSaveDir(save_dir); };
  if (Error e = co_await task::RunBlocking(make_dir)) {
    co_return InvalidArgument("save_dir: " + e.Message());
  }
  auto [sctx, session] = BeginFileSession(*kit, Direction::kReceive, ctx);
  SessionGuard guard{*kit, Direction::kReceive, session};
  if (Error e = send(EventOf(Event::STATE_STARTING))) co_return e;

  kivo::inbound::ProxyInboundConfig copy = req.inbound();
  TweakHysteriaServer(copy);
  if (copy.tag().empty()) copy.set_tag(kReceiveTag);

  auto queue = std::make_shared<EventQueue>();
  auto on_event = [queue, sctx = sctx](const filetransfer::ReceiveEvent& ev) {
    if (sctx.Done()) return;
    queue->Push(ReceiveEventToProto(ev));
  };
  auto receiver = std::make_shared<filetransfer::Receiver>(save_dir, on_event);

  std::string share_url;
  if (auto url = FileReceiveShareUrl(copy)) {
    share_url = *url;
  } else {
    log::Error("failed to build file receive share url", log::Err(url.error()));
  }
  const bool realm = InboundHasRealm(copy);
  auto built = create::inbound::NewInbound(copy, receiver, PolicyOf(*kit), kit->ip_resolver,
                                           kit->dial_factory, kit->core->Control());
  if (!built) co_return Internal("create inbound: " + built.error().Message());
  std::shared_ptr<inbound::ProxyInbound> in = *built;
  if (Error e = co_await in->StartAsync()) {
    in->Close();
    co_return Internal("start inbound: " + e.Message());
  }
  struct InboundCloser {
    std::shared_ptr<inbound::ProxyInbound> in;
    std::shared_ptr<EventQueue> queue;
    ~InboundCloser() {
      in->Close();
      queue->Close();
    }
  } closer{in, queue};

  if (realm) {
    if (Error e = co_await WaitRealmReady(sctx, in, kRealmWait)) {
      Event f = EventOf(Event::STATE_FAILED);
      f.set_share_url(share_url);
      f.set_error(e.Message());
      send(std::move(f));
      co_return Error();
    }
  }
  Event waiting = EventOf(Event::STATE_WAITING);
  waiting.set_share_url(share_url);
  if (Error e = send(std::move(waiting))) co_return e;

  for (;;) {
    for (auto& ev : queue->Take()) {
      if (ev.share_url().empty()) ev.set_share_url(share_url);
      if (Error e = send(std::move(ev))) co_return e;
    }
    if (sctx.Done()) {
      Event c = EventOf(Event::STATE_CANCELLED);
      c.set_share_url(share_url);
      send(std::move(c));
      co_return Error();
    }
    co_await (queue->Ready().Wait() || sctx.Wait());
  }
}

asio::awaitable<Error> StartFileSend(KitPtr kit, Context ctx, pb::StartFileSendRequest req,
                                     FileEventFunc send) {
  if (req.realm_url().empty()) co_return InvalidArgument("realm_url is required");
  if (req.file_path().empty()) co_return InvalidArgument("file_path is required");
  const std::string path = req.file_path();
  auto look = [path]() -> Result<struct stat> {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return Err(ErrnoError(errno));
    return st;
  };
  auto st = co_await task::RunBlocking(look);
  if (!st) co_return InvalidArgument("file_path: " + st.error().Message());
  if (S_ISDIR(st->st_mode)) co_return InvalidArgument("file_path is a directory");

  auto [sctx, session] = BeginFileSession(*kit, Direction::kSend, ctx);
  SessionGuard guard{*kit, Direction::kSend, session};
  std::string name = path;
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  if (size_t slash = name.rfind('/'); slash != std::string::npos && name.size() > 1) {
    name = name.substr(slash + 1);
  }
  const uint64_t total = static_cast<uint64_t>(st->st_size);
  auto emit = [&send, name, total](Event e) {
    if (e.filename().empty()) e.set_filename(name);
    if (e.bytes_total() == 0) e.set_bytes_total(total);
    return send(std::move(e));
  };
  auto failed = [&emit](Event::State state, const std::string& text) {
    Event f = EventOf(state);
    f.set_error(text);
    emit(std::move(f));
  };
  if (Error e = emit(EventOf(Event::STATE_CONNECTING))) co_return e;

  auto decoded = util::Decode(req.realm_url(), {});
  if (!decoded) {
    failed(Event::STATE_FAILED, decoded.error().Message());
    co_return Error();
  }
  if (decoded->Configs.empty()) {
    failed(Event::STATE_FAILED, "failed to decode realm url");
    co_return Error();
  }
  kivo::outbound::HandlerConfig hc;
  *hc.mutable_outbound() = decoded->Configs.front();
  TweakHysteriaClient(*hc.mutable_outbound());
  auto handler = kit->NewHandler(hc);
  if (!handler) {
    failed(Event::STATE_FAILED, handler.error().Message());
    co_return Error();
  }
  struct HandlerCloser {
    i::OutboundPtr h;
    ~HandlerCloser() { common::CloseIfAble(h.get()); }
  } closer{*handler};

  auto progress = [&emit](uint64_t done, uint64_t t) {
    Event p = EventOf(t > 0 && done >= t ? Event::STATE_COMPLETED : Event::STATE_TRANSFERRING);
    p.set_bytes_done(done);
    p.set_bytes_total(t);
    emit(std::move(p));
  };
  filetransfer::ProgressFunc on_progress = progress;
  std::shared_ptr<i::FlowHandler> flow = *handler;
  Error err = co_await filetransfer::Send(sctx, flow, path, on_progress);
  if (!err) {
    Event done = EventOf(Event::STATE_COMPLETED);
    done.set_bytes_done(total);
    done.set_bytes_total(total);
    emit(std::move(done));
  } else {
    failed(sctx.Done() ? Event::STATE_CANCELLED : Event::STATE_FAILED, err.Message());
  }
  co_return Error();
}

}  // namespace quarl::api
