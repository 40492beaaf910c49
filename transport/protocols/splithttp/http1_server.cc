#include "transport/protocols/splithttp/http1_server.h"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/status.hpp>

#include <cstring>
#include <mutex>

#include "common/buf/writer.h"
#include "common/done/done.h"
#include "common/log/log.h"
#include "common/pipe/pipe.h"
#include "common/sync/wait_queue.h"
#include "transport/http1/head.h"
#include "transport/protocols/splithttp/request_reader.h"

namespace quarl::splithttp {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

namespace {

// One read of the connection at most.
constexpr size_t kReadSize = 16 * 1024;
// What the pipes between the connection and the handler hold before the sending side waits.
constexpr int32_t kPipeLimit = 128 * 1024;

std::span<const std::byte> Bytes(std::string_view s) { return std::as_bytes(std::span(s)); }

buf::MultiBuffer TextBuffer(std::string_view s) { return buf::MergeBytes({}, Bytes(s)); }

// A header value on one line: line breaks become spaces, so that no value can add a header.
std::string OneLine(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

std::string_view Reason(int status) {
  auto r = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  return {r.data(), r.size()};
}

// Puts the chunk's size line in front of `mb` and its line end behind it.
void Frame(buf::MultiBuffer& mb) {
  std::string size = fmt::format("{:x}\r\n", mb.Len());
  auto front = mb.Front().RetreatStart(static_cast<int32_t>(size.size()));
  std::memcpy(front.data(), size.data(), size.size());
  buf::Buffer& back = mb.Back();
  if (back.Available() >= 2) {
    std::memcpy(back.Extend(2).data(), "\r\n", 2);
  } else {
    mb = buf::MergeBytes(std::move(mb), Bytes("\r\n"));
  }
}

class H1Exchange final : public Exchange {
 public:
  H1Exchange(RequestInfo info, bool chunked, bool keep_alive)
      : info_(std::move(info)), chunked_(chunked), close_after_(!keep_alive) {}

  const RequestInfo& Info() const override { return info_; }
  asio::awaitable<Result<buf::MultiBuffer>> ReadBody() override {
    co_return co_await body.ReadMultiBuffer();
  }
  asio::awaitable<Error> Respond(int status, const http2::Headers& headers, bool end) override;
  asio::awaitable<Error> WriteBody(buf::MultiBuffer mb) override;
  void OnGone(std::function<void()> fn) override;

  // The serving side's.
  void Gone();
  // After the handler: a 200 without a body when it sent nothing, the end of a chunked body, the
  // end of what goes out.
  asio::awaitable<void> Finish();
  bool CloseAfter() {
    std::lock_guard lock(waits_.Mutex());
    return close_after_;
  }

  pipe::Pipe body{kPipeLimit, false};  // the request body, to the handler
  pipe::Pipe out{kPipeLimit, false};   // the response, to the connection
  done::Instance handler_done;
  done::Instance out_done;
  bool body_complete = false;  // the serving task's

 private:
  const RequestInfo info_;
  const bool chunked_;
  sync::WaitQueue waits_;  // its lock guards the fields below
  bool close_after_;
  bool responded_ = false;
  bool streaming_ = false;
  bool ended_ = false;
  int writing_ = 0;  // body writes under way
  bool gone_ = false;
  std::function<void()> on_gone_;
};

asio::awaitable<Error> H1Exchange::Respond(int status, const http2::Headers& headers, bool end) {
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", status, Reason(status));
  for (const auto& h : headers) {
    head += http1::CanonicalKey(h.name) + ": " + OneLine(h.value) + "\r\n";
  }
  {
    std::lock_guard lock(waits_.Mutex());
    if (responded_) co_return errors::New("http: superfluous response");
    responded_ = true;
    streaming_ = !end;
    // Without chunks only the end of the connection can end a streamed body.
    if (!end && !chunked_) close_after_ = true;
    if (end) {
      head += "Content-Length: 0\r\n";
    } else if (chunked_) {
      head += "Transfer-Encoding: chunked\r\n";
    }
    if (close_after_) head += "Connection: close\r\n";
  }
  head += "\r\n";
  buf::MultiBuffer mb = TextBuffer(head);
  co_return co_await out.WriteMultiBuffer(std::move(mb));
}

asio::awaitable<Error> H1Exchange::WriteBody(buf::MultiBuffer mb) {
  if (mb.IsEmpty()) {
    mb.Release();
    co_return Error();
  }
  {
    std::lock_guard lock(waits_.Mutex());
    if (!streaming_ || ended_) {
      mb.Release();
      co_return pipe::ErrClosedPipe();
    }
    ++writing_;
  }
  if (chunked_) Frame(mb);
  Error e = co_await out.WriteMultiBuffer(std::move(mb));
  std::lock_guard lock(waits_.Mutex());
  if (--writing_ == 0) waits_.WakeAll();
  co_return e;
}

void H1Exchange::OnGone(std::function<void()> fn) {
  {
    std::lock_guard lock(waits_.Mutex());
    if (!gone_) {
      on_gone_ = std::move(fn);
      return;
    }
  }
  if (fn) fn();
}

void H1Exchange::Gone() {
  std::function<void()> fn;
  {
    std::lock_guard lock(waits_.Mutex());
    if (gone_) return;
    gone_ = true;
    fn = std::move(on_gone_);
  }
  if (fn) fn();
}

asio::awaitable<void> H1Exchange::Finish() {
  bool need_head = false;
  std::function<void()> dropped;
  {
    std::lock_guard lock(waits_.Mutex());
    ended_ = true;
    need_head = !responded_;
    // Whatever the callback holds goes with the request.
    dropped = std::move(on_gone_);
  }
  if (need_head) {
    const http2::Headers none;
    (void)co_await Respond(200, none, true);
  }
  // A write that got in before the end goes out before the last chunk.
  auto idle = [this] { return writing_ == 0; };
  (void)co_await waits_.AsyncWait(idle, asio::as_tuple(asio::use_awaitable));
  bool last_chunk = false;
  {
    std::lock_guard lock(waits_.Mutex());
    last_chunk = streaming_ && chunked_;
  }
  if (last_chunk) {
    buf::MultiBuffer mb = TextBuffer("0\r\n\r\n");
    (void)co_await out.WriteMultiBuffer(std::move(mb));
  }
  out.Close();
}

// What goes out, in order, until the response has ended or the connection failed.
asio::awaitable<void> PumpOut(std::shared_ptr<H1Exchange> x, std::shared_ptr<buf::Writer> w,
                              std::shared_ptr<buf::Conn> conn) {
  for (;;) {
    auto mb = co_await x->out.ReadMultiBuffer();
    if (!mb) break;
    if (Error e = co_await w->WriteMultiBuffer(std::move(*mb))) {
      x->out.Interrupt(e);
      x->Gone();
      conn->Close();
      break;
    }
  }
  x->out_done.Close();
}

asio::awaitable<void> RunHandler(ExchangeHandler handler, std::shared_ptr<H1Exchange> x,
                                 std::shared_ptr<buf::Conn> conn) {
  co_await handler(x);
  co_await x->Finish();
  x->handler_done.Close();
  // A response that ends the connection ends it once it is out: the serving task may be waiting
  // for a next request that will not come.
  if (x->CloseAfter()) {
    (void)co_await x->out_done.Wait();
    conn->Close();
  }
  // What the handler did not read of the body is dropped; its rest must come soon for the
  // connection to be kept.
  x->body.Interrupt();
  if (!x->body_complete) conn->SetReadDeadline(clock::Now() + kHeaderTimeout);
}

bool StartsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && http1::EqualFold(s.substr(0, prefix.size()), prefix);
}

RequestInfo InfoOf(const Http1Head& h, net::Destination peer) {
  RequestInfo info;
  info.method = h.method;
  info.target = h.target;
  if (auto it = h.fields.find(bhttp::field::host); it != h.fields.end()) {
    info.host = std::string(it->value());
  }
  // An absolute target names the host itself.
  for (std::string_view scheme : {"http://", "https://"}) {
    if (!StartsWithFold(h.target, scheme)) continue;
    std::string_view rest = std::string_view(h.target).substr(scheme.size());
    size_t end = rest.find_first_of("/?");
    info.host = std::string(rest.substr(0, end));
    info.target = end == std::string_view::npos ? "/" : std::string(rest.substr(end));
    if (info.target.starts_with('?')) info.target.insert(0, "/");
  }
  if (auto it = h.fields.find(bhttp::field::referer); it != h.fields.end()) {
    info.referer = std::string(it->value());
  }
  if (auto it = h.fields.find("X-Forwarded-For"); it != h.fields.end()) {
    info.forwarded_for = std::string(it->value());
  }
  info.peer = std::move(peer);
  return info;
}

asio::awaitable<void> Refuse(buf::Conn& conn, int status) {
  std::string answer = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", status, Reason(status));
  (void)co_await buf::WriteAllBytes(conn, Bytes(answer));
}

void Append(std::vector<std::byte>& in, std::span<const std::byte> got) {
  in.insert(in.end(), got.begin(), got.end());
}

}  // namespace

asio::awaitable<Error> ServeHttp1(std::shared_ptr<buf::Conn> conn, ExchangeHandler handler,
                                  std::vector<std::byte> first, clock::TimePoint head_deadline) {
  auto ex = co_await asio::this_coro::executor;
  auto writer = buf::NewWriter(conn);
  std::vector<std::byte> in = std::move(first);
  std::vector<std::byte> chunk(kReadSize);
  for (bool first_request = true;; first_request = false) {
    if (!first_request) {
      // An idle connection waits as long as its client likes; its next head must then be quick.
      if (in.empty()) {
        auto r = co_await conn->Read(chunk);
        if (!r) {
          conn->Close();
          co_return errors::Is(r.error(), errors::Eof()) ? Error() : r.error();
        }
        Append(in, std::span(chunk).first(*r));
      }
      head_deadline = clock::Now() + kHeaderTimeout;
    }
    RequestReader reader;
    conn->SetReadDeadline(head_deadline);
    for (;;) {
      auto used = reader.Put(in);
      if (!used) {
        co_await Refuse(*conn, reader.Status());
        conn->Close();
        co_return used.error();
      }
      in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(*used));
      if (reader.HeadDone()) break;
      auto r = co_await conn->Read(chunk);
      if (!r) {
        conn->Close();
        // A connection that ends between requests ends in order.
        bool idle = errors::Is(r.error(), errors::Eof()) && in.empty();
        co_return idle ? Error() : r.error();
      }
      Append(in, std::span(chunk).first(*r));
    }
    conn->SetReadDeadline(clock::TimePoint{});

    const Http1Head& head = reader.Head();
    if (head.version == 11 && head.fields.find(bhttp::field::host) == head.fields.end()) {
      co_await Refuse(*conn, 400);
      conn->Close();
      co_return errors::New("http: missing required Host header");
    }
    auto x = std::make_shared<H1Exchange>(InfoOf(head, conn->RemoteAddr()), head.version == 11,
                                          head.keep_alive);
    if (head.expect_continue && head.has_body) {
      if (Error e = co_await buf::WriteAllBytes(*conn, Bytes("HTTP/1.1 100 Continue\r\n\r\n"))) {
        conn->Close();
        co_return e;
      }
    }
    asio::co_spawn(ex, PumpOut(x, writer, conn), asio::detached);
    asio::co_spawn(ex, RunHandler(handler, x, conn), asio::detached);

    // The body, to the handler while it wants it, dropped (up to a limit) once it has ended.
    bool broken = false;
    size_t dropped = 0;
    for (;;) {
      if (!in.empty()) {
        auto used = reader.Put(in);
        if (!used) {
          x->body.Interrupt(used.error());
          broken = true;
          break;
        }
        in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(*used));
      }
      buf::MultiBuffer mb = reader.TakeBody();
      if (!mb.IsEmpty()) {
        const auto n = static_cast<size_t>(mb.Len());
        // The pipe refuses once the handler has ended (its reads have stopped).
        Error e = pipe::ErrClosedPipe();
        if (!x->handler_done.Done()) {
          e = co_await x->body.WriteMultiBuffer(std::move(mb));
        } else {
          mb.Release();
        }
        if (e) dropped += n;
        if (dropped > kMaxDrainBytes) {
          broken = true;
          break;
        }
      }
      if (reader.Done()) break;
      auto r = co_await conn->Read(chunk);
      if (!r) {
        x->body.Interrupt(r.error());
        x->Gone();
        broken = true;
        break;
      }
      Append(in, std::span(chunk).first(*r));
    }
    x->body_complete = !broken;
    if (!broken) x->body.Close();
    conn->SetReadDeadline(clock::TimePoint{});

    // While the handler runs the connection is read on: its end is the client's going away, and
    // what comes is the next request.
    bool alive = !broken;
    if (alive && !x->handler_done.Done()) {
      auto r = co_await conn->Read(chunk);
      if (r) {
        Append(in, std::span(chunk).first(*r));
      } else {
        alive = false;
        x->Gone();
      }
    }
    (void)co_await x->handler_done.Wait();
    (void)co_await x->out_done.Wait();
    if (!alive || x->CloseAfter()) {
      conn->Close();
      co_return Error();
    }
  }
}

}  // namespace quarl::splithttp
