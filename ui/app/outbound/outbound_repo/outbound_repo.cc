/*
 * Turns calls about nodes, groups and subscriptions into SQL jobs on the database and hands back
 * typed rows. Reads build their SQL first and pass a lambda holding its own copies of the
 * arguments to Run; watches do the same through Watch. Writes take one of two routes: plain
 * updates inside Run or Transaction, which queue nothing for sync, or the synced operations, which
 * do. Failures travel as a Result, except inside watch reads, which have to throw. The only state
 * kept here between calls is the name cache, filled by getHandlerName.
 */
#include "ui/app/outbound/outbound_repo/outbound_repo.h"

#include "ui/data/database/synced.h"
#include "ui/utils/log.h"

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include <charconv>
#include <memory>
#include <set>
#include <unordered_map>

namespace corvane::outbound_repo {

namespace synced = database::synced;
using database::AppDatabase;
using database::SqlValue;
using database::ValueSet;

namespace {

// Ends without a space or a clause, so whatever is appended must begin with a space, as " WHERE "
// and " ORDER BY " do below.
constexpr const char* kSelectHandlers = "SELECT * FROM \"outbound_handlers\"";

// The shared node query: the given filters joined by AND in a fixed order, then one ordering.
std::pair<std::string, std::vector<SqlValue>> HandlersQuery(const HandlerFilter& f) {
  // Conditions and arguments grow side by side: a condition with a placeholder pushes its value at
  // the same moment, one without pushes none. Binding is by position, so breaking this pairing
  // would shift every later value onto the wrong column.
  std::vector<std::string> where;
  std::vector<SqlValue> args;
  if (f.subId) {
    where.push_back("\"sub_id\" = ?");
    args.push_back(*f.subId);
  }
  if (f.usable) where.push_back("\"ok\" >= 0");
  if (f.ok) {
    where.push_back("\"ok\" = ?");
    args.push_back(*f.ok);
  }
  if (f.selected) {
    where.push_back("\"selected\" = ?");
    args.push_back(int64_t{*f.selected ? 1 : 0});
  }
  if (f.country) {
    where.push_back("\"country_code\" = ?");
    args.push_back(*f.country);
  }
  std::string order;
  // Speed order is tested first, so when both orders are asked for, the ping condition is not
  // added either and nodes without a measured ping stay in the list.
  if (f.orderBySpeed1MBDesc) {
    order = " ORDER BY \"speed\" DESC";
  } else if (f.orderByPingAsc) {
    where.push_back("\"ping\" > 0");
    order = " ORDER BY \"ping\" ASC";
  } else {
    order = " ORDER BY \"id\" ASC";
  }
  std::string sql = kSelectHandlers;
  // With subId 7 and usable given, this yields WHERE "sub_id" = ? AND "ok" >= 0. With no
  // conditions the loop adds nothing and the whole table is selected.
  for (size_t i = 0; i < where.size(); ++i) sql += (i == 0 ? " WHERE " : " AND ") + where[i];
  sql += order;
  // LIMIT is the last placeholder in the text, so its value has to be pushed after those of all
  // the conditions.
  if (f.limit) {
    sql += " LIMIT ?";
    args.push_back(*f.limit);
  }
  return {sql, args};
}

// Narrows a row list to its first row for lookups by id. An error is passed on; an empty list
// becomes a successful result holding no value, so callers must test both the Result and the
// optional inside it.
template <class Row>
Result<std::optional<Row>> First(Result<std::vector<Row>> rows) {
  if (!rows) return quarl::Err(rows.error());
  if (rows->empty()) return std::optional<Row>();
  return std::optional<Row>(std::move(rows->front()));
}

// Runs one statement that returns no rows and turns a SQLite exception into an error Result, which
// lets removeSubscription choose between stopping and trying something else.
Result<void> Exec(SQLite::Database& c, const std::string& sql, const std::vector<SqlValue>& args) {
  try {
    SQLite::Statement s(c, sql);
    for (size_t i = 0; i < args.size(); ++i) {
      // SQLite numbers its parameters from 1 while the vector starts at 0.
      database::BindValue(s, static_cast<int>(i + 1), args[i]);
    }
    s.exec();
    return {};
  } catch (const SQLite::Exception& e) {
    return quarl::Err(database::SqliteError(e));
  }
}

// Builds the placeholders for an IN list: 3 gives "?, ?, ?" and 0 gives an empty text.
std::string Marks(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i ? ", ?" : "?";
  return out;
}

// Reads a decimal id without throwing and accepts it only if the whole text is the number. "42"
// gives 42, while an empty text, "42a" and a value beyond 64 bits give nothing.
std::optional<int64_t> ParseId(std::string_view text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops quietly at the first character that is not a digit, so the end position must
  // be compared as well as the error code.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

// --- Name cache ---

std::optional<std::string> NameCache::Get(const std::string& key) const {
  // The name is copied out under the lock, so a later Put that replaces or drops the entry cannot
  // touch what the caller holds.
  std::lock_guard lock(mu_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

// Keeps values_ and order_ holding the same keys, each once in order_. With capacity 2, putting a,
// b, a again and then c drops a: rewriting a key does not make it younger.
void NameCache::Put(const std::string& key, std::string value) {
  std::lock_guard lock(mu_);
  auto it = values_.find(key);
  if (it != values_.end()) {
    it->second = std::move(value);
    return;
  }
  // With no capacity the size test below would hold on an empty cache, and front() on an empty
  // deque is undefined.
  if (capacity_ == 0) return;
  if (values_.size() >= capacity_) {
    // The map entry goes first because front() is a reference into the deque, which pop_front
    // ends.
    values_.erase(order_.front());
    order_.pop_front();
  }
  values_.emplace(key, std::move(value));
  order_.push_back(key);
}

size_t NameCache::Size() const {
  std::lock_guard lock(mu_);
  return values_.size();
}

// --- Nodes, reading ---

Task<Result<std::optional<OutboundHandler>>> OutboundRepo::getHandlerById(int64_t id) {
  auto read = [id](SQLite::Database& c) {
    return First(synced::selectRows<OutboundHandler>(
        c, std::string(kSelectHandlers) + " WHERE \"id\" = ?", {id}));
  };
  co_return co_await db()->Run(std::move(read));
}

// Looks the ids up one after another, so the result follows the order given and repeats a node
// whose id is repeated. Ids not stored are skipped, which means the result can be shorter than the
// input and must not be matched to it by position. The first failed lookup discards what was
// gathered. Each lookup is a separate job, so a write may land between two of them.
Task<Result<std::vector<OutboundHandler>>> OutboundRepo::getHandlersByIds(
    std::vector<int64_t> ids) {
  std::vector<OutboundHandler> out;
  for (int64_t id : ids) {
    Result<std::optional<OutboundHandler>> node = co_await getHandlerById(id);
    if (!node) co_return quarl::Err(node.error());
    if (*node) out.push_back(std::move(**node));
  }
  co_return out;
}

Task<Result<std::vector<OutboundHandler>>> OutboundRepo::getAllHandlers() {
  auto read = [](SQLite::Database& c) {
    return synced::selectRows<OutboundHandler>(c, kSelectHandlers);
  };
  co_return co_await db()->Run(std::move(read));
}

Task<Result<std::vector<OutboundHandler>>> OutboundRepo::getHandlers(HandlerFilter filter) {
  // These are cleared before the query is built, since HandlersQuery would otherwise honour them;
  // clearing the ping order also keeps out its condition on ping.
  filter.limit.reset();
  filter.orderByPingAsc = false;
  auto [sql, args] = HandlersQuery(filter);
  auto read = [sql, args](SQLite::Database& c) {
    return synced::selectRows<OutboundHandler>(c, sql, args);
  };
  co_return co_await db()->Run(std::move(read));
}

database::WatchHandle OutboundRepo::getHandlersStream(
    HandlerFilter filter, Listener<std::vector<OutboundHandler>> listener) {
  // Clearing happens before the query is built, so neither the conditions nor their arguments for
  // these fields reach the watch.
  filter.subId.reset();
  filter.ok.reset();
  filter.country.reset();
  auto [sql, args] = HandlersQuery(filter);
  std::function<std::vector<OutboundHandler>(SQLite::Database&)> read =
      [sql, args](SQLite::Database& c) {
        auto rows = synced::selectRows<OutboundHandler>(c, sql, args);
        // The read function returns bare rows and has no place for an error, so a failed select
        // can leave it only as an exception.
        if (!rows) throw std::runtime_error(rows.error().Message());
        return std::move(*rows);
      };
  return db()->Watch<std::vector<OutboundHandler>>({"outbound_handlers"}, std::move(read),
                                                   std::move(listener));
}

Task<Result<std::vector<OutboundHandler>>> OutboundRepo::getHandlersByGroup(std::string group) {
  // Only h.* is selected, so the membership columns do not mix with those of the node row. The
  // query sets no order, so callers should not rely on one.
  auto read = [group](SQLite::Database& c) {
    return synced::selectRows<OutboundHandler>(
        c,
        "SELECT h.* FROM \"outbound_handlers\" h INNER JOIN \"outbound_handler_group_relations\" r "
        "ON r.\"handler_id\" = h.\"id\" WHERE r.\"group_name\" = ?",
        {group});
  };
  co_return co_await db()->Run(std::move(read));
}

// A stored group is resolved by name through the membership table, while both subscription forms
// are resolved by id through the nodes' sub_id. These are separate links: a node can belong to a
// subscription and to several groups at once.
Task<Result<std::vector<OutboundHandler>>> OutboundRepo::getHandlersByNodeGroup(NodeGroup group) {
  if (auto* g = std::get_if<OutboundHandlerGroup>(&group)) {
    co_return co_await getHandlersByGroup(g->name);
  }
  std::optional<int64_t> sub;
  if (auto* s = std::get_if<Subscription>(&group)) sub = s->id;
  if (auto* s = std::get_if<MySubscription>(&group)) sub = s->id;
  if (!sub) co_return std::vector<OutboundHandler>();
  HandlerFilter filter;
  filter.subId = sub;
  co_return co_await getHandlers(std::move(filter));
}

Task<Result<std::vector<std::string>>> OutboundRepo::getAllCountryCodes() {
  // The return type is written out because the two returns have different types, a vector and an
  // error, and could not be deduced.
  auto read = [](SQLite::Database& c) -> Result<std::vector<std::string>> {
    try {
      SQLite::Statement s(c,
                          "SELECT \"country_code\" FROM \"outbound_handlers\" WHERE "
                          "\"country_code\" IS NOT NULL AND \"country_code\" != ''");
      // The set also removes duplicates, so many nodes of one country yield a single code.
      std::set<std::string> codes;  // byte order, which is character-code order
      while (s.executeStep()) codes.insert(s.getColumn(0).getString());
      return std::vector<std::string>(codes.begin(), codes.end());
    } catch (const SQLite::Exception& e) {
      return quarl::Err(database::SqliteError(e));
    }
  };
  co_return co_await db()->Run(std::move(read));
}

// Resolves an identifier in steps: fixed names, the cache, then the database. A plain "42" is node
// 42; in "7-42" the part after the last dash is the node, and the name gets a landing symbol in
// front. Every failure returns the identifier itself, so the caller always has something to show.
Task<std::string> OutboundRepo::getHandlerName(std::string id) {
  if (id == "direct" || id.empty()) co_return id;
  if (auto cached = names_.Get(id)) co_return *cached;
  const size_t dash = id.rfind('-');
  const bool landing = dash != std::string::npos;
  const std::string number = landing ? id.substr(dash + 1) : id;
  std::optional<int64_t> node_id = ParseId(number);
  if (!node_id) {
    utils::Logger().E(fmt::format(
        "getHandlerName error: FormatException: Invalid number: {}. id: {}", number, id));
    co_return id;
  }
  Result<std::optional<OutboundHandler>> node = co_await getHandlerById(*node_id);
  if (!node) {
    utils::Logger().E(fmt::format("getHandlerName error: {}. id: {}", node.error().Message(), id));
    co_return id;
  }
  // Misses and errors return before the Put below, so they are not cached and a node stored later
  // is found on the next call.
  if (!*node) co_return id;
  std::string name = (*node)->name();
  if (landing) name = "\U0001F6EC" + name;
  // The key is the full identifier, not the node number, because "42" and "7-42" name the same
  // node but display differently.
  names_.Put(id, name);
  co_return name;
}

// --- Nodes, writing ---

namespace {

// Maps the given fields to their columns and leaves the others out, so an unset field is not
// written as NULL. Flags are stored as 1 or 0. No update stamp is set, and an update with no
// fields gives an empty set, which callers have to handle.
ValueSet ValuesOf(const HandlerUpdate& u) {
  ValueSet values;
  if (u.country) values.Set("country_code", *u.country);
  if (u.ok) values.Set("ok", *u.ok);
  if (u.ping) values.Set("ping", *u.ping);
  if (u.pingTestTime) values.Set("ping_test_time", *u.pingTestTime);
  if (u.selected) values.Set("selected", int64_t{*u.selected ? 1 : 0});
  if (u.serverIp) values.Set("server_ip", *u.serverIp);
  if (u.speed) values.Set("speed", *u.speed);
  if (u.speedTestTime) values.Set("speed_test_time", *u.speedTestTime);
  return values;
}

// Each entry's values written to the node of its id, in the caller's transaction, by one
// statement per set of columns prepared once: for a batch of test results, preparing the
// statement again for every row cost more than writing the rows. An id not stored changes
// nothing. The columns are this file's own, never outside input.
Result<void> UpdateEach(SQLite::Database& c, const std::vector<std::pair<int64_t, ValueSet>>& rows) {
  const database::Table& table = OutboundHandler::table();
  // Keyed by the SQL text, so entries that set the same columns share one statement. The map lives
  // for this call only, and its statements are finalized on every way out, errors included.
  std::unordered_map<std::string, std::unique_ptr<SQLite::Statement>> prepared;
  try {
    for (const auto& [id, values] : rows) {
      // An empty set would produce an UPDATE with nothing after SET, which is not valid SQL.
      if (values.Empty()) continue;
      // Values are checked before anything of this entry is bound; the first failure ends the
      // whole batch with the column and its message.
      auto failures = database::ValidateIntegrity(table, values, false);
      if (!failures.empty()) {
        return quarl::Err(quarl::errors::New(fmt::format("{}: {}", failures.front().field,
                                                         failures.front().message)));
      }
      // For an entry with ok and ping the text has the form UPDATE ... SET "ok" = ?, "ping" = ?
      // WHERE "id" = ?. Values are left out of the text, which is what makes it reusable across
      // rows.
      std::string sql = "UPDATE " + database::QuoteIdentifier(table.name) + " SET ";
      bool first = true;
      for (const auto& [column, value] : values.Values()) {
        if (!first) sql += ", ";
        first = false;
        sql += database::QuoteIdentifier(column) + " = ?";
      }
      sql += " WHERE \"id\" = ?";
      // Indexing inserts an empty pointer for a text seen for the first time, and the next line
      // fills it.
      auto& statement = prepared[sql];
      if (!statement) statement = std::make_unique<SQLite::Statement>(c, sql);
      int i = 1;
      // Walks the values in the same order as the loop that wrote the SET list, so the positions
      // agree. Afterwards i stands one past the last column, the place of the id: with two columns
      // the id is parameter 3.
      for (const auto& [column, value] : values.Values()) database::BindValue(*statement, i++, value);
      database::BindValue(*statement, i, id);
      statement->exec();
      // A statement that has been stepped must be reset before SQLite accepts new bindings, and
      // the next entry with the same columns binds this one again.
      statement->reset();
      statement->clearBindings();
    }
  } catch (const SQLite::Exception& e) {
    return quarl::Err(database::SqliteError(e));
  }
  return {};
}

}  // namespace

// Writes the given fields and returns the node as it stands after the write, both from a single
// statement, so no other write can slip in between. An id not stored yields an empty optional, not
// an error.
Task<Result<std::optional<OutboundHandler>>> OutboundRepo::updateHandler(int64_t id,
                                                                         HandlerUpdate u) {
  ValueSet values = ValuesOf(u);
  // Nothing to set: the node as stored.
  if (values.Empty()) co_return co_await getHandlerById(id);
  auto write = [id, values](SQLite::Database& c) -> Result<std::optional<OutboundHandler>> {
    std::vector<OutboundHandler> rows;
    auto n = database::UpdateReturning(c, OutboundHandler::table(), values, ValueSet{{"id", id}},
                                       synced::detail::Collect(&rows));
    if (!n) return quarl::Err(n.error());
    if (rows.empty()) return std::optional<OutboundHandler>();
    return std::optional<OutboundHandler>(std::move(rows.front()));
  };
  co_return co_await db()->Run(std::move(write));
}

Task<Result<void>> OutboundRepo::updateHandlers(
    std::vector<std::pair<int64_t, HandlerUpdate>> updates) {
  if (updates.empty()) co_return Result<void>{};
  std::vector<std::pair<int64_t, ValueSet>> rows;
  rows.reserve(updates.size());
  // Column sets are prepared before the job is handed over, so the transaction spends its time on
  // writing only.
  for (const auto& [id, u] : updates) rows.emplace_back(id, ValuesOf(u));
  auto write = [rows = std::move(rows)](SQLite::Database& c) { return UpdateEach(c, rows); };
  co_return co_await db()->Transaction(std::move(write));
}

// Gives the same values to each id, so UpdateEach prepares one statement for the whole list. If
// none of the three values is given, each entry is empty and skipped, and the call succeeds
// without changing a row.
Task<Result<void>> OutboundRepo::updateHandlerFields(std::vector<int64_t> ids,
                                                     std::optional<int64_t> ok,
                                                     std::optional<int64_t> ping,
                                                     std::optional<double> speed) {
  ValueSet values;
  if (ok) values.Set("ok", *ok);
  if (ping) values.Set("ping", *ping);
  if (speed) values.Set("speed", *speed);
  std::vector<std::pair<int64_t, ValueSet>> rows;
  rows.reserve(ids.size());
  for (int64_t id : ids) rows.emplace_back(id, values);
  auto write = [rows = std::move(rows)](SQLite::Database& c) { return UpdateEach(c, rows); };
  co_return co_await db()->Transaction(std::move(write));
}

// Writes ready-made companions, which can carry any column, unlike HandlerUpdate. The first entry
// that fails to convert or to write ends the loop with its error, and later entries are not tried.
// The update is a plain one with no sync queue involved.
Task<Result<void>> OutboundRepo::updateHandlersTx(
    std::vector<std::pair<int64_t, database::OutboundHandlersCompanion>> changes) {
  auto write = [changes = std::move(changes)](SQLite::Database& c) -> Result<void> {
    for (const auto& [id, companion] : changes) {
      auto values = companion.toColumns();
      if (!values) return quarl::Err(values.error());
      auto n = database::Update(c, OutboundHandler::table(), *values, ValueSet{{"id", id}});
      if (!n) return quarl::Err(n.error());
    }
    return {};
  };
  co_return co_await db()->Transaction(std::move(write));
}

// Converts the whole node to a companion and writes it over the row of the same id through the
// synced update. The returned row is dropped; only success or failure is reported.
Task<Result<void>> OutboundRepo::replaceHandler(OutboundHandler node) {
  auto companion = node.toCompanion();
  if (!companion) co_return quarl::Err(companion.error());
  // The synced update stamps every table but this one: the stamp is ours to give.
  companion->updatedAt = std::optional<database::DateTime>(synced::Now());
  Result<OutboundHandler> row =
      co_await synced::updateById<OutboundHandler>(db(), node.id, std::move(*companion));
  if (!row) co_return quarl::Err(row.error());
  co_return Result<void>();
}

// Stores each config as a new node and adds it to the named group, creating the group if it does
// not exist yet. All rows are written in one job, and the nodes come back in the order of the
// configs. With no configs the group is still created and the list is empty.
Task<Result<std::vector<OutboundHandler>>> OutboundRepo::insertHandlersWithGroup(
    std::vector<kivo::outbound::HandlerConfig> configs, std::string groupName) {
  // Ids come from the loop's generator, before the job.
  std::vector<int64_t> new_ids;
  for (size_t i = 0; i < configs.size(); ++i) {
    auto id = ids_.generate();
    // A generator failure ends the call here, before anything has been written.
    if (!id) co_return quarl::Err(id.error());
    new_ids.push_back(*id);
  }
  auto body = [configs = std::move(configs), new_ids, groupName](
                  SQLite::Database& c,
                  synced::SyncQueue& q) -> Result<std::vector<OutboundHandler>> {
    auto group = synced::selectRows<OutboundHandlerGroup>(
        c, "SELECT * FROM \"outbound_handler_groups\" WHERE \"name\" = ?", {groupName});
    if (!group) return quarl::Err(group.error());
    if (group->empty()) {
      // Queued ahead of the memberships, which need it on the receiving device.
      database::OutboundHandlerGroupsCompanion g;
      g.name = groupName;
      auto made = synced::insertReturningOn<OutboundHandlerGroup>(c, q, g);
      if (!made) return quarl::Err(made.error());
    }
    std::vector<OutboundHandler> nodes;
    for (size_t i = 0; i < configs.size(); ++i) {
      database::OutboundHandlersCompanion n;
      n.id = new_ids[i];
      n.config = configs[i];
      auto node = synced::insertReturningOn<OutboundHandler>(c, q, n);
      if (!node) return quarl::Err(node.error());
      database::OutboundHandlerGroupRelationsCompanion r;
      r.groupName = groupName;
      // The membership takes the id from the stored row, so the node must be inserted first, and
      // the id must be read before the node is moved into the result below.
      r.handlerId = node->id;
      nodes.push_back(std::move(*node));
      auto rel = synced::insertReturningOn<OutboundHandlerGroupRelation>(c, q, r);
      if (!rel) return quarl::Err(rel.error());
    }
    return nodes;
  };
  co_return co_await synced::Job<std::vector<OutboundHandler>>(db(), std::move(body), true);
}

Task<Result<void>> OutboundRepo::removeHandlersByIds(std::vector<int64_t> ids) {
  co_return co_await synced::deleteById(db(), OutboundHandler::table(), std::move(ids));
}

// --- Groups ---

Task<Result<std::vector<OutboundHandlerGroup>>> OutboundRepo::getGroups() {
  auto read = [](SQLite::Database& c) {
    return synced::selectRows<OutboundHandlerGroup>(c, "SELECT * FROM \"outbound_handler_groups\"");
  };
  co_return co_await db()->Run(std::move(read));
}

database::WatchHandle OutboundRepo::getStreamOfGroups(
    Listener<std::vector<OutboundHandlerGroup>> listener) {
  std::function<std::vector<OutboundHandlerGroup>(SQLite::Database&)> read =
      [](SQLite::Database& c) {
        auto rows = synced::selectRows<OutboundHandlerGroup>(
            c, "SELECT * FROM \"outbound_handler_groups\"");
        if (!rows) throw std::runtime_error(rows.error().Message());
        return std::move(*rows);
      };
  return db()->Watch<std::vector<OutboundHandlerGroup>>({"outbound_handler_groups"},
                                                        std::move(read), std::move(listener));
}

Task<Result<void>> OutboundRepo::addHandlerGroup(std::string name) {
  database::OutboundHandlerGroupsCompanion g;
  g.name = std::move(name);
  Result<OutboundHandlerGroup> row =
      co_await synced::insertReturning<OutboundHandlerGroup>(db(), g);
  if (!row) co_return quarl::Err(row.error());
  co_return Result<void>();
}

// Uses a plain update in place of the synced one, so nothing is queued, and for that reason it
// sets the update stamp itself.
Task<Result<OutboundHandlerGroup>> OutboundRepo::updateOutboundHandlerGroup(std::string name,
                                                                            bool placeOnTop) {
  auto write = [name, placeOnTop](SQLite::Database& c) -> Result<OutboundHandlerGroup> {
    database::OutboundHandlerGroupsCompanion g;
    g.placeOnTop = placeOnTop;
    g.updatedAt = std::optional<database::DateTime>(synced::Now());
    auto values = g.toColumns();
    if (!values) return quarl::Err(values.error());
    std::vector<OutboundHandlerGroup> rows;
    auto n = database::UpdateReturning(c, OutboundHandlerGroup::table(), *values,
                                       ValueSet{{"name", name}}, synced::detail::Collect(&rows));
    if (!n) return quarl::Err(n.error());
    // An unknown name matches no row and is reported as an error, unlike updateHandler, which
    // answers with an empty optional.
    if (rows.size() != 1) {
      return quarl::Err(
          quarl::errors::New(fmt::format(fmt::runtime(synced::kNotOneRow), rows.size())));
    }
    return std::move(rows.front());
  };
  co_return co_await db()->Run(std::move(write));
}

Task<Result<void>> OutboundRepo::removeHandlerGroup(std::string name) {
  co_return co_await synced::deleteByName(db(), OutboundHandlerGroup::table(), std::move(name));
}

// Builds one membership row per id and inserts them together. It prepares no group row, unlike
// insertHandlersWithGroup, so the group should already exist.
Task<Result<void>> OutboundRepo::addHandlerToGroup(std::string group, std::vector<int64_t> ids) {
  std::vector<database::OutboundHandlerGroupRelationsCompanion> rows;
  for (int64_t id : ids) {
    database::OutboundHandlerGroupRelationsCompanion r;
    r.groupName = group;
    r.handlerId = id;
    rows.push_back(std::move(r));
  }
  co_return co_await synced::transactionInsert<OutboundHandlerGroupRelation>(db(), std::move(rows));
}

Task<Result<std::vector<std::string>>> OutboundRepo::getGroupNamesForHandler(int64_t id) {
  auto read = [id](SQLite::Database& c) -> Result<std::vector<std::string>> {
    // The membership row carries the group name itself, so no join with the group table is needed.
    // A node in no group gives an empty list.
    auto rows = synced::selectRows<OutboundHandlerGroupRelation>(
        c, "SELECT * FROM \"outbound_handler_group_relations\" WHERE \"handler_id\" = ?", {id});
    if (!rows) return quarl::Err(rows.error());
    std::vector<std::string> names;
    for (auto& r : *rows) names.push_back(std::move(r.groupName));
    return names;
  };
  co_return co_await db()->Run(std::move(read));
}

// --- Subscriptions ---

Task<Result<std::optional<Subscription>>> OutboundRepo::getSubById(int64_t id) {
  auto read = [id](SQLite::Database& c) {
    return First(synced::selectRows<Subscription>(
        c, "SELECT * FROM \"subscriptions\" WHERE \"id\" = ?", {id}));
  };
  co_return co_await db()->Run(std::move(read));
}

Task<Result<std::vector<Subscription>>> OutboundRepo::getAllSubs() {
  auto read = [](SQLite::Database& c) {
    return synced::selectRows<Subscription>(c, "SELECT * FROM \"subscriptions\"");
  };
  co_return co_await db()->Run(std::move(read));
}

Task<Result<std::vector<Subscription>>> OutboundRepo::getSubsByName(std::string name) {
  auto read = [name](SQLite::Database& c) {
    return synced::selectRows<Subscription>(c, "SELECT * FROM \"subscriptions\" WHERE \"name\" = ?",
                                            {name});
  };
  co_return co_await db()->Run(std::move(read));
}

database::WatchHandle OutboundRepo::getStreamOfSubs(
    std::optional<int64_t> limit, Listener<std::vector<MySubscription>> listener) {
  std::function<std::vector<MySubscription>(SQLite::Database&)> read =
      [limit](SQLite::Database& c) {
        // Descending order puts the pinned subscriptions first, and as LIMIT applies after
        // sorting, they are also the last to be cut. Among equally pinned rows the query fixes no
        // order.
        std::string sql = "SELECT * FROM \"subscriptions\" ORDER BY \"place_on_top\" DESC";
        std::vector<SqlValue> args;
        if (limit) {
          sql += " LIMIT ?";
          args.push_back(*limit);
        }
        auto rows = synced::selectRows<Subscription>(c, sql, args);
        if (!rows) throw std::runtime_error(rows.error().Message());
        std::vector<MySubscription> out;
        for (const auto& s : *rows) out.push_back(MySubscription::From(s));
        return out;
      };
  return db()->Watch<std::vector<MySubscription>>({"subscriptions"}, std::move(read),
                                                  std::move(listener));
}

Task<Result<Subscription>> OutboundRepo::insertSubscription(
    database::SubscriptionsCompanion companion) {
  co_return co_await synced::insertReturning<Subscription>(db(), std::move(companion));
}

// Copies only the given fields, so the companion leaves the others untouched. No stamp is set
// here, in contrast to replaceHandler, because the synced update provides it for this table.
Task<Result<Subscription>> OutboundRepo::updateSubscription(int64_t id, SubscriptionUpdate u) {
  database::SubscriptionsCompanion c;
  if (u.link) c.link = *u.link;
  if (u.name) c.name = *u.name;
  if (u.placeOnTop) c.placeOnTop = *u.placeOnTop;
  if (u.shareLinkQueryExtra) c.shareLinkQueryExtra = *u.shareLinkQueryExtra;
  co_return co_await synced::updateById<Subscription>(db(), id, std::move(c));
}

// Tries the ordinary synced delete first and returns if it works. Otherwise the error is logged
// and a second job clears the dependent rows by hand before deleting the subscription. The caller
// sees the error of the second attempt only.
Task<Result<void>> OutboundRepo::removeSubscription(int64_t id) {
  // Parentheses matter here: they make one element holding id, while braces would make a list of
  // two ids, 1 and id.
  std::vector<int64_t> just_this(1, id);
  Result<void> direct = co_await synced::deleteById(db(), Subscription::table(), just_this);
  if (direct) co_return direct;
  utils::Logger().E("removeSubscription: direct delete failed, trying fallback",
                    direct.error().Message());
  // The dependent rows one by one; other devices remove theirs through their own cascades when the
  // subscription's DELETE arrives, so only that one is queued.
  auto body = [id](SQLite::Database& c, synced::SyncQueue& q) -> Result<void> {
    if (auto r = Exec(c,
                      "DELETE FROM \"selector_subscription_relations\" WHERE "
                      "\"subscription_id\" = ?",
                      {id});
        !r) {
      return r;
    }
    // The node ids must be collected before the nodes are deleted, since the membership tables
    // know nodes only by id and sub_id is the only link to the subscription.
    std::vector<SqlValue> node_ids;
    try {
      SQLite::Statement s(c, "SELECT \"id\" FROM \"outbound_handlers\" WHERE \"sub_id\" = ?");
      s.bind(1, static_cast<int64_t>(id));
      while (s.executeStep()) node_ids.push_back(s.getColumn(0).getInt64());
    } catch (const SQLite::Exception& e) {
      return quarl::Err(database::SqliteError(e));
    }
    // A subscription without nodes has no such memberships, and the IN list would come out empty.
    if (!node_ids.empty()) {
      // One placeholder per node, so three nodes give "(?, ?, ?)", and node_ids can be bound as it
      // is to both deletes below.
      const std::string in = "(" + Marks(node_ids.size()) + ")";
      if (auto r =
              Exec(c, "DELETE FROM \"selector_handler_relations\" WHERE \"handler_id\" IN " + in,
                   node_ids);
          !r) {
        return r;
      }
      if (auto r = Exec(
              c, "DELETE FROM \"outbound_handler_group_relations\" WHERE \"handler_id\" IN " + in,
              node_ids);
          !r) {
        return r;
      }
    }
    // Runs after the membership deletes so that no membership row still points at a node being
    // removed.
    if (auto r = Exec(c, "DELETE FROM \"outbound_handlers\" WHERE \"sub_id\" = ?", {id}); !r) {
      utils::Logger().E("removeSubscription: deleting handlers failed, detaching handlers",
                        r.error().Message());
      // Clearing sub_id keeps the nodes but cuts their tie to the subscription, so the delete
      // below can still go ahead. Only if this fails too does the job end with an error.
      if (auto d = Exec(
              c, "UPDATE \"outbound_handlers\" SET \"sub_id\" = NULL WHERE \"sub_id\" = ?", {id});
          !d) {
        return d;
      }
    }
    // The one step that receives the queue; the deletes above use Exec, which has no access to it.
    return synced::deleteByIdOn(c, q, Subscription::table(), {id});
  };
  Result<void> fallback = co_await synced::Job<void>(db(), std::move(body), true);
  if (!fallback) utils::Logger().E("removeSubscription", fallback.error().Message());
  co_return fallback;
}

}  // namespace corvane::outbound_repo
