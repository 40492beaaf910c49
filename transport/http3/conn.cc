/*
 * Joins an HTTP/3 session to the streams of one QUIC connection. Incoming bytes go from a ReadLoop
 * per stream into h3_->Feed, whose handlers, set in Start, store heads and body chunks in the
 * Exchange and call Notify; coroutines waiting there wake and look at its state again. Outgoing
 * calls submit to h3_ and then use FlushOut, so that the session writes through the
 * StreamTransport methods and the QUIC session is kicked. Once both directions of an exchange have
 * ended, h3_ is told to forget the stream, and closed_ keeps that from being done twice. There is
 * no mutex, so everything must run on the connection's loop.
 */
#include "transport/http3/conn.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/clock/timer.h"
#include "common/task/task.h"
#include "transport/quic/endpoint/session.h"
#include "transport/quic/streams/errors.h"

namespace quarl::http3 {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using quic::endpoint::Dir;

namespace {
// What a stream may queue unsent before a body write waits (see Stream::kMaxQueued).
constexpr uint64_t kMaxQueued = 1024 * 1024;

const Error& ErrReset() {
  static const Error e = errors::New("http3: stream reset");
  return e;
}

// Shared by the waiting coroutine and the callback in `waiters`, so either may go first. `woken`
// records a notification that comes when the timer's completion is already queued without an error
// and can no longer be cancelled.
struct WaitState {
  explicit WaitState(const asio::any_io_executor& ex) : timer(ex) {}
  clock::Timer timer;
  bool woken = false;
};

// A wait for the next Notify of an exchange, until `deadline` (TimePoint{}: none).
std::shared_ptr<WaitState> Arm(const asio::any_io_executor& ex,
                               std::vector<std::function<void()>>& waiters,
                               clock::TimePoint deadline) {
  auto st = std::make_shared<WaitState>(ex);
  // Without a deadline the timer still needs an expiry. A day is enough because the callers loop:
  // they check the state again and arm a new wait.
  st->timer.expires_at(deadline == clock::TimePoint{} ? clock::Now() + 24h : deadline);
  waiters.push_back([st] {
    st->woken = true;
    st->timer.cancel();
  });
  return st;
}

// Whether it was woken rather than timed out. Holds nothing of the exchange, which may go
// meanwhile.
asio::awaitable<bool> WaitArmed(std::shared_ptr<WaitState> st) {
  // as_tuple turns the cancellation into an error code instead of an exception, since being
  // cancelled is the normal way to be woken.
  auto [ec] = co_await st->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return st->woken || ec == asio::error::operation_aborted;
}
}  // namespace

// ---------------------------------------------------------------------------------------------
// Exchange.

Exchange::~Exchange() {
  // A reading task paused on the full body buffer goes on without it.
  Notify();
  if (!conn_) return;
  // Our own entry goes first, so a ReadLoop that is still running finds no exchange and relies on
  // `written_` for the stream's end.
  conn_->exchanges_.erase(id_);
  if (closed_ || !conn_->h3_) return;
  if (write_ended_ && !read_ended_) {
    // Our side is complete; the rest of the peer's is read and dropped as it comes.
    conn_->written_.insert(id_);
    return;
  }
  // With the case above gone, what is left to cancel has its own side unfinished, such as a server
  // handler that dropped the request without answering.
  if (!(write_ended_ && read_ended_)) {
    // Dropped half-way: nobody will read or write it any more.
    conn_->h3_->Cancel(id_, kRequestCancelled);
    (void)conn_->FlushOut();
  }
}

// The list is moved out before the calls, so a wait armed meanwhile goes into a fresh list and is
// not hit by this round. Everyone is woken, whatever changed; each waiter checks for itself.
void Exchange::Notify() {
  auto w = std::exchange(waiters_, {});
  for (auto& f : w) f();
}

// The wait itself holds no reference to the exchange, but ResponseHeaders and ReadBody read
// members after it, so their caller must keep the exchange alive until they return.
asio::awaitable<bool> Exchange::WaitNotified(clock::TimePoint deadline) {
  co_return co_await WaitArmed(Arm(co_await asio::this_coro::executor, waiters_, deadline));
}

// A head that has arrived wins over a later reset or connection failure. It is returned as a copy
// and stays stored, so a second call gets it again at once.
asio::awaitable<Result<Headers>> Exchange::ResponseHeaders(clock::TimePoint deadline) {
  for (;;) {
    if (response_) co_return *response_;
    if (closed_ || reset_code_) co_return Err(ErrReset());
    if (Error e = conn_->quic_->Failure()) co_return Err(e);
    bool woken = co_await WaitNotified(deadline);
    if (!woken && deadline != clock::TimePoint{}) {
      co_return Err(quic::endpoint::ErrDeadlineExceeded());
    }
  }
}

// The order of the checks matters: buffered bytes first, then the end, then the errors. Bytes that
// came before a reset are thus still delivered, and a clean end is not taken for a failure
// although MaybeClosed sets closed_ too. `out` must not be empty, as a 0 would look like the end
// of the body.
asio::awaitable<Result<size_t>> Exchange::ReadBody(std::span<uint8_t> out,
                                                   clock::TimePoint deadline) {
  for (;;) {
    if (!body_.empty()) {
      size_t n = 0;
      // One read may span chunks. With chunks of 10 and 5 bytes and room for 12, it takes 10,
      // drops that chunk, takes 2 of the next, and leaves body_front_ at 2 and buffered_ at 3.
      while (n < out.size() && !body_.empty()) {
        std::vector<uint8_t>& f = body_.front();
        size_t k = std::min(out.size() - n, f.size() - body_front_);
        std::copy_n(f.data() + body_front_, k, out.data() + n);
        n += k;
        body_front_ += k;
        if (body_front_ == f.size()) {
          body_.pop_front();
          body_front_ = 0;
        }
      }
      // Taken before the subtraction, because ReadLoop pauses only at or above the limit. It may
      // wake too early: from 1060000 a read of 8192 leaves 1051808, still over 1048576, so it
      // pauses again until the next read.
      bool was_full = buffered_ >= kBodyBuffer;
      buffered_ -= n;
      // The reading task waits for room.
      if (was_full) Notify();
      co_return n;
    }
    if (body_ended_) co_return size_t{0};
    if (reset_code_ || closed_) co_return Err(ErrReset());
    if (Error e = conn_->quic_->Failure()) co_return Err(e);
    bool woken = co_await WaitNotified(deadline);
    if (!woken && deadline != clock::TimePoint{}) {
      co_return Err(quic::endpoint::ErrDeadlineExceeded());
    }
  }
}

Error Exchange::Respond(const Headers& headers, bool end) {
  if (Error e = conn_->h3_->SubmitResponse(id_, headers, end)) return e;
  if (end) write_ended_ = true;
  // Flushed before MaybeClosed, so the last bytes and the end of the stream have left the library
  // before it is told to forget the stream.
  Error e = conn_->FlushOut();
  if (end) conn_->MaybeClosed(*this);
  return e;
}

asio::awaitable<Error> Exchange::WriteBody(std::span<const uint8_t> data) {
  // A copy of its own keeps the connection alive through the wait below, even if the exchange is
  // dropped meanwhile.
  auto conn = conn_;
  if (Error e = conn->h3_->WriteBody(id_, data)) co_return e;
  if (Error e = conn->FlushOut()) co_return e;
  // The limit is applied after queueing: a piece is taken whole whatever its size, and the caller
  // is held back before its next one.
  co_return co_await conn->quic_->WaitQueuedBelow(uint64_t(id_), kMaxQueued);
}

Error Exchange::EndBody() {
  if (Error e = conn_->h3_->EndBody(id_)) return e;
  write_ended_ = true;
  Error e = conn_->FlushOut();
  conn_->MaybeClosed(*this);
  return e;
}

void Exchange::Cancel(uint64_t code) {
  if (closed_) return;
  conn_->h3_->Cancel(id_, code);
  // Makes a second Cancel and the destructor leave the stream alone. Waiters are woken after it is
  // set, so they see it and fail with ErrReset once the buffered bytes are read.
  closed_ = true;
  (void)conn_->FlushOut();
  Notify();
}

// ---------------------------------------------------------------------------------------------
// Conn.

Conn::Conn(std::shared_ptr<quic::endpoint::Session> quic, bool server)
    : quic_(std::move(quic)), server_(server) {}

Conn::~Conn() = default;

Result<std::shared_ptr<Conn>> Conn::Client(std::shared_ptr<quic::endpoint::Session> quic) {
  // Start calls weak_from_this, so a shared_ptr must own the object before it runs; that is why
  // this is not done in the constructor.
  std::shared_ptr<Conn> c(new Conn(std::move(quic), false));
  if (Error e = c->Start({})) return Err(e);
  return c;
}

Result<std::shared_ptr<Conn>> Conn::Server(std::shared_ptr<quic::endpoint::Session> quic,
                                           ServerOptions options) {
  std::shared_ptr<Conn> c(new Conn(std::move(quic), true));
  if (Error e = c->Start(std::move(options))) return Err(e);
  return c;
}

// The reference taken by lock() ends on return, so the pointer is good only while another owner
// holds the exchange. Use it at once, not after a co_await.
Exchange* Conn::Find(int64_t id) {
  auto it = exchanges_.find(id);
  if (it == exchanges_.end()) return nullptr;
  auto e = it->second.lock();
  return e.get();
}

Error Conn::Start(ServerOptions options) {
  if (Error e = quic_->Failure()) return e;
  options_ = std::move(options);
  Session::Handlers h;
  // The handlers are stored in h3_, which this Conn owns; a strong capture would be a cycle and
  // neither would be freed.
  std::weak_ptr<Conn> weak = weak_from_this();
  h.on_headers = [weak](int64_t id, const Headers& headers, bool fin) {
    auto self = weak.lock();
    if (!self) return;
    if (self->server_) {
      // `exchanges_` holds it weakly, so on_request must keep the pointer. If it doesn't, the
      // exchange dies at the end of this handler and its destructor cancels the stream.
      auto e = std::make_shared<Exchange>(self, id);
      e->request_ = headers;
      e->body_ended_ = fin;
      e->read_ended_ = fin;
      self->exchanges_[id] = e;
      if (self->options_.on_request) {
        self->options_.on_request(e);
      }
      return;
    }
    if (Exchange* e = self->Find(id)) {
      e->response_ = headers;
      if (fin) e->body_ended_ = true;
      e->Notify();
    }
  };
  h.on_data = [weak](int64_t id, std::span<const uint8_t> data) {
    auto self = weak.lock();
    if (!self) return;
    if (Exchange* e = self->Find(id)) {
      e->body_.emplace_back(data.begin(), data.end());
      e->buffered_ += data.size();
      e->Notify();
    }
  };
  h.on_end = [weak](int64_t id) {
    auto self = weak.lock();
    if (!self) return;
    if (Exchange* e = self->Find(id)) {
      e->body_ended_ = true;
      e->Notify();
    }
  };
  h.on_close = [weak](int64_t id, uint64_t code) {
    auto self = weak.lock();
    if (!self) return;
    if (Exchange* e = self->Find(id)) {
      e->closed_ = true;
      // A close without an error leaves reset_code_ empty, so a reader sees a plain end if the
      // body had ended.
      if (code != kNoError) e->reset_code_ = code;
      e->Notify();
    }
  };
  h.stream_hook = options_.stream_hook;
  h.on_hooked_data = options_.on_hooked_data;
  if (options_.on_hooked_stream) {
    // Only collects: ReadLoop has the Stream object and hands it over after Feed returns. The
    // entry itself is the signal, so it is made even for empty data.
    h.on_hooked_data = [weak](int64_t id, std::span<const uint8_t> data, bool fin) {
      auto self = weak.lock();
      if (!self) return;
      auto& [head, ended] = self->taken_[id];
      head.insert(head.end(), data.begin(), data.end());
      ended = ended || fin;
    };
  }
  auto made = server_ ? Session::Server(*this, std::move(h)) : Session::Client(*this, std::move(h));
  if (!made) return made.error();
  h3_ = std::move(*made);
  UpdateStreamLimit();
  if (Error e = FlushOut()) return e;
  asio::any_io_executor ex = quic_->Executor();
  // Started last, when nothing can fail any more. A client takes only unidirectional streams from
  // its peer, as HTTP/3 has no bidirectional ones opened by a server.
  task::Spawn(ex, AcceptLoop(weak, quic_, false), "http3-accept-uni");
  if (server_) task::Spawn(ex, AcceptLoop(weak, quic_, true), "http3-accept-bidi");
  return Error();
}

Result<std::shared_ptr<Exchange>> Conn::Request(const Headers& headers, bool end) {
  auto id = h3_->SubmitRequest(headers, end);
  if (!id) return Err(id.error());
  auto e = std::make_shared<Exchange>(shared_from_this(), *id);
  e->write_ended_ = end;
  // Registered before the flush and before reading starts, because the handlers find the exchange
  // by its id and drop events for an unknown one.
  exchanges_[*id] = e;
  if (Error err = FlushOut()) return Err(err);
  // AcceptLoop sees only streams the peer opened, so the reader of our own stream is started here.
  Read(*id);
  return e;
}

Error Conn::Shutdown() {
  if (Error e = h3_->Shutdown()) return e;
  return FlushOut();
}

void Conn::UpdateStreamLimit() {
  if (!server_ || quic_->Failure()) return;
  h3_->SetMaxClientStreamsBidi(quic_->Conn()->Streams()->Limits().IncomingLimit(Dir::kBidi));
}

Error Conn::FlushOut() {
  Error e = h3_->Flush();
  // Kicked even after a failed flush, since part of the output may already be in the QUIC streams.
  quic_->Kick();
  return e;
}

void Conn::MaybeClosed(Exchange& e) {
  // Both directions ended: the library may forget the stream.
  if (e.closed_ || !e.write_ended_ || !e.read_ended_) return;
  e.closed_ = true;
  h3_->OnStreamClosed(e.id_, kNoError);
}

void Conn::Read(int64_t id) {
  auto s = std::make_shared<quic::endpoint::Stream>(quic_, uint64_t(id));
  task::Spawn(quic_->Executor(), ReadLoop(weak_from_this(), s), "http3-read");
}

asio::awaitable<void> Conn::AcceptLoop(std::weak_ptr<Conn> weak,
                                       std::shared_ptr<quic::endpoint::Session> quic, bool bidi) {
  const Dir d = bidi ? Dir::kBidi : Dir::kUni;
  for (;;) {
    // Waits with the Conn held weakly, so an idle loop does not keep it alive; a Conn that is gone
    // is noticed at the next stream or error.
    auto s = co_await quic->AcceptStream(d);
    if (!s) co_return;
    auto self = weak.lock();
    if (!self) co_return;
    // The client's credit grows as its streams end: its frames may name the new ones.
    if (bidi) self->UpdateStreamLimit();
    task::Spawn(quic->Executor(), ReadLoop(weak, *s), "http3-read");
  }
}

asio::awaitable<void> Conn::ReadLoop(std::weak_ptr<Conn> weak,
                                     std::shared_ptr<quic::endpoint::Stream> s) {
  std::vector<uint8_t> buf(16 * 1024);
  const int64_t id = int64_t(s->Id());
  for (;;) {
    {
      // This block ends before the read below, so a silent peer's stream does not pin the
      // connection.
      auto self = weak.lock();
      if (!self) co_return;
      // A body nobody reads is left in the stream: the peer's window holds the rest. The pause
      // holds neither the exchange nor the connection (holding them kept both alive for good
      // once their owner dropped them), and ends when the exchange is read or dropped.
      if (auto it = self->exchanges_.find(id); it != self->exchanges_.end()) {
        if (auto e = it->second.lock(); e && e->buffered_ >= Exchange::kBodyBuffer) {
          auto ex = co_await asio::this_coro::executor;
          const clock::TimePoint forever;
          auto st = Arm(ex, e->waiters_, forever);
          e.reset();
          self.reset();
          (void)co_await WaitArmed(std::move(st));
          continue;
        }
      }
    }
    // Three outcomes: an error for a reset or a dead connection, 0 for the peer's FIN, otherwise
    // up to 16 KiB. The Conn may have gone meanwhile, so it is locked anew.
    auto n = co_await s->Read(buf);
    auto self = weak.lock();
    if (!self || !self->h3_) co_return;
    if (!n) {
      if (errors::Is(n.error(), quic::streams::ErrStreamReset())) {
        self->h3_->OnStreamReset(id, s->ResetCode().value_or(0));
        (void)self->FlushOut();
      }
      // The connection ended: whoever waits on the exchange learns it from the connection.
      if (Exchange* ex = self->Find(id)) ex->Notify();
      co_return;
    }
    bool fin = *n == 0;
    Error e = self->h3_->Feed(id, std::span<const uint8_t>(buf.data(), *n), fin);
    if (fin) {
      // A live exchange closes if our side has ended too. A dropped one that had finished sending
      // is found in `written_` and closed here. A stream in neither place needs no close.
      if (Exchange* ex = self->Find(id)) {
        ex->read_ended_ = true;
        self->MaybeClosed(*ex);
      } else if (self->written_.erase(id) != 0) {
        self->h3_->OnStreamClosed(id, kNoError);
      }
    }
    if (auto t = self->taken_.find(id); t != self->taken_.end()) {
      auto [head, ended] = std::move(t->second);
      self->taken_.erase(t);
      // The library never saw the stream; its route goes with it.
      self->h3_->OnStreamClosed(id, kNoError);
      (void)self->FlushOut();
      // Copied because options_ may die with the Conn, whose reference is released before the
      // call.
      auto take = self->options_.on_hooked_stream;
      self.reset();
      take(s, std::move(head), ended);
      co_return;
    }
    (void)self->FlushOut();
    if (e) {
      // A stream HTTP/3 cannot parse ends the connection as the library decided.
      self->quic_->Close(0x101, e.Message());
      co_return;
    }
    if (fin) co_return;
  }
}

// ---------------------------------------------------------------------------------------------
// The QUIC streams beneath.

Result<int64_t> Conn::OpenUniStream() {
  if (Error e = quic_->Failure()) return Err(e);
  auto id = quic_->Conn()->Streams()->Open(Dir::kUni);
  if (!id) return Err(id.error());
  return int64_t(*id);
}

Result<int64_t> Conn::OpenBidiStream() {
  if (Error e = quic_->Failure()) return Err(e);
  auto id = quic_->Conn()->Streams()->Open(Dir::kBidi);
  if (!id) return Err(id.error());
  return int64_t(*id);
}

Error Conn::Write(int64_t id, std::span<const uint8_t> data, bool fin) {
  if (Error e = quic_->Failure()) return e;
  auto& m = *quic_->Conn()->Streams();
  // The end often comes without data; then only Finish is called.
  if (!data.empty()) {
    if (Error e = m.Write(uint64_t(id), data)) return e;
  }
  if (fin) return m.Finish(uint64_t(id));
  return Error();
}

void Conn::ResetStream(int64_t id, uint64_t code) {
  if (quic_->Failure()) return;
  (void)quic_->Conn()->Streams()->Reset(uint64_t(id), code);
}

void Conn::StopSending(int64_t id, uint64_t code) {
  if (quic_->Failure()) return;
  (void)quic_->Conn()->Streams()->StopSending(uint64_t(id), code);
}

}  // namespace quarl::http3
