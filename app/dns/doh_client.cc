/*
 * Sends POST requests over pooled HTTP/2 and HTTP/1.1 connections. Post takes a usable connection
 * from the pool, waits for a dial already under way to the same server, or dials through DialConn;
 * then ExchangeH2 or ExchangeH1 carries the request. The pool's state is touched only under its
 * mutex, which is released before connections are closed or anything is awaited. Connections live
 * under the client's own context, so they outlast the request that opened them, while each request
 * runs under its own timeout.
 */
#include "app/dns/doh_client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "common/buf/asio_stream.h"
#include "common/buf/multi_buffer.h"
#include "common/context/wait.h"
#include "common/done/done.h"
#include "common/http2/http2.h"
#include "transport/security/tls/config.h"
#include "transport/security/tls/conn.h"

namespace quarl::dns {
namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;

namespace {

constexpr std::string_view kDnsMessageType = "application/dns-message";

const Error& ErrBodyTooLarge() {
  static const Error e =
      errors::New(fmt::format("doh response body exceeds {} bytes", kMaxDohBody));
  return e;
}

// The reason a step failed: the end of the request's context when that is why, else `err`.
Error Cause(const Context& ctx, Error err) {
  // When the context ends, its callback resets the stream or closes the connection, and the step
  // then fails with some secondary error. Looking at the context first reports the timeout or
  // cancellation instead.
  if (ctx.Done()) return ctx.Err();
  return err;
}

}  // namespace

// One HTTP/2 connection; parallel requests share it.
struct H2Conn {
  std::string key;
  std::shared_ptr<http2::Session> session;
  // Refreshed when a request takes the connection and again when its exchange is over. It counts
  // as the start of idleness only while the session has no active stream.
  clock::TimePoint last_used;
  context::CancelFunc end;
};

// One HTTP/1.1 connection; it carries one request at a time and is pooled between them.
struct H1Conn {
  std::string key;
  std::shared_ptr<buf::Conn> conn;
  // Shared with the AsioStream that ExchangeH1 lays over the connection; `failure` there reads it
  // to prefer the connection's own error over the generic code.
  std::shared_ptr<Error> last = std::make_shared<Error>();
  // Bytes read past the previous response.
  boost::beast::flat_buffer buffer;
  clock::TimePoint idle_since;
  context::CancelFunc end;

  // Destroying the object is what closes the connection, so dropping the unique_ptr is enough.
  // `end` is called without a check and must have been set, as DialConn does.
  ~H1Conn() {
    if (conn) conn->Close();
    end();
  }
};

// A dial in progress: requests for the same server wait for it rather than dial their own, so a
// burst of queries at the start opens one HTTP/2 connection.
struct PendingDial {
  done::Instance done;
};

// An HTTP/2 connection stays in `h2` while requests use it. An HTTP/1.1 connection leaves
// `idle_h1` when it is taken and is then merely counted in `busy_h1`, so exactly one request owns
// it.
struct DohHttpClient::Pool {
  mutable std::mutex mu;
  bool closed = false;
  std::vector<std::shared_ptr<H2Conn>> h2;
  std::deque<std::unique_ptr<H1Conn>> idle_h1;  // the longest idle first
  size_t busy_h1 = 0;
  std::map<std::string, std::shared_ptr<PendingDial>> dialing;

  // Takes out what is closed or idle too long, and the longest idle connections beyond `max`.
  // What to close is returned, to be closed outside the lock.
  struct Gone {
    std::vector<std::shared_ptr<http2::Session>> sessions;
    std::vector<std::unique_ptr<H1Conn>> conns;
    void Close() {
      for (auto& s : sessions) s->Close();
      conns.clear();
    }
  };
  // The caller holds `mu` and calls Close on the result after releasing it. Sessions that are
  // already closed are just dropped from the list, as there is nothing left to close.
  Gone PruneLocked(clock::TimePoint now, const DohClientLimits& limits) {
    Gone gone;
    std::erase_if(h2, [&](const std::shared_ptr<H2Conn>& c) {
      if (c->session->Closed()) return true;
      if (c->session->ActiveStreams() == 0 && now - c->last_used >= limits.idle_timeout) {
        gone.sessions.push_back(c->session);
        return true;
      }
      return false;
    });
    // Connections are appended with a fresh `idle_since`, so the front is the oldest and the loop
    // can stop at the first one that is young enough.
    while (!idle_h1.empty() && now - idle_h1.front()->idle_since >= limits.idle_timeout) {
      gone.conns.push_back(std::move(idle_h1.front()));
      idle_h1.pop_front();
    }
    // Removes one connection per round until the idle ones fit the limit. With a limit of 2, an
    // HTTP/2 connection last used at second 5 and HTTP/1.1 ones idle since seconds 3 and 8, the
    // one from second 3 goes and the next round stops. HTTP/2 connections with active streams are
    // neither counted nor removed.
    for (;;) {
      size_t idle_h2 = 0;
      std::shared_ptr<H2Conn> oldest;
      for (const auto& c : h2) {
        if (c->session->ActiveStreams() != 0) continue;
        ++idle_h2;
        if (!oldest || c->last_used < oldest->last_used) oldest = c;
      }
      if (idle_h2 + idle_h1.size() <= limits.max_idle_conns) break;
      const bool h1_older =
          !idle_h1.empty() && (!oldest || idle_h1.front()->idle_since <= oldest->last_used);
      if (h1_older) {
        gone.conns.push_back(std::move(idle_h1.front()));
        idle_h1.pop_front();
      } else {
        // `oldest` is set here: the idle total is above the limit, so if no HTTP/1.1 connection is
        // idle an HTTP/2 one must be, and otherwise `h1_older` is false only when there is an
        // `oldest` to compare with.
        gone.sessions.push_back(oldest->session);
        std::erase(h2, oldest);
      }
    }
    return gone;
  }
};

namespace {

// What a request runs on.
using Lease = std::variant<std::shared_ptr<H2Conn>, std::unique_ptr<H1Conn>>;

buf::MultiBuffer CopyToBuffers(std::span<const std::byte> body) {
  buf::MultiBuffer mb;
  while (!body.empty()) {
    buf::Buffer b = buf::Buffer::New();
    // Write takes as much as fits and returns that amount, so a body larger than one buffer is
    // spread over several.
    const size_t n = b.Write(body);
    body = body.subspan(n);
    mb.PushBack(std::move(b));
  }
  return mb;
}

// A request on an HTTP/2 connection. `answered` tells whether any of the response arrived (a
// request that failed before it may be tried again on a new connection).
asio::awaitable<Result<DohHttpResponse>> ExchangeH2(Context ctx, std::shared_ptr<H2Conn> c,
                                                    const util::Url& url,
                                                    std::span<const std::byte> body,
                                                    bool& answered) {
  http2::Request req;
  req.method = "POST";
  req.scheme = url.scheme;
  req.authority = url.HostHeader();
  req.path = url.target;
  req.headers = {{"accept", std::string(kDnsMessageType)},
                 {"content-type", std::string(kDnsMessageType)},
                 {"content-length", std::to_string(body.size())}};
  auto opened = co_await c->session->Open(std::move(req));
  if (!opened) co_return Err(Cause(ctx, opened.error()));
  std::shared_ptr<http2::Stream> st = std::move(*opened);
  auto ex = co_await asio::this_coro::executor;
  // The end of the request resets this one stream and leaves the session to the other requests
  // that share it.
  auto stop = context::AfterFunc(ctx, ex, [st] { st->Reset(http2::kCancel); });
  struct Release {
    context::AfterFuncHandle& stop;
    std::shared_ptr<http2::Stream>& st;
    // Runs on every way out: the callback is disarmed first, then the stream is closed, so a
    // failed exchange does not leave a stream counted as active.
    ~Release() {
      stop.Stop();
      st->Close();
    }
  } release{stop, st};

  buf::MultiBuffer mb = CopyToBuffers(body);
  if (Error err = co_await st->WriteMultiBuffer(std::move(mb))) co_return Err(Cause(ctx, err));
  if (Error err = co_await st->CloseWrite()) co_return Err(Cause(ctx, err));
  auto head = co_await st->ReadResponse();
  if (!head) co_return Err(Cause(ctx, head.error()));
  // Set as soon as the response head is in. From here on a failure is final for Post, even if the
  // body breaks off.
  answered = true;
  DohHttpResponse out;
  out.status = head->status;
  for (;;) {
    auto got = co_await st->ReadMultiBuffer();
    if (!got) {
      // End of file is the normal end of the body; other errors mean it is incomplete, and the
      // part already read is discarded.
      if (errors::Is(got.error(), errors::Eof())) break;
      co_return Err(Cause(ctx, got.error()));
    }
    for (const auto& b : *got) {
      auto bytes = b.Bytes();
      // Checked before the bytes are appended, so the body held never grows past the limit; one of
      // exactly kMaxDohBody bytes is still accepted.
      if (out.body.size() + bytes.size() > kMaxDohBody) {
        st->Reset(http2::kCancel);
        co_return Err(ErrBodyTooLarge());
      }
      const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
      out.body.insert(out.body.end(), p, p + bytes.size());
    }
  }
  co_return out;
}

// A request on an HTTP/1.1 connection; `keep` tells whether the connection may carry another.
asio::awaitable<Result<DohHttpResponse>> ExchangeH1(Context ctx, H1Conn& c, const util::Url& url,
                                                    std::span<const std::byte> body, bool& answered,
                                                    bool& keep) {
  // Cleared first, so that each early return below leaves the connection marked as not reusable.
  keep = false;
  auto ex = co_await asio::this_coro::executor;
  // HTTP/1.1 has no way to cancel a single request, so the end of the context closes the whole
  // connection.
  auto stop = context::AfterFunc(ctx, ex, [conn = c.conn] { conn->Close(); });
  struct Release {
    context::AfterFuncHandle& stop;
    ~Release() { stop.Stop(); }
  } release{stop};
  buf::AsioStream stream(ex, c.conn, c.last);

  http::request<http::span_body<const char>> req;
  req.method(http::verb::post);
  req.target(url.target);
  req.version(11);
  req.set(http::field::host, url.HostHeader());
  req.set(http::field::accept, kDnsMessageType);
  req.set(http::field::content_type, kDnsMessageType);
  // A view of the caller's bytes, which must stay valid until the write is over.
  req.body() = std::span<const char>(reinterpret_cast<const char*>(body.data()), body.size());
  req.prepare_payload();
  auto [wec, wn] = co_await http::async_write(stream, req, asio::as_tuple(asio::use_awaitable));
  (void)wn;
  // Picks the most telling reason: the request's own end, then the body limit, then the
  // connection's error, and last the parser's code. The ways in which a response can break off are
  // all reported as "unexpected EOF".
  auto failure = [&](error_code ec) -> Error {
    if (ctx.Done()) return ctx.Err();
    if (ec == http::error::body_limit) return ErrBodyTooLarge();
    if (*c.last) return *c.last;
    if (ec == asio::error::eof || ec == http::error::partial_message ||
        ec == http::error::end_of_stream) {
      return errors::New("unexpected EOF");
    }
    return errors::New(ec.message());
  };
  if (wec) co_return Err(failure(wec));

  http::response_parser<http::vector_body<uint8_t>> parser;
  parser.body_limit(kMaxDohBody);
  // The header is read apart from the body so that `answered` is set once the header has arrived,
  // also when the body fails later. `c.buffer` belongs to the connection because a read may take
  // in bytes beyond this response.
  auto [hec, hn] = co_await http::async_read_header(stream, c.buffer, parser,
                                                    asio::as_tuple(asio::use_awaitable));
  (void)hn;
  if (hec) co_return Err(failure(hec));
  answered = true;
  auto [rec, rn] =
      co_await http::async_read(stream, c.buffer, parser, asio::as_tuple(asio::use_awaitable));
  (void)rn;
  if (rec) co_return Err(failure(rec));
  DohHttpResponse out;
  out.status = static_cast<int>(parser.get().result_int());
  out.body = std::move(parser.get().body());
  // A context that has ended may already have closed the connection through the callback above, so
  // it must not go back to the pool even if the response was complete.
  keep = parser.get().keep_alive() && !ctx.Done();
  co_return out;
}

}  // namespace

std::shared_ptr<DohHttpClient> DohHttpClient::New(DialFunc dial,
                                                  std::shared_ptr<const tls::Config> tls,
                                                  DohClientLimits limits) {
  return std::shared_ptr<DohHttpClient>(new DohHttpClient(std::move(dial), std::move(tls), limits));
}

DohHttpClient::DohHttpClient(DialFunc dial, std::shared_ptr<const tls::Config> tls,
                             DohClientLimits limits)
    : dial_(std::move(dial)),
      tls_(std::move(tls)),
      limits_(limits),
      pool_(std::make_shared<Pool>()) {
  // The parent context of every connection this client dials; Close ends it.
  std::tie(life_, end_life_) = context::WithCancel(context::Background());
}

DohHttpClient::~DohHttpClient() { Close(); }

void DohHttpClient::CloseIdle() {
  Pool::Gone gone;
  {
    std::lock_guard l(pool_->mu);
    gone = pool_->PruneLocked(clock::Now(), limits_);
  }
  gone.Close();
}

void DohHttpClient::Close() {
  Pool::Gone gone;
  {
    std::lock_guard l(pool_->mu);
    // Set under the same lock that Post takes, so later requests are refused and connections still
    // in use are not returned to the pool. The destructor calls Close again, which then finds both
    // lists empty.
    pool_->closed = true;
    for (auto& c : pool_->h2) gone.sessions.push_back(c->session);
    pool_->h2.clear();
    for (auto& c : pool_->idle_h1) gone.conns.push_back(std::move(c));
    pool_->idle_h1.clear();
  }
  gone.Close();
  end_life_(errors::New("doh client closed"));
}

size_t DohHttpClient::Connections() const {
  std::lock_guard l(pool_->mu);
  // Counts HTTP/1.1 connections in use as well as idle ones; closed sessions not yet pruned are
  // left out.
  size_t n = pool_->busy_h1 + pool_->idle_h1.size();
  for (const auto& c : pool_->h2) n += c->session->Closed() ? 0 : 1;
  return n;
}

size_t DohHttpClient::IdleConnections() const {
  std::lock_guard l(pool_->mu);
  size_t n = pool_->idle_h1.size();
  for (const auto& c : pool_->h2) {
    n += !c->session->Closed() && c->session->ActiveStreams() == 0 ? 1 : 0;
  }
  return n;
}

namespace {

// Dials one connection and settles its protocol: HTTP/2 when the server took "h2" by ALPN, else
// HTTP/1.1. The request's context bounds the dial and the handshake only.
asio::awaitable<Result<Lease>> DialConn(Context ctx, Context life,
                                        const DohHttpClient::DialFunc& dial,
                                        const std::shared_ptr<const tls::Config>& tls_base,
                                        const DohClientLimits& limits, const util::Url& url,
                                        const std::string& key) {
  // Derived from the client's life and not from the request, because the connection may serve
  // other requests after this one has ended.
  auto [conn_ctx, end] = context::WithCancel(life);
  auto raw = co_await dial(conn_ctx, url.Address());
  if (!raw) {
    end();
    co_return Err(Cause(ctx, raw.error()));
  }
  std::shared_ptr<buf::Conn> conn = std::move(*raw);
  auto ex = co_await asio::this_coro::executor;
  auto stop = context::AfterFunc(ctx, ex, [conn] { conn->Close(); });
  // Common way out after a successful dial: disarms the callback, closes the connection and ends
  // its context. `conn` is captured by reference, so once TLS is set up it is the TLS connection
  // that gets closed.
  auto fail = [&](Error err) -> Result<Lease> {
    stop.Stop();
    conn->Close();
    end();
    return Err(Cause(ctx, std::move(err)));
  };
  std::string proto = "http/1.1";
  if (url.scheme == "https") {
    std::shared_ptr<const tls::Config> base = tls_base;
    if (!base) {
      // The platform's roots, loaded once for every client.
      static const Result<std::shared_ptr<tls::Config>> system = tls::GetTLSConfig(nullptr);
      if (!system) co_return fail(system.error());
      base = *system;
    }
    // A copy, because the base configuration is shared between dials and the fields below are set
    // for this one.
    auto cfg = std::make_shared<tls::Config>(*base);
    cfg->next_protos = {"h2", "http/1.1"};
    // A name given in the configuration wins over the URL's host.
    if (cfg->server_name.empty()) cfg->server_name = url.host;
    auto secured = tls::Conn::Client(conn, std::move(cfg));
    conn = secured;
    const auto deadline = clock::Now() + limits.tls_handshake_timeout;
    secured->SetReadDeadline(deadline);
    secured->SetWriteDeadline(deadline);
    Error err = co_await secured->Handshake();
    if (err) {
      if (errors::Is(err, buf::ErrTimeout())) err = errors::New("net/http: TLS handshake timeout");
      co_return fail(std::move(err));
    }
    // The deadlines were meant for the handshake; left in place they would cut off later exchanges
    // on this connection.
    secured->SetReadDeadline(clock::TimePoint{});
    secured->SetWriteDeadline(clock::TimePoint{});
    proto = secured->NegotiatedProtocol();
  }
  // From here the request's end must no longer close a connection that others may use. If Stop
  // reports false the callback can no longer be held back, so the connection is given up.
  if (!stop.Stop()) co_return fail(ctx.Err());
  if (proto == "h2") {
    auto session = http2::Session::Client(conn, ex);
    if (!session) co_return fail(session.error());
    auto c = std::make_shared<H2Conn>();
    c->key = key;
    c->session = std::move(*session);
    c->last_used = clock::Now();
    c->end = end;
    // Ends the connection's context when the session closes, whoever closes it.
    c->session->SetOnClose([end] { end(); });
    co_return Lease(std::move(c));
  }
  auto c = std::make_unique<H1Conn>();
  c->key = key;
  c->conn = std::move(conn);
  c->end = end;
  co_return Lease(std::move(c));
}

}  // namespace

asio::awaitable<Result<DohHttpResponse>> DohHttpClient::Post(Context ctx, const util::Url& url,
                                                             std::span<const std::byte> body) {
  using namespace asio::experimental::awaitable_operators;
  const std::string what = fmt::format("Post \"{}\"", url.text);
  if (url.scheme != "https" && url.scheme != "http") {
    co_return Err(
        errors::New(fmt::format("{}: unsupported protocol scheme \"{}\"", what, url.scheme)));
  }
  if (url.host.empty())
    co_return Err(errors::New(fmt::format("{}: http: no Host in request URL", what)));
  // One timeout covers the whole call: waiting for another's dial, dialling, and the repeated
  // attempts.
  auto [rctx, cancel] = context::WithTimeout(ctx, limits_.exchange_timeout);
  struct Cancel {
    context::CancelFunc& f;
    ~Cancel() { f(); }
  } cancel_at_end{cancel};
  // The scheme is part of the key, so a plain connection is not taken for an https URL with the
  // same host and port.
  const std::string key = url.scheme + "://" + url.Address();
  auto pool = pool_;

  // A request that failed on a reused connection before any answer came is tried once more on a
  // new one: the server may have closed the connection while it sat in the pool.
  bool waited = false;
  // For example, attempt 0 waits for another request's dial, attempt 1 takes the pooled connection
  // and fails unanswered, and attempt 2 finds none and dials. A failure on that fresh connection
  // ends the loop.
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::optional<Lease> lease;
    bool reused = false;
    std::shared_ptr<PendingDial> wait_for;
    std::shared_ptr<PendingDial> mine;
    Pool::Gone gone;
    {
      std::lock_guard l(pool->mu);
      if (pool->closed) co_return Err(errors::New(fmt::format("{}: doh client closed", what)));
      const auto now = clock::Now();
      // Pruning before the search keeps a connection that has been idle too long from being
      // picked.
      gone = pool->PruneLocked(now, limits_);
      for (auto& c : pool->h2) {
        if (c->key == key && c->session->CanTakeNewStream()) {
          c->last_used = now;
          lease = Lease(c);
          break;
        }
      }
      if (!lease) {
        // Searches from the back, so the most recently used connection is taken and the older ones
        // are left to time out.
        for (auto it = pool->idle_h1.rbegin(); it != pool->idle_h1.rend(); ++it) {
          if ((*it)->key != key) continue;
          lease = Lease(std::move(*it));
          // The base of a reverse iterator points one past its element, so the next one's base is
          // the element itself.
          pool->idle_h1.erase(std::next(it).base());
          ++pool->busy_h1;
          break;
        }
      }
      reused = lease.has_value();
      // A request waits once at most. After that it dials for itself without registering, so a
      // failed dial or an HTTP/1.1 result does not make the waiters queue up behind one another.
      if (!lease && !waited) {
        auto it = pool->dialing.find(key);
        if (it != pool->dialing.end()) {
          wait_for = it->second;
        } else {
          mine = std::make_shared<PendingDial>();
          pool->dialing[key] = mine;
        }
      }
    }
    gone.Close();
    if (wait_for) {
      waited = true;
      auto dialed = wait_for->done.Wait();
      auto ended = rctx.Wait();
      // Resumes on whichever comes first, the end of the dial or of this request; the check below
      // tells them apart.
      co_await (std::move(dialed) || std::move(ended));
      if (rctx.Done()) co_return Err(errors::Wrap("{}: {}", what, rctx.Err()));
      continue;
    }
    if (!lease) {
      auto dialed = co_await DialConn(rctx, life_, dial_, tls_, limits_, url, key);
      {
        std::lock_guard l(pool->mu);
        if (mine && pool->dialing[key] == mine) pool->dialing.erase(key);
        if (dialed) {
          if (auto* h2 = std::get_if<std::shared_ptr<H2Conn>>(&*dialed)) {
            // If the client was closed during the dial, the connection is not pooled, though this
            // request still goes on to try it.
            if (!pool->closed) pool->h2.push_back(*h2);
          } else {
            // Matches the decrement after ExchangeH1; a connection taken from the pool was counted
            // at that point instead.
            ++pool->busy_h1;
          }
        }
      }
      // Comes after the pool update, so waiters that wake find a new HTTP/2 connection there. It
      // is also done when the dial failed, or they would wait until their own timeout.
      if (mine) mine->done.Close();
      if (!dialed) co_return Err(errors::Wrap("{}: {}", what, dialed.error()));
      lease = std::move(*dialed);
    }

    bool answered = false;
    Result<DohHttpResponse> got;
    if (auto* h2 = std::get_if<std::shared_ptr<H2Conn>>(&*lease)) {
      std::shared_ptr<H2Conn> c = *h2;
      got = co_await ExchangeH2(rctx, c, url, body, answered);
      std::lock_guard l(pool->mu);
      // The idle time starts at the end of the exchange, not when the connection was taken.
      c->last_used = clock::Now();
    } else {
      std::unique_ptr<H1Conn> c = std::move(std::get<std::unique_ptr<H1Conn>>(*lease));
      bool keep = false;
      got = co_await ExchangeH1(rctx, *c, url, body, answered, keep);
      Pool::Gone extra;
      {
        std::lock_guard l(pool->mu);
        --pool->busy_h1;
        if (keep && got && !pool->closed) {
          c->idle_since = clock::Now();
          pool->idle_h1.push_back(std::move(c));
          extra = pool->PruneLocked(clock::Now(), limits_);
        }
      }
      extra.Close();
      // Does nothing if the connection went back to the pool, since `c` is then empty; otherwise
      // it closes it, outside the lock.
      c.reset();
    }
    if (got) co_return got;
    // Another attempt is made only for a connection that came from the pool, brought no response
    // head and left the request time to go on.
    if (reused && !answered && !rctx.Done()) continue;
    co_return Err(errors::Wrap("{}: {}", what, got.error()));
  }
  // Reached when all four attempts were used up by waiting or by pooled connections that failed
  // unanswered.
  co_return Err(errors::New(fmt::format("{}: no connection could carry the request", what)));
}

}  // namespace quarl::dns
