#include "proxy/mux/server.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <tuple>
#include <utility>
#include <vector>

#include "common/buf/copy.h"
#include "common/buf/reader.h"
#include "common/log/log.h"
#include "common/log/log_context.h"
#include "common/mux/frame.h"
#include "common/pipe/link.h"
#include "common/semaphore/semaphore.h"
#include "common/session/session.h"
#include "common/task/task.h"
#include "proxy/mux/block_internal.h"

namespace quarl::mux {

namespace asio = boost::asio;

namespace {

// Each sub-session joins its dispatched flow through a pair of links of this size.
constexpr int32_t kLinkLimit = 65536;

// The stream's writing side shared by every sub-session: one frame per write, under one lock.
// Once the server has ended nothing more reaches the stream.
class SyncedWriter final : public buf::Writer {
 public:
  explicit SyncedWriter(std::shared_ptr<buf::Writer> w) : w_(std::move(w)) {}

  asio::awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override {
    co_await mu_.Wait();
    Error err;
    if (closed_) {
      mb.Release();
      err = pipe::ErrClosedPipe();
    } else {
      err = co_await w_->WriteMultiBuffer(std::move(mb));
    }
    mu_.Signal();
    co_return err;
  }
  asio::awaitable<Error> CloseWrite() override { return w_->CloseWrite(); }

  // Refuses every write that has not started yet; Shut then waits for one in progress.
  void Refuse() { closed_ = true; }
  asio::awaitable<void> Shut() {
    co_await mu_.Wait();
    mu_.Signal();
  }

 private:
  std::shared_ptr<buf::Writer> w_;
  semaphore::Instance mu_{1};
  std::atomic<bool> closed_{false};
};

struct ServerSession {
  uint16_t id = 0;
  std::shared_ptr<pipe::Link> link;  // the server's end; the dispatched flow holds the other
  Context ctx;
  context::CancelFunc cancel;  // ends the dispatched flow with the sub-session
  std::shared_ptr<MuxWriter> writer;
  bool udp = false;
  std::atomic<bool> send_end_error{false};
  std::atomic<bool> received_end_error{false};
};
using SessionPtr = std::shared_ptr<ServerSession>;

class ServerState : public std::enable_shared_from_this<ServerState> {
 public:
  ServerState(Context ctx, i::StreamPtr link, std::shared_ptr<i::FlowHandler> dispatcher,
              ServerOptions options, task::Executor ex)
      : ctx_(std::move(ctx)),
        link_(std::move(link)),
        dispatcher_(std::move(dispatcher)),
        options_(options),
        ex_(std::move(ex)),
        writer_(std::make_shared<SyncedWriter>(link_)),
        log_(log::FromContext(ctx_)) {}

  asio::awaitable<Error> Run();

 private:
  asio::awaitable<Error> HandleFrame(const FrameMetadata& meta);
  asio::awaitable<Error> HandleNew(const FrameMetadata& meta);
  asio::awaitable<Error> HandleKeep(const FrameMetadata& meta);
  asio::awaitable<Error> HandleEnd(const FrameMetadata& meta);
  asio::awaitable<Error> DiscardData(const FrameMetadata& meta);
  // End with the error option for an identifier that has no sub-session here.
  asio::awaitable<void> RefuseID(uint16_t id);

  asio::awaitable<void> Dispatch(SessionPtr s, std::shared_ptr<pipe::Link> far,
                                 net::Destination dst);
  asio::awaitable<void> Respond(SessionPtr s);
  asio::awaitable<void> OnSessionError(SessionPtr s, Error err);
  asio::awaitable<void> NotifyPeerEOF(SessionPtr s);
  void SpawnSessionError(SessionPtr s, Error err);

  SessionPtr Find(uint16_t id) {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    return it == sessions_.end() ? nullptr : it->second;
  }
  // Removes `s`, and only `s`: a later sub-session may have taken its identifier.
  void Remove(const SessionPtr& s) {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(s->id);
    if (it != sessions_.end() && it->second == s) sessions_.erase(it);
  }

  const Context ctx_;
  const i::StreamPtr link_;
  const std::shared_ptr<i::FlowHandler> dispatcher_;
  const ServerOptions options_;
  const task::Executor ex_;
  const std::shared_ptr<SyncedWriter> writer_;
  const log::Logger log_;
  std::shared_ptr<buf::BufferedReader> reader_;
  // Every task of the server runs on ex_; the lock keeps the table sound all the same.
  std::mutex mu_;
  std::map<uint16_t, SessionPtr> sessions_;
  // Dispatched flows still running, in the table or not: a sub-session ended by the client leaves
  // the table at once, its flow only when it returns.
  size_t running_ = 0;
};

asio::awaitable<Error> ServerState::Run() {
  reader_ = std::make_shared<buf::BufferedReader>(link_);
  Error result;
  while (true) {
    if (ctx_.Done()) break;
    FrameMetadata meta;
    Error e = co_await meta.Unmarshal(*reader_);
    if (e) {
      // The client closed the stream between two frames: that is how a stream ends.
      if (!errors::Is(e, errors::Eof())) {
        result = errors::Join(errors::New("failed to read metadata"), e);
      }
      break;
    }
    if (Error step = co_await HandleFrame(meta)) {
      result = std::move(step);
      break;
    }
  }
  writer_->Refuse();
  if (result || !ctx_.Done()) {
    std::vector<SessionPtr> open;
    {
      std::lock_guard lock(mu_);
      for (auto& [id, s] : sessions_) open.push_back(s);
    }
    for (auto& s : open) s->link->Interrupt();
  }
  co_await writer_->Shut();
  co_return result;
}

asio::awaitable<Error> ServerState::HandleFrame(const FrameMetadata& meta) {
  Error err;
  switch (meta.session_status) {
    case SessionStatus::kNew:
      err = co_await HandleNew(meta);
      break;
    case SessionStatus::kKeep:
      err = co_await HandleKeep(meta);
      break;
    case SessionStatus::kEnd:
      err = co_await HandleEnd(meta);
      break;
    case SessionStatus::kKeepAlive:
      err = co_await DiscardData(meta);
      break;
    default:
      co_return errors::New(fmt::format("unknown status: {:b}", uint8_t(meta.session_status)));
  }
  if (err) co_return errors::Join(errors::New("failed to read metadata"), err);
  co_return Error();
}

asio::awaitable<Error> ServerState::DiscardData(const FrameMetadata& meta) {
  if (!(meta.option & kOptionData)) co_return Error();
  co_return co_await DiscardBlock(*reader_);
}

asio::awaitable<void> ServerState::RefuseID(uint16_t id) {
  auto w = MuxWriter::NewResponse(id, writer_, protocol::TransferType::kStream);
  w->SetError(true);
  if (Error e = co_await w->SendSessionStatusEnd()) {
    log_.Debug("failed to notifyPeerSessionError", log::F("mux_sid", id), log::Err(e));
  }
}

asio::awaitable<Error> ServerState::HandleNew(const FrameMetadata& meta) {
  const uint16_t id = meta.session_id;
  if (SessionPtr old = Find(id)) {
    // The client reopened an identifier that is still open here: the old sub-session is over,
    // and the client hears so before the new one's frames.
    log_.Debug("mux session id reused", log::F("mux_sid", id));
    co_await OnSessionError(old, errors::New("session id reused"));
  }
  size_t open;
  {
    std::lock_guard lock(mu_);
    open = std::max(sessions_.size(), running_);
  }
  if (open >= options_.max_sessions) {
    log_.Warn("too many mux sessions", log::F("mux_sid", id), log::F("num", open));
    co_await RefuseID(id);
    co_return co_await DiscardData(meta);
  }

  auto s = std::make_shared<ServerSession>();
  s->id = id;
  std::tie(s->ctx, s->cancel) = context::WithCancel(session::GetCtx(ctx_));
  s->udp = meta.target.network == net::Network::UDP;
  log::FromContext(s->ctx).Debug("new mux session", log::F("mux_sid", id),
                                 log::F("dst", meta.target.NetAddr()));
  auto [near, far] = pipe::NewLinks(kLinkLimit, false);
  s->link = near;
  s->writer = MuxWriter::NewResponse(
      id, writer_, s->udp ? protocol::TransferType::kPacket : protocol::TransferType::kStream);
  {
    std::lock_guard lock(mu_);
    sessions_[id] = s;
    ++running_;
  }
  auto self = shared_from_this();
  auto dispatch = [self, s, far = far, dst = meta.target]() -> asio::awaitable<void> {
    co_await self->Dispatch(s, far, dst);
  };
  task::Spawn(ex_, std::move(dispatch), "mux server session");
  auto respond = [self, s]() -> asio::awaitable<void> { co_await self->Respond(s); };
  task::Spawn(ex_, std::move(respond), "mux server response");

  if (meta.option & kOptionData) {
    BlockResult r = co_await CopyBlock(*reader_, s->link.get(), s->udp);
    if (r.read) co_return r.read;
    if (r.write) SpawnSessionError(s, r.write);
  }
  co_return Error();
}

asio::awaitable<Error> ServerState::HandleKeep(const FrameMetadata& meta) {
  if (!(meta.option & kOptionData)) co_return Error();
  SessionPtr s = Find(meta.session_id);
  if (!s) {
    co_await RefuseID(meta.session_id);
    co_return co_await DiscardBlock(*reader_);
  }
  BlockResult r = co_await CopyBlock(*reader_, s->link.get(), s->udp);
  if (r.write) {
    log_.Error("mux server failed to copy request data", log::F("mux_sid", s->id),
               log::Err(r.write));
    SpawnSessionError(s, r.write);
  }
  co_return r.read;
}

asio::awaitable<Error> ServerState::HandleEnd(const FrameMetadata& meta) {
  if (SessionPtr s = Find(meta.session_id)) {
    if (meta.option & kOptionError) {
      s->received_end_error = true;
      log_.Debug("Received sessionStatusEnd with error", log::F("mux_sid", s->id));
      SpawnSessionError(s, errors::New("session ended by peer"));
    } else {
      log_.Debug("Received sessionStatusEnd without error", log::F("mux_sid", s->id));
      co_await s->link->CloseWrite();
    }
  }
  co_return co_await DiscardData(meta);
}

asio::awaitable<void> ServerState::Dispatch(SessionPtr s, std::shared_ptr<pipe::Link> far,
                                            net::Destination dst) {
  Error err = co_await dispatcher_->HandleFlow(s->ctx, std::move(dst), far);
  if (err) {
    log::FromContext(s->ctx).Debug("HandleFlow failed", log::Err(err));
    far->Interrupt(err);
  } else {
    // What the flow wrote last is still on its way back: the response task drains it first.
    far->Close();
  }
  Remove(s);
  // Its context goes with it: a derived context lives on in its parent until cancelled.
  s->cancel();
  std::lock_guard lock(mu_);
  --running_;
}

asio::awaitable<void> ServerState::Respond(SessionPtr s) {
  Error err = co_await buf::Copy(*s->link, *s->writer);
  if (!err) {
    co_await NotifyPeerEOF(s);
    co_return;
  }
  log::FromContext(s->ctx).Debug("failed to copy response data", log::Err(err));
  co_await OnSessionError(s, err);
}

asio::awaitable<void> ServerState::OnSessionError(SessionPtr s, Error err) {
  s->link->Interrupt(err);
  // A flow that waits on something other than its link (a dial, a silent server) ends too.
  s->cancel(err);
  if (!s->send_end_error && !s->received_end_error) {
    s->writer->SetError(true);
    s->send_end_error = true;
    if (Error e = co_await s->writer->SendSessionStatusEnd()) {
      log::FromContext(s->ctx).Debug("failed to notifyPeerSessionError", log::Err(e));
    }
  }
  Remove(s);
}

asio::awaitable<void> ServerState::NotifyPeerEOF(SessionPtr s) {
  if (s->send_end_error) co_return;
  log::FromContext(s->ctx).Debug("notifyPeerEOF");
  if (Error e = co_await s->writer->SendSessionStatusEnd()) {
    log::FromContext(s->ctx).Debug("failed to notifyPeerEOF", log::Err(e));
  }
}

void ServerState::SpawnSessionError(SessionPtr s, Error err) {
  auto self = shared_from_this();
  auto run = [self, s = std::move(s), err = std::move(err)]() -> asio::awaitable<void> {
    co_await self->OnSessionError(s, err);
  };
  task::Spawn(ex_, std::move(run), "mux server session error");
}

}  // namespace

asio::awaitable<Error> Serve(Context ctx, i::StreamPtr link,
                             std::shared_ptr<i::FlowHandler> dispatcher, ServerOptions options) {
  log::FromContext(ctx).Debug("MuxServer started");
  task::Executor ex = co_await asio::this_coro::executor;
  auto state = std::make_shared<ServerState>(std::move(ctx), std::move(link), std::move(dispatcher),
                                             options, std::move(ex));
  co_return co_await state->Run();
}

}  // namespace quarl::mux
