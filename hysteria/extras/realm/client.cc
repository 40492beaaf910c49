#include "hysteria/extras/realm/client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "common/clock/timer.h"
#include "hysteria/extras/realm/errors.h"

namespace quarl::realm {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

asio::awaitable<void> SleepFor(clock::Duration d) {
  clock::Timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

std::string_view StripSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// Reads the body to its end, or `limit` bytes of it.
asio::awaitable<Result<std::string>> ReadBody(HttpBody& body, size_t limit) {
  std::string out;
  char buf[4096];
  while (out.size() < limit) {
    size_t want = std::min(sizeof buf, limit - out.size());
    auto n = co_await body.Read(std::span<char>(buf, want));
    if (!n) {
      if (n.error() == errors::Eof()) break;
      co_return Err(n.error());
    }
    out.append(buf, *n);
  }
  co_return out;
}

}  // namespace

Result<Client> Client::New(std::string_view base_url, std::string token,
                           std::shared_ptr<HttpTransport> transport,
                           clock::Duration request_timeout) {
  if (base_url.empty()) return Err(KindError(ClientConfigError, "base URL is nil"));
  size_t sep = base_url.find("://");
  std::string scheme(sep == std::string_view::npos ? std::string_view() : base_url.substr(0, sep));
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https") {
    return Err(KindError(ClientConfigError, "base URL scheme must be http or https"));
  }
  std::string_view rest = base_url.substr(sep + 3);
  rest = rest.substr(0, rest.find('#'));
  rest = rest.substr(0, rest.find('?'));
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  if (!host.empty() && host[0] == '[') {
    host = host.substr(0, host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  if (host.empty() || host == "[]")
    return Err(KindError(ClientConfigError, "base URL host is required"));
  if (token.empty()) return Err(KindError(ClientConfigError, "token is required"));
  if (!transport) return Err(KindError(ClientConfigError, "HTTP transport is required"));
  Client c;
  c.origin_ = fmt::format("{}://{}", scheme, authority);
  c.base_path_ = std::string(StripSlashes(path));
  c.token_ = std::move(token);
  c.transport_ = std::move(transport);
  c.request_timeout_ =
      request_timeout > clock::Duration::zero() ? request_timeout : kDefaultRequestTimeout;
  return c;
}

Result<Client> Client::FromAddr(const Addr* addr, std::shared_ptr<HttpTransport> transport,
                                clock::Duration request_timeout) {
  if (!addr) return Err(KindError(ClientConfigError, "addr is nil"));
  return New(fmt::format("{}://{}", addr->rendezvous_scheme, addr->host_port), addr->token,
             std::move(transport), request_timeout);
}

Result<HttpRequest> Client::Build(const Call& call) const {
  if (call.realm_id.empty() || call.realm_id.find('/') != std::string::npos) {
    return Err(KindError(AddrError, "realm id must be a single path segment"));
  }
  // Named: a temporary in the loop's list would end before the loop reads it.
  const std::string escaped_id = EscapePathSegment(call.realm_id);
  std::string path;
  for (std::string_view part : {std::string_view(base_path_), std::string_view("v1"),
                                std::string_view(escaped_id), std::string_view(call.sub_path)}) {
    part = StripSlashes(part);
    if (part.empty()) continue;
    path.push_back('/');
    path.append(part);
  }
  HttpRequest req;
  req.method = call.method;
  req.url = origin_ + path;
  if (!call.bearer.empty()) req.headers.emplace_back("Authorization", "Bearer " + call.bearer);
  if (!call.body.empty()) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = call.body;
  }
  return req;
}

asio::awaitable<Result<std::string>> Client::Exchange(Context ctx, Call call) const {
  QUARL_CO_ASSIGN_OR_RETURN(HttpRequest req, Build(call));
  auto [bounded, cancel] = context::WithTimeout(ctx, request_timeout_);
  context::CancelOnExit end{cancel};
  auto transport = transport_;
  auto reply = co_await transport->Do(bounded, std::move(req));
  if (!reply) co_return Err(reply.error());
  std::unique_ptr<HttpBody> body = std::move(reply->body);
  if (reply->status == call.success) {
    std::string text;
    if (body) {
      auto r = co_await ReadBody(*body, std::numeric_limits<size_t>::max());
      body->Close();
      if (!r) co_return Err(r.error());
      text = std::move(*r);
    }
    co_return text;
  }
  std::string text;
  if (body) {
    auto r = co_await ReadBody(*body, kErrorBodyLimit);
    body->Close();
    if (r) text = std::move(*r);
  }
  co_return Err(MakeStatusError(reply->status, DecodeErrorResponse(text)));
}

asio::awaitable<Result<RegisterResponse>> Client::Register(
    Context ctx, std::string realm_id, std::vector<std::string> addresses) const {
  Call call{"POST", std::move(realm_id), "", token_, EncodeAddressRequest(addresses), 200};
  auto body = co_await Exchange(ctx, std::move(call));
  if (!body) co_return Err(body.error());
  co_return DecodeRegisterResponse(*body);
}

asio::awaitable<Error> Client::Deregister(Context ctx, std::string realm_id,
                                          std::string session_id) const {
  Call call{"DELETE", std::move(realm_id), "", std::move(session_id), "", 204};
  auto body = co_await Exchange(ctx, std::move(call));
  co_return ErrorOf(body);
}

asio::awaitable<Result<HeartbeatResponse>> Client::Heartbeat(
    Context ctx, std::string realm_id, std::string session_id,
    std::vector<std::string> addresses) const {
  Call call{"POST",
            std::move(realm_id),
            "heartbeat",
            std::move(session_id),
            EncodeHeartbeatRequest(addresses),
            200};
  auto body = co_await Exchange(ctx, std::move(call));
  if (!body) co_return Err(body.error());
  co_return DecodeHeartbeatResponse(*body);
}

asio::awaitable<Result<realm::ConnectResponse>> Client::Connect(Context ctx, std::string realm_id,
                                                                std::vector<std::string> addresses,
                                                                PunchMetadata meta) const {
  Call call{"POST",
            std::move(realm_id),
            "connect",
            token_,
            EncodeConnectRequest(addresses, meta.nonce, meta.obfs),
            200};
  auto body = co_await Exchange(ctx, std::move(call));
  if (!body) co_return Err(body.error());
  co_return DecodeConnectResponse(*body);
}

asio::awaitable<Error> Client::ConnectResponse(Context ctx, std::string realm_id,
                                               std::string session_id, std::string attempt_id,
                                               std::vector<std::string> addresses) const {
  Call call{"POST",
            std::move(realm_id),
            "connects/" + EscapePathSegment(attempt_id),
            std::move(session_id),
            EncodeAddressRequest(addresses),
            204};
  auto body = co_await Exchange(ctx, std::move(call));
  co_return ErrorOf(body);
}

asio::awaitable<Result<std::unique_ptr<EventStream>>> Client::Events(Context ctx,
                                                                     std::string realm_id,
                                                                     std::string session_id,
                                                                     clock::Duration idle) const {
  Call call{"GET", std::move(realm_id), "events", std::move(session_id), "", 200};
  QUARL_CO_ASSIGN_OR_RETURN(HttpRequest req, Build(call));
  // The stream outlives the opening, so its context is not the bounded one: the bound of the
  // opening is a race against a timer, and the idle limit is the stream's own.
  auto [stream_ctx, cancel] = context::WithCancel(ctx);
  auto transport = transport_;
  auto open = transport->Do(stream_ctx, std::move(req));
  auto timer = SleepFor(request_timeout_);
  auto raced = co_await (std::move(open) || std::move(timer));
  if (raced.index() == 1) {
    cancel(errors::New("realm event stream open timed out"));
    co_return Err(context::DeadlineExceeded());
  }
  auto reply = std::move(std::get<0>(raced));
  if (!reply) {
    cancel();
    co_return Err(reply.error());
  }
  if (reply->status != 200) {
    std::string text;
    if (reply->body) {
      auto r = co_await ReadBody(*reply->body, kErrorBodyLimit);
      reply->body->Close();
      if (r) text = std::move(*r);
    }
    cancel();
    co_return Err(MakeStatusError(reply->status, DecodeErrorResponse(text)));
  }
  co_return std::make_unique<EventStream>(std::move(reply->body), cancel, idle);
}

EventStream::EventStream(std::unique_ptr<HttpBody> body, context::CancelFunc cancel,
                         clock::Duration idle)
    : body_(std::move(body)), cancel_(std::move(cancel)), idle_(idle) {}

EventStream::~EventStream() { Close(); }

void EventStream::Close() {
  if (body_) body_->Close();
  cancel_();
}

asio::awaitable<Result<PunchEvent>> EventStream::Next() {
  char buf[4096];
  for (;;) {
    if (auto e = parser_.Next()) co_return std::move(*e);
    if (ended_ || !body_) co_return Err(errors::Eof());
    Result<size_t> n = Err(errors::Eof());
    if (idle_ > clock::Duration::zero()) {
      auto read = body_->Read(std::span<char>(buf, sizeof buf));
      auto timer = SleepFor(idle_);
      auto raced = co_await (std::move(read) || std::move(timer));
      if (raced.index() == 1) {
        Close();
        ended_ = true;
        co_return Err(errors::New("realm event stream idle"));
      }
      n = std::move(std::get<0>(raced));
    } else {
      n = co_await body_->Read(std::span<char>(buf, sizeof buf));
    }
    if (!n) {
      ended_ = true;
      co_return Err(n.error());
    }
    parser_.Feed(std::string_view(buf, *n));
  }
}

}  // namespace quarl::realm
