/*
 * Answers DNS queries by POSTing them to a URL and caching what comes back. HandleQuery looks in
 * the cache first; on a miss it packs the query, Exchange sends it and checks the status, and
 * DecodeDohReply checks the reply. The rewriter, the cache and the IP-to-domain map then see the
 * reply in that order. The HTTP client dials through the function that DialThrough builds. Start
 * and Close also drive the sweep of idle connections, which exists only when an executor was
 * given.
 */
#include "app/dns/doh.h"

#include <fmt/format.h>

#include "app/dns/ip_to_domain.h"
#include "app/util/handler_adapters.h"
#include "common/buf/buffer.h"
#include "common/dns/message/message.h"
#include "common/log/log.h"
#include "common/log/log_context.h"
#include "common/rand/rand.h"
#include "common/session/session.h"
#include "i/handler.h"

namespace quarl::dns {
namespace asio = boost::asio;

namespace {

net::Address ResolverOf(const std::string& url) {
  net::Address ip = net::ParseIPFromString(url);
  if (ip.IsIP()) return ip;
  return net::Address::Domain(url);
}

DohHttpClient::DialFunc DialThrough(std::shared_ptr<i::FlowHandler> handler, std::string name) {
  auto dialer = std::make_shared<util::FlowHandlerToDialer>(std::move(handler));
  // The coroutine reads `dialer` and `name` out of the closure, not out of its own frame, so the
  // function object must outlive each dial it started. DohHttpClient keeps it in a member for
  // that.
  return [dialer, name = std::move(name)](
             Context ctx, std::string addr) -> asio::awaitable<Result<std::shared_ptr<buf::Conn>>> {
    // Each dial gets a session ID of its own, put both in the context and in the logger, so the
    // log lines of one connection can be matched up.
    const session::ID sid = rand::Uint32();
    ctx = log::WithLogger(session::ContextWithID(ctx, sid), log::Default().With("sid", sid));
    log::FromContext(ctx).Debug("doh dial", log::F("addr", addr));
    auto dst = net::ParseDestination(addr);
    if (!dst) co_return Err(errors::Wrap("failed to parse destination: {}", dst.error()));
    dst->network = net::Network::TCP;
    ctx = session::ContextWithInboundTag(ctx, name);
    co_return co_await dialer->Dial(std::move(ctx), std::move(*dst));
  };
}

// The query packed straight into a pooled buffer after its headroom; a larger one gets a block
// of its size.
Result<buf::Buffer> Encode(const dnsmsg::Message& query) {
  buf::Buffer b = buf::Buffer::New();
  auto room = b.Writable();
  auto n = dnsmsg::PackInto(
      query, std::span<uint8_t>(reinterpret_cast<uint8_t*>(room.data()), room.size()));
  // A failure here may just mean that the pooled buffer is too small, so it is not reported. A
  // query that cannot be packed at all fails again in Pack below, and that error is returned.
  if (n) {
    b.Extend(static_cast<int32_t>(*n));
    return b;
  }
  auto wire = dnsmsg::Pack(query);
  if (!wire) return Err(wire.error());
  buf::Buffer big = buf::Buffer::NewForMinWritable(static_cast<int32_t>(wire->size()));
  big.Write(std::as_bytes(std::span<const uint8_t>(*wire)));
  return big;
}

}  // namespace

Result<dnsmsg::Message> DecodeDohReply(const dnsmsg::Message& query,
                                       std::span<const uint8_t> body) {
  auto reply = dnsmsg::Unpack(body);
  if (!reply) return Err(errors::Wrap("failed to unpack DOH response: {}", reply.error()));
  // The two emptiness checks must come first, since front() on an empty list is undefined.
  if (query.questions.empty() || reply->questions.empty() ||
      !SameQuestion(reply->questions.front(), query.questions.front())) {
    return Err(errors::New("DOH response answers another question"));
  }
  return reply;
}

DoHNameServer::DoHNameServer(DoHNameServerOption o)
    : cache_(o.cache ? o.cache : std::make_shared<RRCache>(0, kOwnCacheCleanup, o.executor)),
      http_client_(DohHttpClient::New(DialThrough(o.handler, o.name), o.tls, o.limits)),
      doh_url_(o.url),
      name_(o.name),
      client_ip_(o.client_ip),
      rewriter_(o.rewriter),
      ip_to_domain_(o.ip_to_domain),
      resolver_(ResolverOf(o.url)) {
  if (o.executor) {
    // The sweep holds the client weakly, so the timer does not keep it alive; once the client is
    // gone a run does nothing.
    std::weak_ptr<DohHttpClient> weak = http_client_;
    sweep_.emplace(
        kIdleSweep,
        [weak]() -> Error {
          if (auto c = weak.lock()) c->CloseIdle();
          return {};
        },
        *o.executor);
  }
}

DoHNameServer::~DoHNameServer() { http_client_->Close(); }

Error DoHNameServer::Start() {
  // If the cache fails to start, the sweep is not started either.
  if (Error err = cache_->Start()) return err;
  if (sweep_) return sweep_->Start();
  return {};
}

Error DoHNameServer::Close() {
  if (sweep_) sweep_->Close();
  http_client_->Close();
  return cache_->Close();
}

asio::awaitable<Result<std::vector<uint8_t>>> DoHNameServer::Exchange(
    Context ctx, std::span<const std::byte> body) {
  auto url = util::ParseUrl(doh_url_);
  if (!url) co_return Err(url.error());
  auto resp = co_await http_client_->Post(std::move(ctx), *url, body);
  if (!resp) co_return Err(resp.error());
  // Whatever came with an error status is no answer, whatever it looks like.
  if (resp->status < 200 || resp->status > 299) {
    // A redirect is refused like other statuses outside 200 to 299: a 302 gives "DOH server
    // returned code 302".
    co_return Err(errors::New(fmt::format("DOH server returned code {}", resp->status)));
  }
  co_return std::move(resp->body);
}

asio::awaitable<Result<dnsmsg::Message>> DoHNameServer::HandleQuery(Context ctx,
                                                                    dnsmsg::Message query, bool) {
  if (query.questions.empty()) co_return Err(errors::New("invalid dns query"));
  const dnsmsg::Question question = query.questions.front();
  if (auto cached = cache_->Get(question)) {
    dnsmsg::Message reply = MakeReply(query, *cached);
    log::Debug("doh cache hit", log::F("domain", question.name), log::F("type", question.type),
               log::F("reply", ShortReply(reply)));
    co_return reply;
  }
  if (client_ip_) AddClientIP(query, client_ip_);
  auto packed = Encode(query);
  if (!packed) co_return Err(packed.error());
  // Exchange gets a view of these bytes, not a copy, so the buffer has to stay in this frame until
  // the await below is over.
  const buf::Buffer body = std::move(*packed);

  const auto started = clock::Now();
  auto got = co_await Exchange(std::move(ctx), body.Bytes());
  if (!got) co_return Err(got.error());
  auto decoded = DecodeDohReply(query, *got);
  if (!decoded) co_return Err(decoded.error());
  dnsmsg::Message reply = std::move(*decoded);
  log::Debug("doh reply", log::F("domain", question.name), log::F("time", clock::Now() - started),
             log::F("type", question.type), log::F("reply", ShortReply(reply)));
  // Rewriting comes before caching, so a later hit returns the rewritten records without passing
  // the rewriter again.
  if (rewriter_) rewriter_->Rewrite(reply);
  // Other replies, such as NXDOMAIN or a truncated one, still go to the asker but are not stored,
  // so the next such query is sent to the server again.
  if (reply.header.rcode == dnsmsg::kRcodeSuccess && !reply.header.truncated) cache_->Set(reply);
  if (ip_to_domain_) ip_to_domain_->SetDomain(reply, resolver_);
  co_return reply;
}

std::shared_ptr<DoHNameServer> NewDoHNameServer(DoHNameServerOption option) {
  return std::make_shared<DoHNameServer>(std::move(option));
}

}  // namespace quarl::dns
