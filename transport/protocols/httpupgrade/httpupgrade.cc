/*
 * Carries a byte stream over a connection that opens with an HTTP/1.1 upgrade exchange and
 * afterwards passes raw bytes without framing. The dialing side opens the socket, secures it if
 * there is an engine, sends the request head and the early bytes, and hands the connection on once
 * a 101 reply has been checked. The listening side reads and answers the head of each accepted
 * connection before the add callback gets it. Both sides put bytes that were read along with a
 * head back in front of the stream. When early data is configured, the dial is wrapped as a
 * callback in a DelayedConn.
 */
#include "transport/protocols/httpupgrade/httpupgrade.h"

#include <boost/asio/this_coro.hpp>

#include <algorithm>

#include "common/buf/rw.h"
#include "common/buf/writer.h"
#include "common/log/log.h"
#include "common/task/task.h"
#include "transport/http1/base64.h"
#include "transport/http1/delayed_conn.h"
#include "transport/http1/head.h"
#include "transport/http1/server.h"

namespace quarl::httpupgrade {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

namespace {

// A view without a copy: the characters have to stay in place for as long as a write of them is
// being awaited.
std::span<const std::byte> Bytes(std::string_view s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}

// `conn`, with `first` delivered before its own bytes.
std::shared_ptr<buf::Conn> WithFirst(std::shared_ptr<buf::Conn> conn, std::string_view first) {
  // With nothing left over the connection is returned as it is, without an extra layer.
  if (first.empty()) return conn;
  return std::make_shared<buf::MbConn>(std::move(conn), buf::MergeBytes({}, Bytes(first)));
}

// An empty path becomes "/" and "ws" becomes "/ws". Refusing bytes up to 0x20 and 0x7f keeps
// spaces and line breaks out of the request line, where they would end the target or the line. The
// loop variable is unsigned so that bytes from 0x80 up pass; as negative chars they would compare
// below 0x20.
Result<std::string> RequestPath(const std::string& path) {
  std::string p = path.empty() ? "/" : path;
  if (p.front() != '/') p.insert(p.begin(), '/');
  for (unsigned char c : p) {
    if (c <= 0x20 || c == 0x7f) {
      return Err(errors::New("parse \"" + p + "\": invalid character in URL path"));
    }
  }
  return p;
}

}  // namespace

// `early` is only viewed, so the caller's buffer has to live until this coroutine ends. A null
// `engine` means the exchange runs in the clear.
asio::awaitable<Result<std::shared_ptr<buf::Conn>>> DialOnce(
    Context ctx, net::Destination dst, HttpUpgradeConfig config,
    std::shared_ptr<security::Engine> engine, std::shared_ptr<i::Dialer> socket,
    std::span<const std::byte> early) {
  const auto& ws = config.config();
  auto raw = co_await socket->Dial(ctx, dst);
  if (!raw) co_return raw;
  std::shared_ptr<buf::Conn> conn = std::move(*raw);
  if (engine) {
    std::vector<security::Option> opts;
    opts.emplace_back(security::OptionWithDestination{dst});
    // Offers http/1.1 alone, because HTTP/2 has no Upgrade mechanism and a server that chose it
    // could not read the head written below.
    opts.emplace_back(security::OptionWithALPN{{"http/1.1"}});
    auto secured = co_await security::Secure(ctx, *engine, conn, std::move(opts));
    if (!secured) co_return Err(secured.error());
    conn = std::move(*secured);
  }
  auto path = RequestPath(ws.path());
  if (!path) {
    conn->Close();
    co_return Err(path.error());
  }

  http1::Request req;
  req.method(bhttp::verb::get);
  req.target(*path);
  req.version(11);
  // An empty Host is refused by ordinary servers and reverse proxies (nginx answers 400), so an
  // unset host names the destination, without the port that is the default of the scheme.
  std::string host = ws.host();
  if (host.empty()) {
    host = dst.NetAddr();
    uint16_t port = dst.port.Value();
    if ((engine == nullptr && port == 80) || (engine != nullptr && port == 443)) {
      host = host.substr(0, host.rfind(':'));
    }
  }
  req.set(bhttp::field::host, host);
  req.set("Connection", "upgrade");
  req.set("Upgrade", "websocket");
  // Setting a header replaces an earlier one of that name, so a configured header overrides the
  // values above and the last of several equal names wins. The default user agent is filled in
  // afterwards, only if none was configured.
  for (const auto& h : ws.header()) req.set(http1::CanonicalKey(h.key()), h.value());
  if (req.find(bhttp::field::user_agent) == req.end()) {
    req.set(bhttp::field::user_agent, http1::kUserAgent);
  }
  // A negative limit sends no early data: everything follows the head.
  size_t k = 0;
  if (!early.empty() && ws.max_early_data() > 0) {
    if (ws.early_data_header_name().empty()) {
      conn->Close();
      co_return Err(errors::New("EarlyDataHeaderName is not set"));
    }
    // The limit is known to be positive here, which the cast needs: a negative one would turn into
    // a huge size. With a limit of 16 and 25 early bytes, 16 go into the header and the other 9
    // follow the head.
    k = std::min(early.size(), static_cast<size_t>(ws.max_early_data()));
    req.set(http1::CanonicalKey(ws.early_data_header_name()),
            http1::EncodeBase64Url(early.first(k), true));
  }
  std::string head = http1::SerializeHead(req);
  if (Error err = co_await buf::WriteAllBytes(*conn, Bytes(head))) {
    conn->Close();
    co_return Err(err);
  }
  // When no header carried data, `k` is 0 and all of `early` is written here, before the reply is
  // read.
  if (k < early.size()) {
    if (Error err = co_await buf::WriteAllBytes(*conn, early.subspan(k))) {
      conn->Close();
      co_return Err(errors::Join(errors::New("failed to finish write early data"), err));
    }
  }
  auto reply = co_await http1::ReadResponseHead(conn, kMaxHeadBytes);
  if (!reply) {
    conn->Close();
    co_return Err(reply.error());
  }
  const auto& res = reply->message;
  // The status text as a whole ("101 Switching Protocols"), not only the code.
  bool ok = res.result_int() == 101 && res.reason() == "Switching Protocols" &&
            http1::FirstValueIs(res, "Upgrade", "websocket") &&
            http1::FirstValueIs(res, "Connection", "upgrade");
  if (!ok) {
    conn->Close();
    co_return Err(errors::New("unrecognized reply"));
  }
  // Reading the head may have taken in the first bytes of the stream as well; without putting them
  // back the stream would lose its beginning.
  co_return WithFirst(std::move(conn), reply->rest);
}

asio::awaitable<Result<std::shared_ptr<buf::Conn>>> Dialer::Dial(Context ctx,
                                                                 net::Destination dst) {
  // A negative limit takes this route too; DialOnce then puts nothing into a header and writes the
  // early bytes after the head.
  if (config_.config().max_early_data() != 0) {
    // The callback holds copies of all it needs, so it does not depend on this Dialer still
    // existing when it runs.
    auto dial = [ctx, dst, config = config_, engine = engine_,
                 socket = socket_](std::span<const std::byte> early) {
      return DialOnce(ctx, dst, config, engine, socket, early);
    };
    co_return std::make_shared<http1::DelayedConn>(
        std::move(dial), http1::DelayedConn::Texts{.name = "httpupgrade"});
  }
  std::span<const std::byte> none;
  co_return co_await DialOnce(std::move(ctx), std::move(dst), config_, engine_, socket_, none);
}

// Each error path closes `c` before returning, since the caller receives only the error and has no
// connection left to close.
asio::awaitable<Result<std::shared_ptr<buf::Conn>>> Server::Handle(HttpUpgradeConfig config,
                                                                   std::shared_ptr<buf::Conn> c) {
  const auto& ws = config.config();
  auto head = co_await http1::ReadRequestHead(c, kMaxHeadBytes, kHeadTimeout);
  if (!head) {
    c->Close();
    co_return Err(head.error());
  }
  const auto& req = head->message;
  // Compares the whole value in lower case: "Upgrade" passes for "upgrade", while "keep-alive,
  // Upgrade" does not. A missing header counts as empty and so fails both checks below.
  auto lower_is = [&req](std::string_view name, std::string_view want) {
    auto it = req.find(name);
    if (it == req.end()) return want.empty();
    std::string v(it->value());
    std::transform(v.begin(), v.end(), v.begin(),
                   [](unsigned char ch) { return std::tolower(ch); });
    return v == want;
  };
  if (!lower_is("Connection", "upgrade") || !lower_is("Upgrade", "websocket")) {
    c->Close();
    co_return Err(errors::New("unrecognized request"));
  }
  static constexpr std::string_view kReply =
      "HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\nUpgrade: websocket\r\n\r\n";
  if (Error err = co_await buf::WriteAllBytes(*c, Bytes(kReply))) {
    c->Close();
    co_return Err(err);
  }
  if (ws.max_early_data() == 0) co_return WithFirst(std::move(c), head->rest);
  if (ws.early_data_header_name().empty()) {
    c->Close();
    co_return Err(errors::New("EarlyDataHeaderName is not set"));
  }
  auto it = req.find(ws.early_data_header_name());
  // A client may have had nothing to send early, so a missing or empty header is no error.
  if (it == req.end() || it->value().empty()) co_return WithFirst(std::move(c), head->rest);
  auto early = http1::DecodeBase64Url(it->value(), true);
  if (!early) {
    c->Close();
    co_return Err(early.error());
  }
  *early += head->rest;
  // The header's bytes come before those that followed the head, which is the order in which
  // DialOnce splits them.
  co_return WithFirst(std::move(c), *early);
}

namespace {

// A failed upgrade is logged and ends only this connection's task; `add_conn` is called for
// upgraded connections alone.
asio::awaitable<void> ServeOne(HttpUpgradeConfig config, AddConn add_conn,
                               std::shared_ptr<buf::Conn> c) {
  auto conn = co_await Server::Handle(std::move(config), std::move(c));
  if (!conn) {
    log::Error("failed to handle request", log::Err(conn.error()));
    co_return;
  }
  add_conn(std::move(*conn));
}

}  // namespace

asio::awaitable<void> Server::KeepAccepting() {
  // The config and the callback are copied into the handler, so serving a connection does not
  // reach back into the server.
  auto serve = [config = config_, add_conn = add_conn_](std::shared_ptr<buf::Conn> c) {
    return ServeOne(config, add_conn, std::move(c));
  };
  co_await http1::AcceptLoop(inner_, std::move(serve));
}

Error Server::Close() { return inner_->Close(); }

net::Destination Server::Addr() const { return inner_->Addr(); }

asio::awaitable<Result<std::shared_ptr<Server>>> Listen(Context ctx, net::Destination dst,
                                                        HttpUpgradeConfig config,
                                                        std::shared_ptr<i::Listener> inner,
                                                        AddConn add_conn) {
  auto server = std::make_shared<Server>(std::move(config), std::move(add_conn));
  auto l = co_await inner->Listen(std::move(ctx), std::move(dst));
  if (!l) co_return Err(l.error());
  // Has to be set before the accept loop is spawned, because KeepAccepting, Close and Addr all go
  // through `inner_`.
  server->inner_ = std::move(*l);
  // The accept loop runs on the executor that awaits Listen, as a task of its own that continues
  // after Listen has returned.
  auto ex = co_await asio::this_coro::executor;
  // The loop holds the server for as long as it accepts; Close ends it.
  task::Spawn(
      ex, [server]() -> asio::awaitable<void> { co_await server->KeepAccepting(); },
      "httpupgrade accept");
  co_return server;
}

}  // namespace quarl::httpupgrade
