/*
 * Turns a connection's step-by-step progress into coroutines that wait for streams, data and
 * datagrams. Each waiting call loops: it checks the state it needs, checks Failure, then suspends
 * in Wait under a key. OnStep drains the connection's news into the queues here and wakes the
 * matching keys, and the woken coroutine checks again, since a wake is a hint and not a result.
 * Stream methods go through their Session to the stream manager. Nothing is locked, so all of it
 * has to run on one loop, and the connection pointer must be looked up again after each
 * suspension.
 */
#include "transport/quic/endpoint/session.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/clock/timer.h"
#include "transport/quic/streams/errors.h"

namespace quarl::quic::endpoint {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {
// Wait keys besides stream ids (which stay below 2^62): queued opens by ticket, accepts by
// direction.
constexpr uint64_t kOpenKey = uint64_t{1} << 62;
// The direction is added to this key. Open keys stay below it as long as tickets stay below 2^62.
constexpr uint64_t kAcceptKey = uint64_t{1} << 63;
// The gap of 16 keeps this clear of the accept keys, which use only the first offsets.
constexpr uint64_t kDatagramKey = kAcceptKey + 16;

// The handshake state counts too, so streams can be opened and waited on before the connection is
// established.
bool Usable(const conn::Connection& c) {
  auto s = c.GetState();
  return s == conn::Connection::State::kEstablished || s == conn::Connection::State::kHandshake;
}
}  // namespace

const Error& ErrDeadlineExceeded() {
  static const Error e = errors::New("quic: deadline exceeded");
  return e;
}
const Error& ErrConnectionGone() {
  static const Error e = errors::New("quic: connection closed");
  return e;
}

// Lives in the coroutine frame of Wait, while `waiters_` holds a bare pointer to it; Wait removes
// the entry before the frame ends.
struct Session::Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : timer(ex) {}
  clock::Timer timer;
  bool woken = false;
};

Session::Session(asio::any_io_executor ex, conn::Connection& c, std::function<void()> kick)
    : ex_(std::move(ex)), conn_(&c), kick_(std::move(kick)) {}

// An empty Error means that both `conn_` and its stream manager exist. Callers rely on this to
// dereference them without another check, which holds only until their next co_await.
Error Session::Failure() const {
  if (conn_ == nullptr) return detached_ ? detached_ : ErrConnectionGone();
  if (!Usable(*conn_) || conn_->Streams() == nullptr) {
    Error e = conn_->CloseError();
    return e ? e : ErrConnectionGone();
  }
  return Error();
}

void Session::Kick() {
  if (kick_) kick_();
}

// Returns true for a wake and false when time ran out. Without a deadline the timer still fires
// after 24 hours, and the callers treat that false as a reason to look again.
asio::awaitable<bool> Session::Wait(uint64_t key, clock::TimePoint deadline) {
  auto keep = shared_from_this();
  Waiter w(ex_);
  w.timer.expires_at(deadline == clock::TimePoint{} ? clock::Now() + 24h : deadline);
  auto it = waiters_.emplace(key, &w);
  auto [ec] = co_await w.timer.async_wait(asio::as_tuple(asio::use_awaitable));
  // Erases by iterator, not by key, because several coroutines may wait under the same key.
  waiters_.erase(it);
  // `woken` covers a wake that comes after the timer has fired but before this coroutine resumes:
  // cancel() is then too late to change `ec`.
  co_return w.woken || ec == asio::error::operation_aborted;
}

// Walks the entries while cancelling, so it depends on cancel() resuming the waiters later and not
// inline, where Wait would erase the entry under the iterator.
void Session::Wake(uint64_t key) {
  auto [from, to] = waiters_.equal_range(key);
  for (auto it = from; it != to; ++it) {
    it->second->woken = true;
    it->second->timer.cancel();
  }
}

void Session::WakeAll() {
  for (auto& [key, w] : waiters_) {
    w->woken = true;
    w->timer.cancel();
  }
}

// Run by the driver after a step, and also by OpenStream and AcceptStream before they wait, so
// that news already held by the manager is not slept through.
void Session::OnStep() {
  if (conn_ == nullptr) return;
  if (!Usable(*conn_)) {
    WakeAll();
    return;
  }
  if (conn_->TakeDatagramArrived()) Wake(kDatagramKey);
  streams::StreamManager* m = conn_->Streams();
  if (m == nullptr) return;
  for (uint64_t id : m->TakeAccepted()) {
    Dir d = streams::DirOf(id);
    // Queued before the wake, so the id is there when an acceptor looks; the same order holds for
    // granted opens below.
    accepted_[size_t(d)].push_back(id);
    Wake(kAcceptKey + uint64_t(d));
  }
  for (auto [ticket, id] : m->TakeGrantedOpens()) {
    granted_[ticket] = id;
    Wake(kOpenKey + ticket);
  }
  // When `all` comes back true, the list of ids is not used and each waiter checks its own
  // condition again.
  bool all = false;
  std::vector<uint64_t> ids = conn_->TakeStreamEvents(all);
  if (all) {
    WakeAll();
    return;
  }
  for (uint64_t id : ids) Wake(id);
}

// The first reason is kept and later calls do nothing. `conn_` is cleared before the wake, so that
// resumed waiters find the failure.
void Session::Detach(Error why) {
  if (conn_ == nullptr) return;
  conn_ = nullptr;
  detached_ = why ? why : ErrConnectionGone();
  WakeAll();
}

void Session::SetController(std::unique_ptr<congestion::Controller> controller) {
  if (conn_ == nullptr) return;
  conn_->SetController(std::move(controller));
  Kick();
}

void Session::Close(uint64_t code, std::string reason) {
  if (conn_ == nullptr) return;
  conn_->Close(code, std::move(reason));
  Kick();
}

Error Session::SendDatagram(std::span<const uint8_t> payload) {
  if (Error e = Failure()) return e;
  if (Error e = conn_->QueueDatagram(payload)) return e;
  Kick();
  return Error();
}

size_t Session::MaxDatagramPayload() const {
  return conn_ == nullptr ? 0 : conn_->MaxDatagramPayload();
}

asio::awaitable<Result<std::vector<uint8_t>>> Session::ReceiveDatagram(clock::TimePoint deadline) {
  auto keep = shared_from_this();
  for (;;) {
    // What arrived before the end is still delivered.
    if (conn_ != nullptr) {
      // Taken before Failure is checked, and only while attached: datagrams not yet read are out
      // of reach after Detach.
      if (auto d = conn_->TakeDatagram()) co_return std::move(*d);
    }
    if (Error e = Failure()) co_return Err(e);
    bool woken = co_await Wait(kDatagramKey, deadline);
    if (!woken && deadline != clock::TimePoint{}) co_return Err(ErrDeadlineExceeded());
  }
}

// The bound is strict, so `limit` must be at least 1: no count is below 0. A wake for other news
// of the stream just leads to another check.
asio::awaitable<Error> Session::WaitSendBelow(uint64_t id, uint64_t limit,
                                              clock::TimePoint deadline) {
  auto keep = shared_from_this();
  for (;;) {
    if (Error e = Failure()) co_return e;
    if (conn_->Streams()->SendHeld(id) < limit) co_return Error();
    bool woken = co_await Wait(id, deadline);
    if (!woken && deadline != clock::TimePoint{}) co_return ErrDeadlineExceeded();
  }
}

// Looks at bytes not yet sent, where WaitSendBelow also counts those sent and unacknowledged.
asio::awaitable<Error> Session::WaitQueuedBelow(uint64_t id, uint64_t limit,
                                                clock::TimePoint deadline) {
  auto keep = shared_from_this();
  for (;;) {
    if (Error e = Failure()) co_return e;
    if (conn_->Streams()->SendQueued(id) < limit) co_return Error();
    bool woken = co_await Wait(id, deadline);
    if (!woken && deadline != clock::TimePoint{}) co_return ErrDeadlineExceeded();
  }
}

std::shared_ptr<Stream> Session::MakeStream(uint64_t id) {
  return std::make_shared<Stream>(shared_from_this(), id);
}

asio::awaitable<Result<std::shared_ptr<Stream>>> Session::OpenStream(Dir d, bool wait,
                                                                     clock::TimePoint deadline) {
  auto keep = shared_from_this();
  if (Error e = Failure()) co_return Err(e);
  streams::StreamManager& m = *conn_->Streams();
  auto id = m.Open(d);
  if (id) {
    co_return MakeStream(*id);
  }
  // At the limit the peer is told (STREAMS_BLOCKED) either way.
  Kick();
  // Only the stream limit is worth waiting for; another error is returned even with `wait` set.
  if (!wait || !errors::Is(id.error(), streams::ErrTooManyOpenStreams())) co_return Err(id.error());
  // The ticket links this call to its grant: ticket 3 waits under 2^62 + 3 and finds its stream id
  // in granted_[3].
  const uint64_t ticket = m.QueueOpen(d);
  for (;;) {
    OnStep();
    if (auto it = granted_.find(ticket); it != granted_.end()) {
      uint64_t sid = it->second;
      granted_.erase(it);
      co_return MakeStream(sid);
    }
    if (Error e = Failure()) co_return Err(e);
    bool woken = co_await Wait(kOpenKey + ticket, deadline);
    if (!woken && deadline != clock::TimePoint{}) {
      // CancelOpen returning false means that the ticket can no longer be withdrawn, so a grant
      // may exist that no caller will collect.
      if (conn_ != nullptr && conn_->Streams() != nullptr &&
          !conn_->Streams()->CancelOpen(ticket)) {
        // Granted at the last moment: the stream is nobody's, so it ends at once.
        OnStep();
        if (auto it = granted_.find(ticket); it != granted_.end()) {
          (void)conn_->Streams()->Close(it->second);
          granted_.erase(it);
          Kick();
        }
      }
      co_return Err(ErrDeadlineExceeded());
    }
  }
}

asio::awaitable<Result<std::shared_ptr<Stream>>> Session::AcceptStream(Dir d,
                                                                       clock::TimePoint deadline) {
  auto keep = shared_from_this();
  for (;;) {
    OnStep();
    auto& q = accepted_[size_t(d)];
    // Looked at before Failure, so streams queued before the connection ended are still handed
    // out. Of two acceptors woken for one stream, the later finds the queue empty and waits again.
    if (!q.empty()) {
      uint64_t id = q.front();
      q.pop_front();
      co_return MakeStream(id);
    }
    if (Error e = Failure()) co_return Err(e);
    bool woken = co_await Wait(kAcceptKey + uint64_t(d), deadline);
    if (!woken && deadline != clock::TimePoint{}) co_return Err(ErrDeadlineExceeded());
  }
}

// ---------------------------------------------------------------------------------------------

asio::awaitable<Result<size_t>> Stream::Read(std::span<uint8_t> out) {
  // Holds the Session through the waits. The Stream itself and `out` must be kept alive by the
  // caller, as both are used after resuming.
  auto s = s_;
  for (;;) {
    // Once the end was seen, further reads give 0 even if the connection has failed since.
    if (read_done_) co_return size_t{0};
    if (Error e = s->Failure()) co_return Err(e);
    conn::Connection& c = *s->conn_;
    streams::StreamManager& m = *c.Streams();
    // The code is gone once the reset is read and the stream forgotten.
    if (auto code = m.ResetCode(id_)) reset_code_ = code;
    bool fin = false;
    auto n = m.Read(id_, out, recovery::ToTime(clock::Now()),
                    recovery::Duration(c.GetRecovery().Rtt().SmoothedRtt()), &fin);
    if (!n) co_return Err(n.error());
    // The last bytes and the FIN can come together: this call returns the bytes, the next one
    // returns 0.
    if (*n > 0 || fin) {
      read_done_ = fin;
      // The read may have made a MAX_STREAM_DATA or MAX_DATA due.
      s->Kick();
      co_return *n;
    }
    // An empty buffer can never receive a byte, so waiting for one would not end; this 0 does not
    // mean the end of the stream.
    if (out.empty()) co_return size_t{0};
    bool woken = co_await s->Wait(id_, read_deadline_);
    if (!woken && read_deadline_ != clock::TimePoint{}) co_return Err(ErrDeadlineExceeded());
  }
}

// `data` is queued piece by piece and must stay valid until the call ends. After an error or a
// passed deadline, a first part may already be queued.
asio::awaitable<Error> Stream::Write(std::span<const uint8_t> data) {
  auto s = s_;
  while (!data.empty()) {
    if (Error e = s->Failure()) co_return e;
    streams::StreamManager& m = *s->conn_->Streams();
    uint64_t queued = m.SendQueued(id_);
    if (queued >= kMaxQueued) {
      bool woken = co_await s->Wait(id_, write_deadline_);
      if (!woken && write_deadline_ != clock::TimePoint{}) co_return ErrDeadlineExceeded();
      continue;
    }
    // Fills just the room left: with 1,000,000 bytes queued and 100,000 to write, 48,576 go in now
    // and 51,424 wait for the next round.
    size_t n = size_t(std::min<uint64_t>(data.size(), kMaxQueued - queued));
    if (Error e = m.Write(id_, data.first(n))) co_return e;
    data = data.subspan(n);
    s->Kick();
  }
  co_return Error();
}

Error Stream::CloseWrite() {
  if (Error e = s_->Failure()) return e;
  Error e = s_->conn_->Streams()->Finish(id_);
  // Kicks even when the call failed; the error is passed on unchanged.
  s_->Kick();
  return e;
}

Error Stream::Reset(uint64_t code) {
  if (Error e = s_->Failure()) return e;
  Error e = s_->conn_->Streams()->Reset(id_, code);
  s_->Kick();
  return e;
}

Error Stream::StopSending(uint64_t code) {
  if (Error e = s_->Failure()) return e;
  Error e = s_->conn_->Streams()->StopSending(id_, code);
  s_->Kick();
  return e;
}

Error Stream::Close() {
  if (Error e = s_->Failure()) return e;
  Error e = s_->conn_->Streams()->Close(id_);
  s_->Kick();
  // A stream already forgotten has nothing left to close.
  if (e == streams::ErrNoSuchStream()) return Error();
  return e;
}

}  // namespace quarl::quic::endpoint
