// Node configurations in and out without a running client: pasted text and subscriptions
// decoded, share links written, subscriptions in the shared database refreshed, and downloads
// through the first of several nodes that delivers.

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "app/api/kit.h"
#include "app/quarlsqlite/database.h"
#include "app/subscription/downloader/downloader.h"
#include "app/subscription/subscription.h"
#include "app/util/decode/decode.h"
#include "app/util/http_client.h"
#include "app/util/uri/uri.h"
#include "common/lifecycle.h"
#include "common/log/log.h"

namespace quarl::api {
namespace {

namespace pb = kivo::api;

// Starts the handlers of a via-list and closes them when the request ends.
struct ViaScope {
  std::vector<i::OutboundPtr> handlers;
  explicit ViaScope(std::vector<i::OutboundPtr> hs) : handlers(std::move(hs)) {
    for (auto& h : handlers) (void)common::StartIfAble(h.get());
  }
  ~ViaScope() {
    for (auto& h : handlers) (void)common::CloseIfAble(h.get());
  }
  ViaScope(const ViaScope&) = delete;
  ViaScope& operator=(const ViaScope&) = delete;
};

// Earlier handlers' failures are not the answer; they go to standard error for whoever reads it.
void Note(const Error& err) { std::fprintf(stderr, "%s\n", err ? err.Message().c_str() : ""); }

// The whole body of a 2xx answer, at most kDownloadMaxBody bytes.
boost::asio::awaitable<Result<std::string>> GetBody(Context ctx, util::HttpClient& client,
                                                    const std::string& url) {
  auto resp = co_await client.Get(ctx, url);
  if (!resp) co_return Err(errors::Wrap("failed to get: {}", resp.error()));
  if ((*resp)->status < 200 || (*resp)->status > 299) {
    int status = (*resp)->status;
    (*resp)->Close();
    co_return Err(errors::New(fmt::format("failed to get: bad status {}", status)));
  }
  std::string body;
  std::vector<std::byte> chunk(64 * 1024);
  for (;;) {
    auto r = co_await (*resp)->Read(chunk);
    if (!r) {
      if (errors::Is(r.error(), errors::Eof())) break;
      (*resp)->Close();
      co_return Err(errors::Wrap("failed to copy: {}", r.error()));
    }
    if (body.size() + *r > kDownloadMaxBody) {
      (*resp)->Close();
      co_return Err(errors::New("failed to copy: body too large"));
    }
    body.append(reinterpret_cast<const char*>(chunk.data()), *r);
  }
  (*resp)->Close();
  co_return body;
}

Result<quarlsqlite::Subscription> ReadSubscriptionRow(quarlsqlite::Database& db, int64_t id) {
  std::optional<quarlsqlite::Subscription> found;
  Error err = db.Run([&](SQLite::Database& conn) -> Error {
    SQLite::Statement q(conn, std::string("SELECT ") + quarlsqlite::kSubscriptionColumns +
                                  " FROM subscriptions WHERE id = ?");
    q.bind(1, static_cast<int64_t>(id));
    if (q.executeStep()) found = quarlsqlite::ReadSubscription(q);
    return {};
  });
  if (err) return Err(err);
  if (!found) return Err(errors::New(fmt::format("subscription not found: {}", id)));
  return *found;
}

}  // namespace

Reply<pb::DecodeResponse> Decode(KitPtr, Context, pb::DecodeRequest req) {
  sub::common::ExtraQuery extra(req.share_link_query_extra().begin(),
                                req.share_link_query_extra().end());
  auto decoded = util::Decode(req.data(), extra);
  if (!decoded) co_return Err(decoded.error());
  pb::DecodeResponse out;
  for (auto& c : decoded->Configs) *out.add_handlers() = std::move(c);
  for (auto& f : decoded->FailedNodes) out.add_failed_nodes(std::move(f));
  co_return out;
}

Reply<pb::ToUrlResponse> ToUrl(KitPtr, Context, pb::ToUrlRequest req) {
  pb::ToUrlResponse out;
  for (const auto& c : req.outbound_confogs()) {
    auto link = uri::ToUrl(c);
    if (link) {
      out.add_urls(std::move(*link));
    } else {
      out.add_failed_nodes(c.tag());
    }
  }
  co_return out;
}

Reply<pb::DownloadResponse> Download(KitPtr kit, Context ctx, pb::DownloadRequest req) {
  for (const auto& config : req.handlers()) {
    if (ctx.Done()) co_return Err(ctx.Err());
    auto h = kit->NewHandler(config);
    if (!h) {
      Note(errors::Wrap("failed to create handler: {}", h.error()));
      continue;
    }
    ViaScope via({*h});
    auto client = util::HandlerToHttpClient(via.handlers.front());
    client->timeout = kDownloadAttemptTimeout;
    if (!req.dest().empty()) {
      Error err = co_await util::DownloadToFile(ctx, req.url(), *client, req.dest());
      if (!err) co_return pb::DownloadResponse();
      Note(errors::Wrap("failed to download to file: {}", err));
      continue;
    }
    auto body = co_await GetBody(ctx, *client, req.url());
    if (!body) {
      Note(body.error());
      continue;
    }
    pb::DownloadResponse out;
    out.set_data(std::move(*body));
    co_return out;
  }
  if (ctx.Done()) co_return Err(ctx.Err());
  co_return Err(errors::New("all handlers failed"));
}

Reply<pb::FetchSubscriptionContentResponse> FetchSubscriptionContent(
    KitPtr kit, Context ctx, pb::FetchSubscriptionContentRequest req) {
  ViaScope via(kit->ViaList(req.handlers()));
  auto d = std::make_shared<downloader::Downloader0>(via.handlers);
  std::map<std::string, std::string> extra(req.share_link_query_extra().begin(),
                                           req.share_link_query_extra().end());
  auto fetched = co_await subscription::FetchSubscription(ctx, req.link(), d, std::move(extra));
  if (!fetched) co_return Err(fetched.error());
  pb::FetchSubscriptionContentResponse out;
  for (auto& c : fetched->Configs) *out.add_handlers() = std::move(c);
  for (auto& f : fetched->FailedNodes) out.add_failed_nodes(std::move(f));
  out.set_description(fetched->Description);
  co_return out;
}

Reply<pb::UpdateSubscriptionResponse> UpdateSubscription(KitPtr kit, Context,
                                                         pb::UpdateSubscriptionRequest req) {
  log::Debug("UpdateSubscription");
  auto db = kit->GetDb();
  if (!db) co_return Err(errors::New("database not open"));
  ViaScope via(kit->ViaList(req.handlers()));
  auto d = std::make_shared<downloader::Downloader0>(via.handlers);
  pb::UpdateSubscriptionResponse out;
  if (req.all()) {
    auto r = co_await subscription::UpdateSubscriptions(db, d);
    out.set_success(static_cast<int32_t>(r.SuccessSub));
    out.set_fail(static_cast<int32_t>(r.FailedSub));
    out.set_success_nodes(static_cast<int32_t>(r.SuccessNodes));
    for (auto& f : r.FailedNodes) out.add_failed_nodes(std::move(f));
    for (auto& [name, reason] : r.ErrorReasons) (*out.mutable_error_reasons())[name] = reason;
    co_return out;
  }
  auto read = [db, id = req.id()] { return ReadSubscriptionRow(*db, id); };
  auto sub = co_await task::RunBlocking(read);
  if (!sub) co_return Err(sub.error());
  const std::string name = sub->Name;
  auto r = co_await subscription::UpdateSubscription(std::move(*sub), db, d);
  if (!r) {
    out.set_fail(1);
    (*out.mutable_error_reasons())[name] = r.error().Message();
    co_return out;
  }
  out.set_success(1);
  out.set_success_nodes(static_cast<int32_t>(r->Nodes));
  for (auto& f : r->FailedNodes) out.add_failed_nodes(std::move(f));
  co_return out;
}

}  // namespace quarl::api
