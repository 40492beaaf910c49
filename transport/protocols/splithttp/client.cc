#include "transport/protocols/splithttp/client.h"

#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/status.hpp>

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <deque>
#include <vector>

#include <boost/asio/post.hpp>

#include "common/buf/reader.h"
#include "common/buf/writer.h"
#include "common/context/wait.h"
#include "common/http2/http2.h"
#include "common/http2/pool.h"
#include "common/log/log.h"
#include "common/pipe/pipe.h"
#include "common/task/task.h"
#include "common/udp/packet.h"
#include "transport/http1/head.h"
#include "transport/http3/conn.h"
#include "transport/quic/endpoint/driver.h"
#include "transport/security/reality/engine.h"
#include "transport/security/tls/config.h"
#include "transport/security/tls13/config.h"

namespace quarl::splithttp {

namespace asio = boost::asio;

// ---- WaitReadCloser ----

void WaitReadCloser::Set(std::shared_ptr<ClosableReader> body) {
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      body_ = std::move(body);
      body = nullptr;
    }
  }
  if (body) body->Close();
  wait_.Close();
}

asio::awaitable<Result<std::shared_ptr<ClosableReader>>> WaitReadCloser::Body() {
  {
    std::lock_guard lock(mu_);
    if (body_) co_return body_;
  }
  (void)co_await wait_.Wait();
  std::lock_guard lock(mu_);
  if (!body_) co_return Err(pipe::ErrClosedPipe());
  co_return body_;
}

asio::awaitable<Result<size_t>> WaitReadCloser::Read(std::span<std::byte> dst) {
  auto body = co_await Body();
  if (!body) co_return Err(body.error());
  co_return co_await (*body)->Read(dst);
}

asio::awaitable<Result<buf::MultiBuffer>> WaitReadCloser::ReadMultiBuffer() {
  auto body = co_await Body();
  if (!body) co_return Err(body.error());
  if (auto* r = (*body)->AsReader()) co_return co_await r->ReadMultiBuffer();
  buf::Buffer b = buf::Buffer::New();
  auto n = co_await (*body)->Read(b.Writable());
  if (!n) {
    b.Release();
    co_return Err(n.error());
  }
  b.Extend(static_cast<int32_t>(*n));
  co_return buf::MultiBuffer(std::move(b));
}

Error WaitReadCloser::Close() {
  std::shared_ptr<ClosableReader> body;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    body = body_;
  }
  wait_.Close();
  if (body) return body->Close();
  return Error();
}

namespace {

// Runs its function once, when asked or at the latest when destroyed.
class Once {
 public:
  explicit Once(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~Once() { Fire(); }
  Once(const Once&) = delete;
  Once& operator=(const Once&) = delete;
  void Fire() {
    if (auto fn = std::exchange(fn_, nullptr)) fn();
  }

 private:
  std::function<void()> fn_;
};

// Reads a buffer reader as bytes, keeping what a short destination left.
class HeldBytes {
 public:
  asio::awaitable<Result<size_t>> Read(buf::Reader& r, std::span<std::byte> dst) {
    if (dst.empty()) co_return 0;
    while (rest_.IsEmpty()) {
      rest_.Release();
      auto mb = co_await r.ReadMultiBuffer();
      if (!mb) co_return Err(mb.error());
      rest_ = std::move(*mb);
    }
    auto [left, n] = buf::SplitBytes(std::move(rest_), dst);
    rest_ = std::move(left);
    co_return n;
  }
  // Whatever is held, before the reader is read again.
  buf::MultiBuffer Take() { return std::move(rest_); }
  ~HeldBytes() { rest_.Release(); }

 private:
  buf::MultiBuffer rest_;
};

std::string Target(const Url& u) { return u.path + (u.query ? "?" + *u.query : std::string()); }

std::string StatusLine(int status) {
  auto reason =
      boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  return fmt::format("{} {}", status, std::string_view(reason.data(), reason.size()));
}

// Reads a response body to its end and drops it.
asio::awaitable<Error> Drain(buf::Reader& r) {
  while (true) {
    auto mb = co_await r.ReadMultiBuffer();
    if (!mb) co_return errors::Is(mb.error(), errors::Eof()) ? Error() : mb.error();
    mb->Release();
  }
}

// Stops a request body's source after the request failed, so its writer does not wait for room
// that never comes.
void StopBody(const std::shared_ptr<buf::Reader>& body) {
  if (auto* c = dynamic_cast<buf::Closer*>(body.get())) c->Close();
}

std::string LowerName(std::string name) {
  for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return name;
}

}  // namespace

// ---- HTTP/2 ----

namespace {

using Lease = http2::SessionPool::Lease;

// The response body of an HTTP/2 request; its stream's place on the connection is held until the
// body is gone.
class H2Body final : public ClosableReader, public buf::Reader {
 public:
  H2Body(std::shared_ptr<http2::Stream> s, std::shared_ptr<Lease> lease)
      : s_(std::move(s)), lease_(std::move(lease)) {}
  asio::awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override {
    co_return co_await s_->ReadMultiBuffer();
  }
  asio::awaitable<Result<size_t>> Read(std::span<std::byte> dst) override {
    co_return co_await held_.Read(*this, dst);
  }
  Error Close() override { return s_->Close(); }

 private:
  std::shared_ptr<http2::Stream> s_;
  std::shared_ptr<Lease> lease_;
  HeldBytes held_;
};

// Copies a streamed request body into its stream, then ends it.
asio::awaitable<void> CopyH2Body(std::shared_ptr<buf::Reader> body,
                                 std::shared_ptr<http2::Stream> s, std::shared_ptr<Lease> lease) {
  (void)lease;
  while (true) {
    auto mb = co_await body->ReadMultiBuffer();
    if (!mb) {
      if (errors::Is(mb.error(), errors::Eof())) {
        (void)co_await s->CloseWrite();
      } else {
        s->Reset(http2::kCancel);
      }
      co_return;
    }
    if (Error e = co_await s->WriteMultiBuffer(std::move(*mb))) {
      StopBody(body);
      co_return;
    }
  }
}

}  // namespace

// ---- HTTP/1.1 ----

namespace {

// The body of an HTTP/1.1 response, framed by its length, by chunks or by the end of the
// connection.
class H1Body final : public ClosableReader, public buf::Reader {
 public:
  enum class Framing { kNone, kLength, kChunked, kClose };

  H1Body(std::shared_ptr<buf::Conn> conn, std::string rest, Framing framing, int64_t length)
      : conn_(conn), framing_(framing), left_(length) {
    buf::MultiBuffer held =
        buf::MergeBytes(buf::MultiBuffer(), std::as_bytes(std::span(rest.data(), rest.size())));
    br_ = std::make_shared<buf::BufferedReader>(buf::NewReader(conn), std::move(held));
  }

  // The framing of a response head; the status of a response without a body gives kNone.
  static Result<std::pair<Framing, int64_t>> FramingOf(const http1::Response& res) {
    int status = res.result_int();
    if (status == 204 || status == 304 || (status >= 100 && status < 200)) {
      return std::pair{Framing::kNone, int64_t(0)};
    }
    if (auto te = res.find(boost::beast::http::field::transfer_encoding); te != res.end()) {
      std::string_view v(te->value().data(), te->value().size());
      if (v.size() >= 7 && http1::EqualFold(v.substr(v.size() - 7), "chunked")) {
        return std::pair{Framing::kChunked, int64_t(0)};
      }
      return std::pair{Framing::kClose, int64_t(0)};
    }
    if (auto cl = res.find(boost::beast::http::field::content_length); cl != res.end()) {
      auto n = ParseSeq(std::string_view(cl->value().data(), cl->value().size()));
      if (!n || *n > uint64_t(INT64_MAX)) return Err(errors::New("bad Content-Length"));
      return std::pair{Framing::kLength, int64_t(*n)};
    }
    return std::pair{Framing::kClose, int64_t(0)};
  }

  bool Reusable() const { return framing_ != Framing::kClose && done_; }

  asio::awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override {
    switch (framing_) {
      case Framing::kNone:
        done_ = true;
        co_return Err(errors::Eof());
      case Framing::kClose: {
        auto mb = co_await br_->ReadMultiBuffer();
        if (!mb && errors::Is(mb.error(), errors::Eof())) done_ = true;
        co_return mb;
      }
      case Framing::kLength: {
        if (left_ == 0) {
          done_ = true;
          co_return Err(errors::Eof());
        }
        auto mb = co_await br_->ReadAtMost(int32_t(std::min<int64_t>(left_, kMaxRead)));
        if (!mb) {
          if (errors::Is(mb.error(), errors::Eof())) co_return Err(buf::ErrUnexpectedEof());
          co_return mb;
        }
        left_ -= mb->Len();
        co_return mb;
      }
      case Framing::kChunked:
        co_return co_await ReadChunked();
    }
    co_return Err(errors::Eof());
  }

  asio::awaitable<Result<size_t>> Read(std::span<std::byte> dst) override {
    co_return co_await held_.Read(*this, dst);
  }

  Error Close() override { return conn_->Close(); }

 private:
  static constexpr int32_t kMaxRead = 64 * 1024;
  static constexpr size_t kMaxLine = 4096;

  asio::awaitable<Result<std::string>> ReadLine() {
    std::string line;
    std::byte ch{};
    while (line.size() < kMaxLine) {
      auto n = co_await br_->Read(std::span(&ch, 1));
      if (!n) {
        if (errors::Is(n.error(), errors::Eof())) co_return Err(buf::ErrUnexpectedEof());
        co_return Err(n.error());
      }
      if (char(ch) == '\n') {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        co_return line;
      }
      line.push_back(char(ch));
    }
    co_return Err(errors::New("http: chunk line too long"));
  }

  asio::awaitable<Result<buf::MultiBuffer>> ReadChunked() {
    if (done_) co_return Err(errors::Eof());
    if (left_ == 0) {
      if (in_chunk_) {
        auto end = co_await ReadLine();
        if (!end) co_return Err(end.error());
        if (!end->empty()) co_return Err(errors::New("http: malformed chunked encoding"));
        in_chunk_ = false;
      }
      auto line = co_await ReadLine();
      if (!line) co_return Err(line.error());
      std::string_view size = *line;
      size = size.substr(0, size.find(';'));
      while (!size.empty() && (size.back() == ' ' || size.back() == '\t')) size.remove_suffix(1);
      int64_t n = 0;
      if (size.empty() || size.size() > 15) {
        co_return Err(errors::New("http: malformed chunked encoding"));
      }
      for (char c : size) {
        int v = (c >= '0' && c <= '9')   ? c - '0'
                : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                         : -1;
        if (v < 0) co_return Err(errors::New("http: malformed chunked encoding"));
        n = n * 16 + v;
      }
      if (n == 0) {
        // Trailers up to the empty line.
        while (true) {
          auto t = co_await ReadLine();
          if (!t) co_return Err(t.error());
          if (t->empty()) break;
        }
        done_ = true;
        co_return Err(errors::Eof());
      }
      left_ = n;
      in_chunk_ = true;
    }
    auto mb = co_await br_->ReadAtMost(int32_t(std::min<int64_t>(left_, kMaxRead)));
    if (!mb) {
      if (errors::Is(mb.error(), errors::Eof())) co_return Err(buf::ErrUnexpectedEof());
      co_return mb;
    }
    left_ -= mb->Len();
    co_return mb;
  }

  std::shared_ptr<buf::Conn> conn_;
  std::shared_ptr<buf::BufferedReader> br_;
  const Framing framing_;
  int64_t left_;
  bool in_chunk_ = false;
  bool done_ = false;
  HeldBytes held_;
};

// The head of an HTTP/1.1 request as it goes on the wire.
std::string H1Head(std::string_view method, const Url& u, const http2::Headers& headers,
                   std::string_view framing) {
  std::string out = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", method, Target(u), u.host);
  if (!http2::FindHeader(headers, "User-Agent")) {
    out += fmt::format("User-Agent: {}\r\n", kUserAgent);
  }
  out += framing;
  for (const auto& h : headers) {
    // The request's host went out above; a second Host makes servers (nginx) refuse it.
    if (http1::EqualFold(h.name, "Host")) continue;
    out += fmt::format("{}: {}\r\n", h.name, h.value);
  }
  out += "\r\n";
  return out;
}

buf::MultiBuffer FromText(std::string_view s) {
  return buf::MergeBytes(buf::MultiBuffer(), std::as_bytes(std::span(s.data(), s.size())));
}

// Copies a streamed request body onto its connection in chunks, then the last chunk.
asio::awaitable<void> CopyH1Body(std::shared_ptr<buf::Reader> body,
                                 std::shared_ptr<buf::Conn> conn) {
  auto w = buf::NewWriter(conn);
  while (true) {
    auto mb = co_await body->ReadMultiBuffer();
    if (!mb) {
      if (errors::Is(mb.error(), errors::Eof())) {
        (void)co_await w->WriteMultiBuffer(FromText("0\r\n\r\n"));
      } else {
        conn->Close();
      }
      co_return;
    }
    if (mb->IsEmpty()) {
      mb->Release();
      continue;
    }
    buf::MultiBuffer out = FromText(fmt::format("{:x}\r\n", mb->Len()));
    out = buf::MergeMulti(std::move(out), std::move(*mb));
    out = buf::MergeMulti(std::move(out), FromText("\r\n"));
    if (Error e = co_await w->WriteMultiBuffer(std::move(out))) {
      StopBody(body);
      conn->Close();
      co_return;
    }
  }
}

// The answer to an HTTP/1.1 request: its head and its body.
struct H1Answer {
  int status = 0;
  std::shared_ptr<H1Body> body;
};

asio::awaitable<Result<H1Answer>> ReadH1Answer(std::shared_ptr<buf::Conn> conn) {
  auto head = co_await http1::ReadResponseHead(conn, kMaxResponseHeadBytes);
  if (!head) co_return Err(head.error());
  auto framing = H1Body::FramingOf(head->message);
  if (!framing) co_return Err(framing.error());
  H1Answer a;
  a.status = head->message.result_int();
  a.body = std::make_shared<H1Body>(conn, std::move(head->rest), framing->first, framing->second);
  co_return a;
}

}  // namespace

class DefaultDialerClient::H1Pool {
 public:
  std::shared_ptr<buf::Conn> Take() {
    std::vector<std::shared_ptr<buf::Conn>> stale;
    std::shared_ptr<buf::Conn> out;
    {
      std::lock_guard lock(mu_);
      const clock::TimePoint now = clock::Now();
      while (!idle_.empty()) {
        auto [c, since] = std::move(idle_.back());
        idle_.pop_back();
        if (now - since >= kIdleConnectionTimeout) {
          stale.push_back(std::move(c));
          continue;
        }
        out = std::move(c);
        break;
      }
    }
    for (auto& c : stale) c->Close();
    return out;
  }
  void Put(std::shared_ptr<buf::Conn> c) {
    {
      std::lock_guard lock(mu_);
      if (idle_.size() < kMaxIdleUploadConns) {
        idle_.emplace_back(std::move(c), clock::Now());
        return;
      }
    }
    c->Close();
  }
  size_t Size() {
    std::lock_guard lock(mu_);
    return idle_.size();
  }
  void CloseAll() {
    std::deque<std::pair<std::shared_ptr<buf::Conn>, clock::TimePoint>> idle;
    {
      std::lock_guard lock(mu_);
      idle.swap(idle_);
    }
    for (auto& [c, since] : idle) c->Close();
  }

 private:
  std::mutex mu_;
  std::deque<std::pair<std::shared_ptr<buf::Conn>, clock::TimePoint>> idle_;
};

// ---- HTTP/3 ----

namespace {

// Runs `fn` on the loop `ex`: at once when already there, else as a task there whose result
// comes back here.
const Error& ErrH3ConnectionEnded();

// Runs `fn` (a callable returning awaitable<T>, T a Result) on the loop `ex`: at once when
// already there, else as a task there whose result this waits for. g++ 12 destroys a lambda
// written inside a co_await expression twice: callers name theirs first.
template <class T, class Fn>
asio::awaitable<T> OnLoop(asio::any_io_executor ex, Fn fn) {
  auto here = co_await asio::this_coro::executor;
  if (here == ex) {
    T out = co_await fn();
    co_return out;
  }
  struct Slot {
    std::mutex mu;
    std::optional<T> value;
    done::Instance done;
  };
  auto slot = std::make_shared<Slot>();
  auto run = [slot, fn = std::move(fn)]() mutable -> asio::awaitable<void> {
    T got = co_await fn();
    {
      std::lock_guard lock(slot->mu);
      slot->value.emplace(std::move(got));
    }
    slot->done.Close();
  };
  task::Spawn(ex, std::move(run), "xhttp h3 step");
  (void)co_await slot->done.Wait();
  std::lock_guard lock(slot->mu);
  if (!slot->value) co_return T(Err(ErrH3ConnectionEnded()));
  T out = std::move(*slot->value);
  co_return out;
}

const Error& ErrH3ConnectionEnded() {
  static const Error e = errors::New("http3: connection ended");
  return e;
}

}  // namespace

// The HTTP/3 connection of a client: its QUIC connection, its HTTP/3 layer, the loop both live
// on. Everything but `ex`, `remote`, `local` and `dead` is touched on that loop only.
struct H3Link {
  asio::any_io_executor ex;
  std::shared_ptr<quic::endpoint::Client> quic;
  std::shared_ptr<http3::Conn> h3;
  std::optional<net::Destination> remote;
  std::optional<net::Destination> local;
  std::atomic<bool> dead{false};

  // On the link's loop: whether requests may still start here.
  bool Alive() {
    if (dead.load(std::memory_order_acquire)) return false;
    auto st = quic->Conn().GetState();
    bool up = st == quic::conn::Connection::State::kEstablished ||
              st == quic::conn::Connection::State::kHandshake;
    if (!up) dead.store(true, std::memory_order_release);
    return up;
  }
  // On the link's loop.
  void Close() {
    dead.store(true, std::memory_order_release);
    h3.reset();
    if (auto s = quic->GetSession()) s->Close(http3::kNoError, "");
  }
};

class DefaultDialerClient::H3Pool {
 public:
  explicit H3Pool(H3DialFunc dial) : dial_(std::move(dial)) {}

  // The live connection, dialled on the calling loop when there is none; one dial at a time.
  asio::awaitable<Result<std::shared_ptr<H3Link>>> Get() {
    while (true) {
      std::shared_ptr<done::Instance> wait;
      {
        std::lock_guard lock(mu_);
        if (link_ && !link_->dead.load(std::memory_order_acquire)) co_return link_;
        if (dialing_) {
          wait = dialing_;
        } else {
          dialing_ = std::make_shared<done::Instance>();
        }
      }
      if (wait) {
        (void)co_await wait->Wait();
        continue;
      }
      auto c = co_await dial_(Context());
      std::shared_ptr<H3Link> link;
      Error failed;
      if (c) {
        auto h3 = http3::Conn::Client(c->quic->GetSession());
        if (h3) {
          link = std::make_shared<H3Link>();
          link->ex = co_await asio::this_coro::executor;
          link->quic = c->quic;
          link->h3 = std::move(*h3);
          link->remote = c->remote;
          link->local = c->local;
        } else {
          c->quic->GetSession()->Close(http3::kNoError, "");
          failed = h3.error();
        }
      } else {
        failed = c.error();
      }
      std::shared_ptr<done::Instance> done;
      {
        std::lock_guard lock(mu_);
        done = std::exchange(dialing_, nullptr);
        if (link) link_ = link;
      }
      done->Close();
      if (!link) co_return Err(failed);
      co_return link;
    }
  }
  size_t Size() {
    std::lock_guard lock(mu_);
    return link_ && !link_->dead.load(std::memory_order_acquire) ? 1 : 0;
  }
  void CloseAll() {
    std::shared_ptr<H3Link> link;
    {
      std::lock_guard lock(mu_);
      link = std::exchange(link_, nullptr);
    }
    if (link) {
      link->dead.store(true, std::memory_order_release);
      asio::post(link->ex, [link] { link->Close(); });
    }
  }

 private:
  const H3DialFunc dial_;
  std::mutex mu_;
  std::shared_ptr<H3Link> link_;
  std::shared_ptr<done::Instance> dialing_;
};

namespace {

// The response body of an HTTP/3 request, read on its connection's loop. The exchange is let go
// there too, since its end touches the connection.
class H3Body final : public ClosableReader, public buf::Reader {
 public:
  static constexpr int32_t kReadBatch = 256 * 1024;
  H3Body(std::shared_ptr<H3Link> link, std::shared_ptr<http3::Exchange> ex)
      : link_(std::move(link)), ex_(std::move(ex)) {}
  ~H3Body() override {
    if (ex_) asio::post(link_->ex, [ex = std::move(ex_)]() mutable { ex.reset(); });
  }
  // One wait for the body, then whatever else already arrived, up to kReadBatch bytes: each read
  // may cross to the connection's loop, and one per packet would cost more than the bytes.
  asio::awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override {
    auto ex = ex_;
    auto read = [ex]() -> asio::awaitable<Result<buf::MultiBuffer>> {
      buf::MultiBuffer mb;
      while (true) {
        buf::Buffer b = buf::Buffer::New();
        auto w = b.Writable();
        auto n = co_await ex->ReadBody(
            std::span<uint8_t>(reinterpret_cast<uint8_t*>(w.data()), w.size()));
        if (!n || *n == 0) {
          b.Release();
          // What was read goes first; the end or the error comes with the next read.
          if (!mb.IsEmpty()) co_return mb;
          if (!n) co_return Err(n.error());
          co_return Err(errors::Eof());
        }
        b.Extend(static_cast<int32_t>(*n));
        mb.PushBack(std::move(b));
        if (mb.Len() >= kReadBatch || ex->Buffered() == 0) co_return mb;
      }
    };
    co_return co_await OnLoop<Result<buf::MultiBuffer>>(link_->ex, std::move(read));
  }
  asio::awaitable<Result<size_t>> Read(std::span<std::byte> dst) override {
    co_return co_await held_.Read(*this, dst);
  }
  Error Close() override {
    asio::post(link_->ex, [ex = ex_] { ex->Cancel(http3::kRequestCancelled); });
    return Error();
  }

 private:
  std::shared_ptr<H3Link> link_;
  std::shared_ptr<http3::Exchange> ex_;
  HeldBytes held_;
};

// Writes a MultiBuffer's bytes into an exchange's body, releasing it.
asio::awaitable<Error> WriteH3Body(http3::Exchange& ex, buf::MultiBuffer mb) {
  Error out;
  for (const auto& b : mb) {
    if (out) break;
    auto bytes = b.Bytes();
    if (bytes.empty()) continue;
    out = co_await ex.WriteBody(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  }
  mb.Release();
  co_return out;
}

// Copies a streamed request body into its exchange, then ends it; on the link's loop.
asio::awaitable<void> CopyH3Body(std::shared_ptr<buf::Reader> body,
                                 std::shared_ptr<http3::Exchange> ex) {
  while (true) {
    auto mb = co_await body->ReadMultiBuffer();
    if (!mb) {
      if (errors::Is(mb.error(), errors::Eof())) {
        (void)ex->EndBody();
      } else {
        ex->Cancel(http3::kRequestCancelled);
      }
      co_return;
    }
    if (Error e = co_await WriteH3Body(*ex, std::move(*mb))) {
      StopBody(body);
      co_return;
    }
  }
}

int StatusOf(const http3::Headers& h) {
  for (const auto& f : h) {
    if (f.name == ":status") {
      int v = 0;
      for (char c : f.value) {
        if (c < '0' || c > '9') return 0;
        v = v * 10 + (c - '0');
      }
      return v;
    }
  }
  return 0;
}

// Reads an exchange's body to its end and drops it; on the link's loop.
asio::awaitable<Error> DrainH3(http3::Exchange& ex) {
  std::vector<uint8_t> sink(16 * 1024);
  while (true) {
    auto n = co_await ex.ReadBody(sink);
    if (!n) co_return n.error();
    if (*n == 0) co_return Error();
  }
}

http3::Headers H3Request(const std::string& method, const Url& u, const http2::Headers& headers) {
  http3::Headers out = {{":method", method},
                        {":scheme", u.scheme.empty() ? "https" : u.scheme},
                        {":authority", u.host},
                        {":path", Target(u)}};
  if (!http2::FindHeader(headers, "User-Agent"))
    out.push_back({"user-agent", std::string(kUserAgent)});
  for (const auto& h : headers) out.push_back({LowerName(h.name), h.value});
  return out;
}

}  // namespace

// ---- DefaultDialerClient ----

DefaultDialerClient::DefaultDialerClient(SplitHttpConfig config, std::string version, DialFunc dial,
                                         clock::Duration keep_alive)
    : config_(std::move(config)), version_(std::move(version)), dial_(std::move(dial)) {
  if (version_ == "2") {
    http2::SessionPool::Options options;
    options.idle = kIdleConnectionTimeout;
    options.watch_task = "xhttp h2 idle watch";
    options.ping_every = keep_alive;
    options.ping_timeout = kPingTimeout;
    options.ping_task = "xhttp h2 ping";
    // No request's end cancels the dial of a shared connection.
    auto dial = [dial = dial_, ctx = Context()] { return dial(ctx); };
    h2_ = http2::SessionPool::Make(std::move(dial), std::move(options));
  } else {
    h1_ = std::make_shared<H1Pool>();
  }
}

DefaultDialerClient::DefaultDialerClient(SplitHttpConfig config, H3DialFunc dial)
    : config_(std::move(config)), version_("3"), h3_(std::make_shared<H3Pool>(std::move(dial))) {}

// Nothing runs on a client that is gone (its requests hold it): its connections go with it.
DefaultDialerClient::~DefaultDialerClient() { CloseAll(); }

size_t DefaultDialerClient::Connections() const {
  if (h3_) return h3_->Size();
  return h2_ ? h2_->Connections() : 0;
}
size_t DefaultDialerClient::IdleUploadConns() const { return h1_ ? h1_->Size() : 0; }

void DefaultDialerClient::CloseAll() {
  if (h2_) h2_->CloseAll();
  if (h1_) h1_->CloseAll();
  if (h3_) h3_->CloseAll();
}

asio::awaitable<Result<OpenedStream>> DefaultDialerClient::OpenStream(
    Context ctx, std::string url, std::shared_ptr<buf::Reader> body, bool upload_only) {
  const std::string method = body ? "POST" : "GET";
  auto parsed = ParseUrl(url);
  if (!parsed) co_return Err(parsed.error());
  auto headers = GetRequestHeader(config_, url);
  if (!headers) co_return Err(headers.error());
  if (body && !config_.nogrpcheader()) {
    http2::SetHeader(*headers, "Content-Type", "application/grpc");
  }
  log::Debug("OpenStream", log::F("url", url));
  auto self = shared_from_this();
  auto wrc = std::make_shared<WaitReadCloser>();
  // A failed request leaves the client out of reuse and is logged, unless it only uploads: then
  // its caller hears of it.
  auto report = [self, method, url, upload_only](const Error& e) {
    if (upload_only) return;
    self->MarkClosed();
    log::Error(fmt::format("failed to {} {}", method, url), log::Err(e));
  };
  // Whether the answer's body is the download; an unexpected status is logged.
  auto wanted = [upload_only](int status) {
    if (status != 200 && !upload_only) log::Info(fmt::format("unexpected status {}", status));
    return status == 200 && !upload_only;
  };
  // A transport failure before any answer.
  auto failed = [&](const Error& e) {
    report(e);
    if (body) StopBody(body);
    wrc->Close();
    return OpenedStream{wrc, std::nullopt, std::nullopt};
  };
  auto ex = co_await asio::this_coro::executor;
  Context req_ctx = context::WithoutCancel(ctx);

  if (h3_) {
    // A connection found ended before the request went out is replaced once.
    for (int attempt = 0;; ++attempt) {
      auto link = co_await h3_->Get();
      if (!link) co_return failed(link.error());
      std::shared_ptr<H3Link> l = *link;
      http3::Headers req = H3Request(method, *parsed, *headers);
      const bool end = body == nullptr;
      auto request = [l, req, end]() -> asio::awaitable<Result<std::shared_ptr<http3::Exchange>>> {
        if (!l->Alive()) co_return Err(ErrH3ConnectionEnded());
        // Early data can be replayed by anyone who captured it, and an XHTTP request starts or
        // feeds a session: like quic-go's HTTP/3 client, no request goes before the handshake
        // is complete (the connection's own control streams do).
        if (Error e = co_await l->quic->WaitHandshake()) co_return Err(e);
        if (!l->Alive()) co_return Err(ErrH3ConnectionEnded());
        co_return l->h3->Request(req, end);
      };
      auto opened =
          co_await OnLoop<Result<std::shared_ptr<http3::Exchange>>>(l->ex, std::move(request));
      if (!opened && errors::Is(opened.error(), ErrH3ConnectionEnded()) && attempt == 0) continue;
      if (!opened) co_return failed(opened.error());
      std::shared_ptr<http3::Exchange> x = *opened;
      OpenedStream out{wrc, l->remote, l->local};
      if (body) task::Spawn(l->ex, CopyH3Body(body, x), "xhttp h3 upload");
      auto answer = [report, wanted, x, wrc, l]() -> asio::awaitable<void> {
        auto head = co_await x->ResponseHeaders();
        if (!head) {
          report(head.error());
          x->Cancel(http3::kRequestCancelled);
          wrc->Close();
          co_return;
        }
        if (!wanted(StatusOf(*head))) {
          (void)co_await DrainH3(*x);
          wrc->Close();
          co_return;
        }
        wrc->Set(std::make_shared<H3Body>(l, x));
      };
      task::Spawn(l->ex, std::move(answer), "xhttp h3 answer");
      co_return out;
    }
  }

  if (h2_) {
    auto lease = co_await h2_->Acquire();
    if (!lease) co_return failed(lease.error());
    http2::Request req;
    req.method = method;
    req.scheme = parsed->scheme.empty() ? "https" : parsed->scheme;
    req.authority = parsed->host;
    req.path = Target(*parsed);
    if (!http2::FindHeader(*headers, "User-Agent")) {
      http2::SetHeader(*headers, "User-Agent", std::string(kUserAgent));
    }
    for (auto& h : *headers) req.headers.push_back({LowerName(h.name), h.value});
    const auto& session = (*lease)->session();
    auto opened = co_await session->Open(std::move(req), body == nullptr);
    if (!opened) co_return failed(opened.error());
    std::shared_ptr<http2::Stream> s = *opened;
    OpenedStream out{wrc, session->Conn()->RemoteAddr(), session->Conn()->LocalAddr()};
    if (body) task::Spawn(ex, CopyH2Body(body, s, *lease), "xhttp h2 upload");
    auto answer = [report, wanted, s, wrc, lease = *lease]() -> asio::awaitable<void> {
      auto head = co_await s->ReadResponse();
      if (!head) {
        report(head.error());
        s->Close();
        wrc->Close();
        co_return;
      }
      if (!wanted(head->status)) {
        H2Body drain(s, lease);
        (void)co_await Drain(drain);
        s->Close();
        wrc->Close();
        co_return;
      }
      wrc->Set(std::make_shared<H2Body>(s, lease));
    };
    task::Spawn(ex, std::move(answer), "xhttp h2 answer");
    co_return out;
  }

  auto conn = co_await dial_(req_ctx);
  if (!conn) co_return failed(conn.error());
  std::shared_ptr<buf::Conn> c = *conn;
  std::string framing = body ? "Transfer-Encoding: chunked\r\n" : "";
  framing += "Connection: close\r\n";
  std::string head = H1Head(method, *parsed, *headers, framing);
  if (Error e = co_await buf::WriteAllBytes(*c, std::as_bytes(std::span(head)))) {
    c->Close();
    co_return failed(e);
  }
  OpenedStream out{wrc, c->RemoteAddr(), c->LocalAddr()};
  if (body) task::Spawn(ex, CopyH1Body(body, c), "xhttp h1 upload");
  auto answer = [report, wanted, c, wrc]() -> asio::awaitable<void> {
    auto a = co_await ReadH1Answer(c);
    if (!a) {
      report(a.error());
      c->Close();
      wrc->Close();
      co_return;
    }
    if (!wanted(a->status)) {
      (void)co_await Drain(*a->body);
      c->Close();
      wrc->Close();
      co_return;
    }
    wrc->Set(a->body);
  };
  task::Spawn(ex, std::move(answer), "xhttp h1 answer");
  co_return out;
}

asio::awaitable<Error> DefaultDialerClient::PostPacket(Context ctx, std::string url,
                                                       buf::MultiBuffer body, int64_t length,
                                                       std::function<void()> on_written) {
  Once written(std::move(on_written));
  auto parsed = ParseUrl(url);
  if (!parsed) {
    body.Release();
    co_return parsed.error();
  }
  auto headers = GetRequestHeader(config_, url);
  if (!headers) {
    body.Release();
    co_return headers.error();
  }
  Context req_ctx = context::WithoutCancel(ctx);

  if (h3_) {
    http2::SetHeader(*headers, "Content-Length", std::to_string(length));
    http3::Headers req = H3Request("POST", *parsed, *headers);
    auto shared = std::make_shared<buf::MultiBuffer>(std::move(body));
    for (int attempt = 0;; ++attempt) {
      auto link = co_await h3_->Get();
      if (!link) {
        shared->Release();
        MarkClosed();
        co_return link.error();
      }
      std::shared_ptr<H3Link> l = *link;
      // The request and its body, on the connection's loop; the answer is waited for after
      // `written` has run.
      auto send = [l, req, shared]() -> asio::awaitable<Result<std::shared_ptr<http3::Exchange>>> {
        if (!l->Alive()) co_return Err(ErrH3ConnectionEnded());
        // Not as early data, which could be replayed (see above).
        if (Error e = co_await l->quic->WaitHandshake()) co_return Err(e);
        if (!l->Alive()) co_return Err(ErrH3ConnectionEnded());
        auto x = l->h3->Request(req, false);
        if (!x) co_return Err(x.error());
        Error e = co_await WriteH3Body(**x, std::move(*shared));
        if (!e) e = (*x)->EndBody();
        if (e) {
          (*x)->Cancel(http3::kRequestCancelled);
          co_return Err(e);
        }
        co_return *x;
      };
      auto sent = co_await OnLoop<Result<std::shared_ptr<http3::Exchange>>>(l->ex, std::move(send));
      if (!sent && errors::Is(sent.error(), ErrH3ConnectionEnded()) && attempt == 0) continue;
      written.Fire();
      if (!sent) {
        shared->Release();
        MarkClosed();
        co_return sent.error();
      }
      std::shared_ptr<http3::Exchange> x = *sent;
      auto answer = [x]() -> asio::awaitable<Result<int>> {
        auto head = co_await x->ResponseHeaders();
        if (!head) {
          x->Cancel(http3::kRequestCancelled);
          co_return Err(head.error());
        }
        (void)co_await DrainH3(*x);
        co_return StatusOf(*head);
      };
      auto status = co_await OnLoop<Result<int>>(l->ex, std::move(answer));
      asio::post(l->ex, [x = std::move(x)]() mutable { x.reset(); });
      if (!status) {
        MarkClosed();
        co_return status.error();
      }
      if (*status != 200) co_return errors::New("bad status code:" + StatusLine(*status));
      co_return Error();
    }
  }

  if (h2_) {
    auto lease = co_await h2_->Acquire();
    if (!lease) {
      body.Release();
      MarkClosed();
      co_return lease.error();
    }
    http2::Request req;
    req.method = "POST";
    req.scheme = parsed->scheme.empty() ? "https" : parsed->scheme;
    req.authority = parsed->host;
    req.path = Target(*parsed);
    if (!http2::FindHeader(*headers, "User-Agent")) {
      http2::SetHeader(*headers, "User-Agent", std::string(kUserAgent));
    }
    http2::SetHeader(*headers, "Content-Length", std::to_string(length));
    for (auto& h : *headers) req.headers.push_back({LowerName(h.name), h.value});
    auto opened = co_await (*lease)->session()->Open(std::move(req), false);
    if (!opened) {
      body.Release();
      MarkClosed();
      co_return opened.error();
    }
    std::shared_ptr<http2::Stream> s = *opened;
    Error sent = co_await s->WriteMultiBuffer(std::move(body));
    if (!sent) sent = co_await s->CloseWrite();
    written.Fire();
    auto head = co_await s->ReadResponse();
    if (!head) {
      s->Close();
      MarkClosed();
      co_return head.error();
    }
    H2Body drain(s, *lease);
    (void)co_await Drain(drain);
    s->Close();
    if (head->status != 200) {
      co_return errors::New("bad status code:" + StatusLine(head->status));
    }
    co_return Error();
  }

  // HTTP/1.1: the whole request once, written again on another connection when a pooled one
  // turns out to be dead.
  std::string head =
      H1Head("POST", *parsed, *headers, fmt::format("Content-Length: {}\r\n", length));
  buf::MultiBuffer request = buf::MergeMulti(FromText(head), std::move(body));
  while (true) {
    std::shared_ptr<buf::Conn> c = h1_->Take();
    const bool fresh = c == nullptr;
    if (fresh) {
      auto conn = co_await dial_(req_ctx);
      if (!conn) {
        request.Release();
        co_return conn.error();
      }
      c = *conn;
    }
    buf::MultiBuffer copy;
    if (fresh) {
      copy = std::move(request);
    } else {
      for (const auto& b : request) copy.PushBack(b.Clone());
    }
    auto w = buf::NewWriter(c);
    if (Error e = co_await w->WriteMultiBuffer(std::move(copy))) {
      c->Close();
      if (fresh) co_return e;
      continue;
    }
    request.Release();
    written.Fire();
    // The answer is read before the connection is used again, within its deadline and while the
    // flow lasts: its end closes the connection.
    c->SetReadDeadline(clock::Now() + kPostAnswerTimeout);
    auto close_conn = [c] { c->Close(); };
    const auto ex = co_await asio::this_coro::executor;
    context::AfterFuncHandle on_end = context::AfterFunc(ctx, ex, std::move(close_conn));
    auto a = co_await ReadH1Answer(c);
    if (!a) {
      on_end.Stop();
      c->Close();
      // The flow's end is no fault of the client, which other flows share.
      if (Error ended = ctx.Err()) co_return ended;
      MarkClosed();
      co_return errors::New(fmt::format("error while reading response: {}", a.error().Message()));
    }
    Error drained = co_await Drain(*a->body);
    on_end.Stop();
    if (a->status != 200) {
      c->Close();
      co_return errors::New(fmt::format("got non-200 error response code: {}", a->status));
    }
    if (!drained) c->SetReadDeadline(clock::TimePoint{});
    if (drained || !a->body->Reusable()) {
      c->Close();
    } else {
      h1_->Put(c);
    }
    co_return Error();
  }
}

// ---- construction ----

namespace {

asio::awaitable<Result<std::shared_ptr<buf::Conn>>> DialOnce(
    Context ctx, net::Destination dst, std::shared_ptr<security::Engine> engine,
    std::shared_ptr<i::DialerListener> socket) {
  auto raw = co_await socket->Dial(ctx, dst);
  if (!raw) co_return Err(raw.error());
  if (!engine) co_return *raw;
  std::vector<security::Option> where;
  where.emplace_back(security::OptionWithDestination{dst});
  auto secured = co_await security::Secure(*engine, std::move(*raw), std::move(where));
  if (!secured) co_return Err(secured.error());
  std::shared_ptr<buf::Conn> conn = std::move(*secured);
  // The handshake runs now, so that a failed one fails the request that needs the connection.
  if (security::SecureConn* s = conn->Secure()) {
    if (Error e = co_await s->Handshake()) {
      conn->Close();
      co_return Err(e);
    }
  }
  co_return conn;
}

}  // namespace

DialFunc MakeDialFunc(net::Destination dst, std::shared_ptr<security::Engine> engine,
                      std::shared_ptr<i::DialerListener> socket) {
  return [dst = std::move(dst), engine = std::move(engine), socket = std::move(socket)](
             Context ctx) { return DialOnce(std::move(ctx), dst, engine, socket); };
}

clock::Duration KeepAlivePeriod(const SplitHttpConfig& config, clock::Duration def) {
  int64_t s = config.has_xmux() ? config.xmux().hkeepaliveperiod() : 0;
  if (s == 0) return def;
  if (s < 0) return clock::Duration::zero();
  return std::chrono::seconds(s);
}

quic::conn::Options H3Options(const SplitHttpConfig& config) {
  quic::conn::Options o;
  o.max_idle_timeout = kIdleConnectionTimeout;
  o.keep_alive = KeepAlivePeriod(config, kDefaultH3KeepAlivePeriod);
  // The server sends on its control and QPACK streams, never requests of its own.
  o.params.initial_max_streams_bidi = 0;
  return o;
}

namespace {

// A connected UDP socket as the datagram socket QUIC runs on (the packet view of the connection
// the socket dialer made): every datagram goes to the socket's peer and every one read is taken as
// the peer's. Datagrams are read straight into QUIC's buffer and written from its own: a pooled
// copy and an address look-up per datagram cost more than the rest of the path.
class ConnectedPacketConn final : public quic::endpoint::PacketConn {
 public:
  ConnectedPacketConn(std::shared_ptr<buf::Conn> conn, quic::endpoint::PeerAddress peer)
      : conn_(std::move(conn)), peer_(std::move(peer)) {}
  ~ConnectedPacketConn() override { Close(); }

  asio::awaitable<Result<size_t>> ReadFrom(quic::wire::MutableBytes out,
                                           quic::endpoint::PeerAddress& from) override {
    auto n = co_await conn_->Read(std::as_writable_bytes(out));
    if (!n) co_return Err(n.error());
    from = peer_;
    co_return *n;
  }
  asio::awaitable<Error> WriteTo(quic::wire::Bytes data,
                                 const quic::endpoint::PeerAddress&) override {
    auto n = co_await conn_->Write(std::as_bytes(data));
    co_return n ? Error() : n.error();
  }
  void Close() override {
    if (!closed_) {
      closed_ = true;
      (void)conn_->Close();
    }
  }
  quic::endpoint::PeerAddress LocalAddress() const override { return {}; }

 private:
  std::shared_ptr<buf::Conn> conn_;
  quic::endpoint::PeerAddress peer_;
  bool closed_ = false;
};

asio::awaitable<Result<H3Connection>> DialH3(Context ctx, net::Destination dst,
                                             std::shared_ptr<const tls13::ClientConfig> tls,
                                             quic::conn::Options options,
                                             std::shared_ptr<i::DialerListener> socket) {
  auto raw = co_await socket->Dial(ctx, dst);
  if (!raw) co_return Err(raw.error());
  std::shared_ptr<buf::Conn> conn = std::move(*raw);
  H3Connection out;
  out.remote = conn->RemoteAddr();
  out.local = conn->LocalAddr();
  // The peer address names the path inside QUIC only; the socket is connected to the server.
  quic::endpoint::PeerAddress peer;
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(out.remote->address.String(), ec);
  if (!ec) peer = quic::endpoint::PeerAddress(ip, out.remote->port.Value());
  auto ex = co_await asio::this_coro::executor;
  // A dial that gave one plain UDP socket hands QUIC the socket itself, on this loop: it then
  // reads and writes in batches, with GSO and large kernel queues, where datagrams one call each
  // through the byte connection cost several times the rest of the path, and a full queue drops
  // what a fast server sends. Any other dial (a chain through another outbound) goes through the
  // connection as it is.
  std::shared_ptr<quic::endpoint::PacketConn> pc;
  if (auto* cs = dynamic_cast<udp::ConnectedSocket*>(conn.get())) {
    if (int fd = cs->ConnectedHandle(); fd >= 0) {
      if (int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0); own >= 0) {
        asio::ip::udp::socket s(ex);
        boost::system::error_code aec;
        s.assign(cs->ConnectedV6() ? asio::ip::udp::v6() : asio::ip::udp::v4(), own, aec);
        auto remote = aec ? asio::ip::udp::endpoint() : s.remote_endpoint(aec);
        if (!aec) {
          peer = remote;
          (void)conn->Close();  // the socket lives on in `own` alone
          pc = quic::endpoint::ConnectedUdp(std::move(s));
        } else if (!s.is_open()) {
          ::close(own);
        }
      }
    }
  }
  if (!pc) pc = std::make_shared<ConnectedPacketConn>(conn, peer);
  auto c = co_await quic::endpoint::Client::Dial(ex, pc, peer, std::move(tls), std::move(options));
  if (!c) co_return Err(c.error());
  out.quic = std::move(*c);
  co_return out;
}

}  // namespace

H3DialFunc MakeH3DialFunc(net::Destination dst, std::shared_ptr<const tls13::ClientConfig> tls,
                          quic::conn::Options options, std::shared_ptr<i::DialerListener> socket) {
  return [dst = std::move(dst), tls = std::move(tls), options = std::move(options),
          socket = std::move(socket)](Context ctx) {
    return DialH3(std::move(ctx), dst, tls, options, socket);
  };
}

Result<SecurityConfig> GetSecurityConfig(const std::shared_ptr<security::Engine>& engine,
                                         const net::Destination& dst) {
  SecurityConfig out;
  if (!engine) return out;
  if (const auto* r = dynamic_cast<const reality::Engine*>(engine.get())) {
    out.reality = &r->Config;
    return out;
  }
  std::vector<security::Option> opts;
  opts.emplace_back(security::OptionWithDestination{dst});
  auto c = engine->GetTLSConfig(std::move(opts));
  if (!c) return Err(c.error());
  out.tls = std::move(*c);
  return out;
}

Result<std::shared_ptr<DefaultDialerClient>> CreateHTTPClient(
    const net::Destination& dst, const SplitHttpConfig& config,
    std::shared_ptr<security::Engine> engine, std::shared_ptr<i::DialerListener> socket) {
  auto sec = GetSecurityConfig(engine, dst);
  if (!sec) return Err(sec.error());
  std::string version = DecideHTTPVersion(sec->tls.get(), sec->reality);
  if (version == "3") {
    auto tls = tls13::FromTLSConfig(*sec->tls);
    tls->quic = true;
    tls->alpn = {"h3"};
    // With session resumption on, a new connection's first GET goes as 0-RTT.
    tls->early_data = true;
    net::Destination udp = dst;
    udp.network = net::Network::UDP;
    return std::make_shared<DefaultDialerClient>(
        config,
        MakeH3DialFunc(std::move(udp), std::move(tls), H3Options(config), std::move(socket)));
  }
  clock::Duration keep = KeepAlivePeriod(config, kDefaultH2KeepAlivePeriod);
  return std::make_shared<DefaultDialerClient>(
      config, std::move(version), MakeDialFunc(dst, std::move(engine), std::move(socket)), keep);
}

}  // namespace quarl::splithttp
