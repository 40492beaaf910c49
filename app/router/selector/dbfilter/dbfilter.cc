#include "app/router/selector/dbfilter/dbfilter.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <span>
#include <string_view>

#include "common/clock/clock.h"
#include "common/log/log.h"
#include "common/log/log_context.h"
#include "common/task/task.h"

namespace quarl::dbfilter {

namespace asio = boost::asio;

const Error& ErrCannotGetHandlers() {
  static const Error e = errors::New("cannot get handlers");
  return e;
}
const Error& ErrHandlerNotFound() {
  static const Error e = errors::New("handler not found");
  return e;
}

namespace {

constexpr int64_t kPageSize = 100;
constexpr int kAttempts = 3;
constexpr clock::Duration kRetryDelay = std::chrono::milliseconds(100);

template <class T, class V>
bool Contains(const google::protobuf::RepeatedField<T>& list, V v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}
bool Contains(const google::protobuf::RepeatedPtrField<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

bool HasScanCriteria(const FilterConfig& f) {
  return !f.prefixes().empty() || !f.sub_strings().empty() || !f.country_codes().empty() ||
         !f.tags().empty() || !f.handler_ids().empty() || !f.sub_ids().empty() || f.selected();
}

bool Selects(const FilterConfig& f, const OutboundHandler& row) {
  // Decoding the configuration is the costly part: only for criteria on the tag.
  if (!f.prefixes().empty() || !f.sub_strings().empty() || !f.tags().empty()) {
    const std::string tag = row.GetTag();
    for (const auto& p : f.prefixes()) {
      if (std::string_view(tag).starts_with(p)) return true;
    }
    for (const auto& s : f.sub_strings()) {
      if (tag.find(s) != std::string::npos) return true;
    }
    if (Contains(f.tags(), tag)) return true;
  }
  if (Contains(f.country_codes(), row.CountryCode)) return true;
  if (Contains(f.handler_ids(), row.ID)) return true;
  if (row.SubId && Contains(f.sub_ids(), *row.SubId)) return true;
  return f.selected() && row.Selected;
}

// Mbit/s (decimal mega) to bytes per second, truncated; a value that is no finite number in range
// reads as not known.
int64_t BytesPerSecond(double mbits) {
  const double v = mbits * 1'000'000.0 / 8.0;
  if (!std::isfinite(v) || std::fabs(v) >= 9.2e18) return 0;
  return static_cast<int64_t>(v);
}

}  // namespace

// ---- ResolveLandHandlers ----

Result<std::vector<OutboundHandler>> ResolveLandHandlers(const DbPtr& db,
                                                         const std::vector<int64_t>& ids,
                                                         const HandlerStore* store) {
  std::vector<OutboundHandler> rows;
  rows.reserve(ids.size());
  for (int64_t id : ids) {
    std::optional<OutboundHandler> row;
    if (db) row = db->GetHandler(id);
    if (!row && store) row = store->Find(id);
    if (!row) return Err(errors::New(fmt::format("land handler not found: {}", id)));
    rows.push_back(std::move(*row));
  }
  return rows;
}

// ---- HandlerStore ----

Result<std::vector<OutboundHandler>> HandlerStore::GetAllHandlers() {
  std::shared_lock lock(mu_);
  std::vector<OutboundHandler> out;
  out.reserve(handlers_.size());
  for (const auto& [id, row] : handlers_) out.push_back(row);
  return out;
}

Result<std::vector<OutboundHandler>> HandlerStore::GetBatchedHandlers(int64_t size,
                                                                      int64_t offset) {
  std::shared_lock lock(mu_);
  std::vector<OutboundHandler> out;
  const auto count = static_cast<int64_t>(handlers_.size());
  if (offset < 0 || size <= 0 || offset >= count) return out;
  const int64_t end = std::min(count, offset + std::min(size, count));
  Rows::const_iterator it = handlers_.cbegin();  // the map keeps ids ascending
  int64_t at = 0;
  {
    std::lock_guard cursor(cursor_mu_);
    if (cursor_ && cursor_->version == version_ && cursor_->offset <= offset) {
      it = cursor_->it;
      at = cursor_->offset;
    }
  }
  it = std::next(it, offset - at);
  out.reserve(static_cast<size_t>(end - offset));
  for (int64_t n = offset; n < end; ++n, ++it) out.push_back(it->second);
  std::lock_guard cursor(cursor_mu_);
  cursor_ = Cursor{version_, end, it};
  return out;
}

std::optional<OutboundHandler> HandlerStore::GetHandler(int64_t id) { return Find(id); }

std::optional<OutboundHandler> HandlerStore::Find(int64_t id) const {
  std::shared_lock lock(mu_);
  auto it = handlers_.find(id);
  if (it == handlers_.end()) return std::nullopt;
  return it->second;
}

Result<std::vector<OutboundHandler>> HandlerStore::GetHandlersByGroup(const std::string& group) {
  std::shared_lock lock(mu_);
  std::vector<OutboundHandler> out;
  for (const auto& [id, tags] : groups_) {
    if (std::find(tags.begin(), tags.end(), group) == tags.end()) continue;
    auto it = handlers_.find(id);
    if (it != handlers_.end()) out.push_back(it->second);
  }
  return out;
}

void HandlerStore::Set(const std::vector<OutboundHandler>& rows, const GroupLists& groups) {
  std::unique_lock lock(mu_);
  ++version_;
  for (const auto& row : rows) {
    handlers_[row.ID] = row;
    auto g = groups.find(row.ID);
    if (g != groups.end()) groups_[row.ID] = g->second;
  }
}

void HandlerStore::Remove(const std::vector<int64_t>& ids) {
  std::unique_lock lock(mu_);
  ++version_;
  for (int64_t id : ids) {
    handlers_.erase(id);
    groups_.erase(id);
  }
}

void HandlerStore::Replace(const std::vector<OutboundHandler>& rows, const GroupLists& groups) {
  Rows handlers;
  for (const auto& row : rows) handlers[row.ID] = row;
  GroupLists copy = groups;
  std::unique_lock lock(mu_);
  ++version_;
  handlers_.swap(handlers);
  groups_.swap(copy);
  // The old tables are freed outside the lock, when the locals go.
  lock.unlock();
}

void HandlerStore::SetFromProtos(
    const google::protobuf::RepeatedPtrField<kivo::outbound::OutboundHandler>& hs) {
  auto [rows, groups] = fromProtos(hs);
  Set(rows, groups);
}

void HandlerStore::ReplaceFromProtos(
    const google::protobuf::RepeatedPtrField<kivo::outbound::OutboundHandler>& hs) {
  auto [rows, groups] = fromProtos(hs);
  Replace(rows, groups);
}

void HandlerStore::RemoveTags(const std::vector<std::string>& tags) {
  std::vector<int64_t> ids;
  for (const auto& t : tags) {
    int64_t id = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), id);
    if (t.empty() || ec != std::errc() || end != t.data() + t.size()) continue;
    ids.push_back(id);
  }
  Remove(ids);
}

std::pair<std::vector<OutboundHandler>, GroupLists> fromProtos(
    const google::protobuf::RepeatedPtrField<kivo::outbound::OutboundHandler>& hs) {
  std::vector<OutboundHandler> rows;
  GroupLists groups;
  for (const auto& h : hs) {
    if (h.id() == 0) continue;
    OutboundHandler row;
    row.ID = h.id();
    row.Selected = h.selected();
    row.CountryCode = h.country_code();
    row.Ok = h.ok();
    row.Speed = h.speed();
    row.SpeedTestTime = h.speed_test_time();
    row.Ping = h.ping();
    row.PingTestTime = h.ping_test_time();
    if (h.has_sub_id()) row.SubId = h.sub_id();
    row.Config = h.config();
    row.Sni = h.sni();
    row.ServerIp = h.server_ip();
    row.Support6 = h.support6();
    row.Support6TestTime = h.support6_test_time();
    if (!h.group_tags().empty()) {
      groups[h.id()] = std::vector<std::string>(h.group_tags().begin(), h.group_tags().end());
    }
    rows.push_back(std::move(row));
  }
  return {std::move(rows), std::move(groups)};
}

// ---- dbHandler ----

dbHandler::dbHandler(int64_t id, DbPtr db, std::shared_ptr<const std::vector<OutboundHandler>> land,
                     std::shared_ptr<i::HandlerFactory> create_handler)
    : id_(id),
      db_(std::move(db)),
      land_(std::move(land)),
      create_handler_(std::move(create_handler)),
      name_(std::to_string(id)) {
  for (const auto& l : *land_) name_ += "-" + std::to_string(l.ID);
}

Result<i::OutboundPtr> dbHandler::GetHandler() {
  std::optional<OutboundHandler> row = db_ ? db_->GetHandler(id_) : std::nullopt;
  if (!row) return Err(ErrHandlerNotFound());
  // A configuration that does not decode adds nothing; the factory refuses an empty list.
  std::vector<std::unique_ptr<kivo::outbound::HandlerConfig>> owned;
  owned.push_back(row->ToConfig());
  for (const auto& l : *land_) owned.push_back(l.ToConfig());
  std::vector<const kivo::outbound::HandlerConfig*> configs;
  for (const auto& c : owned) {
    if (c) configs.push_back(c.get());
  }
  if (!create_handler_) return Err(errors::New("no handler factory"));
  return create_handler_->CreateHandler(
      std::span<const kivo::outbound::HandlerConfig* const>(configs.data(), configs.size()));
}

// ---- dbFilter ----

dbFilter::dbFilter(DbPtr db, const FilterConfig& filter_config,
                   std::vector<OutboundHandler> land_handlers,
                   std::shared_ptr<i::HandlerFactory> create_handler)
    : db_(std::move(db)),
      filter_config_(std::make_shared<const FilterConfig>(filter_config)),
      land_handlers_(
          std::make_shared<const std::vector<OutboundHandler>>(std::move(land_handlers))),
      create_handler_(std::move(create_handler)) {}

void dbFilter::UpdateFilterConfig(const FilterConfig& config) {
  filter_config_.store(std::make_shared<const FilterConfig>(config), std::memory_order_release);
}

Result<std::map<int64_t, OutboundHandler>> dbFilter::SelectRows(Db& db, const FilterConfig& f) {
  std::map<int64_t, OutboundHandler> selected;
  auto take = [&](std::vector<OutboundHandler> rows) {
    for (auto& r : rows) selected.insert_or_assign(r.ID, std::move(r));
  };
  if (f.all()) {
    QUARL_ASSIGN_OR_RETURN(auto rows, db.GetAllHandlers());
    take(std::move(rows));
    return selected;
  }
  for (const auto& group : f.group_tags()) {
    auto rows = db.GetHandlersByGroup(group);
    if (!rows) return Err(errors::Wrap("get handlers by group: {}", rows.error()));
    take(std::move(*rows));
  }
  // Without a criterion for the scan no row of it could be selected: the table is not read.
  if (!HasScanCriteria(f)) return selected;
  for (int64_t page = 0;; ++page) {
    auto rows = db.GetBatchedHandlers(kPageSize, kPageSize * page);
    if (!rows) return Err(errors::Wrap("get batch handlers: {}", rows.error()));
    const bool last = static_cast<int64_t>(rows->size()) < kPageSize;
    for (auto& r : *rows) {
      if (Selects(f, r)) selected.insert_or_assign(r.ID, std::move(r));
    }
    if (last) break;
  }
  return selected;
}

asio::awaitable<Result<std::map<int64_t, OutboundHandler>>> dbFilter::getHandlersRetry(
    Context ctx) const {
  const log::Logger logger = log::FromContext(ctx);
  logger.Debug("GetHandlers");
  // One configuration for the whole selection, retries included.
  std::shared_ptr<const FilterConfig> config = filter_config_.load(std::memory_order_acquire);
  for (int attempt = 1;; ++attempt) {
    // The blocking task owns what it reads, should the filter go meanwhile.
    auto select = [db = db_, config]() -> Result<std::map<int64_t, OutboundHandler>> {
      if (!db) return Err(errors::New("no handler database"));
      return SelectRows(*db, *config);
    };
    Result<std::map<int64_t, OutboundHandler>> rows = co_await task::RunBlocking(select);
    if (rows) co_return rows;
    logger.Error("get handlers", log::Err(rows.error()));
    if (attempt == kAttempts) co_return Err(ErrCannotGetHandlers());
    if (Error err = co_await context::Sleep(ctx, kRetryDelay)) co_return Err(err);
  }
}

asio::awaitable<Result<std::vector<selector::OutHandlerPtr>>> dbFilter::GetHandlers(Context ctx) {
  auto rows = co_await getHandlersRetry(ctx);
  if (!rows) co_return Err(rows.error());
  const int64_t now = clock::UnixSeconds();
  const bool chain = !land_handlers_->empty();
  std::vector<selector::OutHandlerPtr> out;
  out.reserve(rows->size());
  for (const auto& [id, row] : *rows) {
    auto h = std::make_shared<dbHandler>(id, db_, land_handlers_, create_handler_);
    if (!chain) {
      h->SetOk(row.Ok);
      h->SetPing(row.IsPingDataOld(now) ? 0 : row.Ping);
      h->SetSpeed(row.IsSpeedDataOld(now) ? 0 : BytesPerSecond(row.Speed));
      h->SetSupport6(row.IsSupport6DataOld(now) ? 0 : row.Support6);
    } else {
      // A chain's results are its own, measured anew; only the last hop decides IPv6.
      const OutboundHandler& exit = land_handlers_->back();
      h->SetSupport6(exit.IsSupport6DataOld(now) ? 0 : exit.Support6);
    }
    out.push_back(std::move(h));
  }
  co_return out;
}

}  // namespace quarl::dbfilter
