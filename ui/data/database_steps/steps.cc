/*
 * Upgrades a database file from schema version 1 up to 15, one version at a time. RunSteps calls
 * MigrationSteps in a loop, which picks the step for the current version, hands it a snapshot of
 * the version it leads to, and turns exceptions into errors; the new number is stored after each
 * step. Steps either extend tables in place or build a copy, fill it and swap it in, converting
 * stored protobuf values with temporary SQL functions. Inside a step failures travel as
 * exceptions, since both SQLite errors and StepFailure must end it at once.
 */
#include "ui/data/database_steps/steps.h"

#include "common/clock/clock.h"
#include "common/serial/legacy_type_urls.h"
#include "ui/data/database/values.h"
#include "kivo/common/geo/geo.pb.h"
#include "kivo/dns/dns.pb.h"
#include "kivo/geo/geo.pb.h"
#include "kivo/outbound/outbound.pb.h"
#include "kivo/router/router.pb.h"
#include "ui/data/database_steps/snapshots.h"
#include "ui/l10n/l10n.h"
#include "ui/utils/log.h"

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace corvane::database_steps {

namespace {

// A step's failure that is not SQLite's own.
struct StepFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// SQLite evaluates this anew for every row, so each copied row gets an id of its own. The
// remainder keeps it between 0 and 9223372036854775806.
constexpr std::string_view kRandomId = "(abs(random()) % 9223372036854775807)";

std::string Quote(std::string_view name) { return database::QuoteIdentifier(name); }

// A one-argument SQL function on the connection for the life of this object: it turns stored
// bytes into new bytes, and its error fails the statement that called it. Lets one INSERT ...
// SELECT convert a whole table instead of one statement per row.
class BytesFunction {
 public:
  using Fn = std::function<Result<std::string>(std::string_view)>;
  // SQLite receives the address of fn_, not a copy, so the object must stay where it is while
  // registered; that is why copying is deleted. The name is kept as a bare pointer too and must
  // outlive the object, as the string literals passed here do.
  BytesFunction(SQLite::Database& c, const char* name, Fn fn)
      : handle_(c.getHandle()), name_(name), fn_(std::move(fn)) {
    const int rc = sqlite3_create_function_v2(handle_, name_, 1, SQLITE_UTF8, &fn_, &Call, nullptr,
                                              nullptr, nullptr);
    if (rc != SQLITE_OK) throw SQLite::Exception(handle_, rc);
  }
  // Registering the name again with null callbacks removes the function. Statements that use it
  // should be finished by then, so callers declare them after this object or run them through
  // exec.
  ~BytesFunction() {
    sqlite3_create_function_v2(handle_, name_, 1, SQLITE_UTF8, nullptr, nullptr, nullptr, nullptr,
                               nullptr);
  }
  BytesFunction(const BytesFunction&) = delete;
  BytesFunction& operator=(const BytesFunction&) = delete;

 private:
  // Called by SQLite for each row. The view is valid only during the call, and the result is
  // handed back as a blob whatever type the argument had.
  static void Call(sqlite3_context* ctx, int, sqlite3_value** argv) {
    const Fn& fn = *static_cast<const Fn*>(sqlite3_user_data(ctx));
    // The pointer is null for NULL and for an empty blob, and both reach the converter as empty
    // bytes. The blob is fetched before its size, the order SQLite recommends, because fetching
    // may convert the value.
    const void* data = sqlite3_value_blob(argv[0]);
    const std::string_view bytes(data ? static_cast<const char*>(data) : "",
                                 static_cast<size_t>(sqlite3_value_bytes(argv[0])));
    Result<std::string> out = quarl::Err(quarl::errors::New("conversion failed"));
    // A C++ exception must not pass through SQLite's C frames, so it is caught here and reported
    // as an SQL error, which makes the calling statement fail.
    try {
      out = fn(bytes);
    } catch (const std::exception& e) {
      out = quarl::Err(quarl::errors::New(e.what()));
    }
    if (!out) {
      sqlite3_result_error(ctx, out.error().Message().c_str(), -1);
      return;
    }
    // SQLITE_TRANSIENT makes SQLite copy the bytes at once, since `out` is gone when this function
    // returns.
    sqlite3_result_blob64(ctx, out->data(), out->size(), SQLITE_TRANSIENT);
  }

  sqlite3* handle_;
  const char* name_;
  Fn fn_;
};

// The variant for code running inside an SQL function: it returns the error instead of throwing.
// Empty bytes decode to a message with default values, as protobuf defines it.
template <class M>
Result<M> DecodeValue(std::string_view bytes, std::string_view where) {
  M m;
  if (!m.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return quarl::Err(quarl::errors::New(
        fmt::format("{}: cannot decode {}", where, M::descriptor()->full_name())));
  }
  return m;
}

// Drops `table` and gives `copy` its name. The legacy rename leaves the views and triggers of other
// tables that name this one alone.
void ReplaceTable(SQLite::Database& c, const std::string& copy, const std::string& table) {
  // This also deletes the table's own indexes and triggers, so a caller that wants them back must
  // read their SQL beforehand, as RebuildTable does.
  c.exec(fmt::format("DROP TABLE {}", Quote(table)));
  // When the caller already works in legacy mode, the setting is left as found instead of being
  // switched off at the end.
  const bool legacy = c.execAndGet("PRAGMA legacy_alter_table").getInt() != 0;
  if (legacy) {
    c.exec(fmt::format("ALTER TABLE {} RENAME TO {}", Quote(copy), Quote(table)));
    return;
  }
  // The switch belongs to the connection, not to the transaction: put it back on every path.
  c.exec("PRAGMA legacy_alter_table = 1");
  try {
    c.exec(fmt::format("ALTER TABLE {} RENAME TO {}", Quote(copy), Quote(table)));
  } catch (...) {
    c.exec("PRAGMA legacy_alter_table = 0");
    throw;
  }
  c.exec("PRAGMA legacy_alter_table = 0");
}

std::string Blob(const SQLite::Column& col) {
  return std::string(static_cast<const char*>(col.getBlob()), col.getBytes());
}

// Binds a blob by pointer and length, so zero bytes inside a serialized message are kept.
// SQLiteCpp's bind copies the data, so callers may pass a temporary.
void BindBytes(SQLite::Statement& st, int index, const std::string& bytes) {
  st.bind(index, bytes.data(), static_cast<int>(bytes.size()));
}

// The throwing counterpart of DecodeValue, for step code that runs outside an SQL function, where
// an exception ends the step.
template <class M>
M Decode(const std::string& bytes, std::string_view where) {
  M m;
  if (!m.ParseFromString(bytes)) {
    throw StepFailure(fmt::format("{}: cannot decode {}", where, M::descriptor()->full_name()));
  }
  return m;
}

// The CREATE has IF NOT EXISTS, so a table already in the file is left as it is. A name the target
// version does not know is a failure, not a skip.
void CreateTable(SQLite::Database& c, Snapshot& s, std::string_view table) {
  const SnapshotTable* t = s.Table(table);
  if (!t) throw StepFailure(fmt::format("version {} has no table {}", s.version(), table));
  c.exec(t->CreateSql());
}

// An unknown table and an unknown column both end in an empty statement, which is reported before
// SQLite sees anything.
void AddColumn(SQLite::Database& c, Snapshot& s, std::string_view table, std::string_view column) {
  const SnapshotTable* t = s.Table(table);
  const std::string sql = t ? t->AddColumnSql(column) : std::string();
  if (sql.empty()) {
    throw StepFailure(fmt::format("version {} has no column {}.{}", s.version(), table, column));
  }
  c.exec(sql);
}

// The names go in unquoted, so they must be plain identifiers; the callers pass literals.
void DropColumn(SQLite::Database& c, std::string_view table, std::string_view column) {
  c.exec(fmt::format("ALTER TABLE {} DROP COLUMN {}", table, column));
}

void Rebuild(SQLite::Database& c, Snapshot& s, std::string_view table,
             const std::map<std::string, std::string>& expressions = {},
             const std::set<std::string>& new_columns = {}) {
  const SnapshotTable* t = s.Table(table);
  if (!t) throw StepFailure(fmt::format("version {} has no table {}", s.version(), table));
  RebuildTable(c, *t, expressions, new_columns);
}

// Runs `block`, logging its failure under `message` before passing it on.
void Logged(std::string_view message, const std::function<void()>& block) {
  // SQLite::Exception is itself a std::exception, so its handler must come first for the
  // SQLite-specific message to be logged.
  try {
    block();
  } catch (const SQLite::Exception& e) {
    utils::Logger().E(message, database::SqliteError(e).Message());
    throw;
  } catch (const std::exception& e) {
    utils::Logger().E(message, e.what());
    throw;
  }
}

// Before version 3 geo domains, apps and CIDRs carried a proxy flag; from 3 on they belong to a
// named set. Re-files every row of `table`, in the order read and under new ids, under the set its
// flag stands for (1 is proxy, anything else direct), its value decoded and encoded again.
void RefileFlagged(SQLite::Database& c, Snapshot& s, std::string_view table, std::string_view flag,
                   std::string_view value, std::string_view set_column, std::string_view proxy_set,
                   std::string_view direct_set, std::string_view set_table, std::string_view noun,
                   BytesFunction::Fn recode) {
  const std::string name(table);
  // One scan for the count and for which of the two sets the rows will need.
  const std::string is_proxy = fmt::format("(typeof({0}) = 'integer' AND {0} = 1)", Quote(flag));
  SQLite::Statement scan(c, fmt::format("SELECT count(*), ifnull(max({0}), 0), ifnull(min({0}), 1) "
                                        "FROM {1}",
                                        is_proxy, Quote(name)));
  scan.executeStep();
  const int64_t count = scan.getColumn(0).getInt64();
  const bool any_proxy = scan.getColumn(1).getInt() != 0;
  const bool any_direct = scan.getColumn(2).getInt() == 0;
  // Ends the read of the old table; a statement still open on it would keep the later DROP TABLE
  // from succeeding.
  scan.reset();
  utils::Logger().D(fmt::format("Saving {} {} before migration", count, noun));
  const SnapshotTable* shape = s.Table(table);
  if (!shape) throw StepFailure(fmt::format("version {} has no table {}", s.version(), table));
  const std::string copy = "tmp_for_copy_" + name;
  c.exec(shape->CreateSql(copy));
  {
    // The statement is declared after the function it calls, so it is finalized first. Both are
    // gone at the end of the block, before the old table is dropped.
    BytesFunction fn(c, "kivo_recode", std::move(recode));
    SQLite::Statement insert(
        c, fmt::format("INSERT INTO {0} ({1}, {2}) SELECT CASE WHEN {3} THEN ? ELSE ? END, "
                       "kivo_recode({2}) FROM {4}",
                       Quote(copy), Quote(set_column), Quote(value), is_proxy, Quote(name)));
    // The first parameter is the set for flagged rows, the second for the rest, matching the order
    // in the CASE. Columns of the copy not named in the INSERT take their defaults.
    insert.bind(1, std::string(proxy_set));
    insert.bind(2, std::string(direct_set));
    insert.exec();
  }
  ReplaceTable(c, copy, name);
  // The sets the rows now point at, so that their references hold; an existing set stays as it is.
  SQLite::Statement parent(
      c, fmt::format("INSERT OR IGNORE INTO {} (name) VALUES (?)", Quote(set_table)));
  for (const auto& [used, set] :
       {std::pair{any_proxy, proxy_set}, std::pair{any_direct, direct_set}}) {
    if (!used || count == 0) continue;
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so the reset
    // has to come before the bind on the second pass.
    parent.reset();
    parent.bind(1, std::string(set));
    parent.exec();
  }
  utils::Logger().D(fmt::format("Restored {} {}", count, noun));
}

// Plugged into RefileFlagged as the converter for one message type. A single value that cannot be
// decoded fails the whole INSERT ... SELECT, and with it the step.
template <class M>
Result<std::string> Recode(std::string_view bytes) {
  // One message per thread, cleared for each row: a table of 100,000 rows allocates once.
  thread_local M m;
  m.Clear();
  if (!m.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return quarl::Err(quarl::errors::New(
        fmt::format("stored value: cannot decode {}", M::descriptor()->full_name())));
  }
  return m.SerializeAsString();
}

// Adds the icon column and the new key table, which starts empty. The five columns leave
// ssh_servers together with the values stored in them.
void From1To2(SQLite::Database& c, Snapshot& s) {
  AddColumn(c, s, "apps", "icon");
  CreateTable(c, s, "common_ssh_keys");
  for (const char* column : {"port", "user", "password", "passphrase", "pub_key"}) {
    DropColumn(c, "ssh_servers", column);
  }
}

// The new tables come first because the refiling further down inserts rows into
// atomic_domain_sets, app_sets and atomic_ip_sets. Each converted table has its own Logged block,
// so the log tells which one failed.
void From2To3(SQLite::Database& c, Snapshot& s) {
  for (const char* table :
       {"outbound_handler_groups", "outbound_handler_group_relations", "atomic_domain_sets",
        "great_domain_sets", "atomic_ip_sets", "great_ip_sets", "app_sets", "custom_route_modes",
        "handler_selectors"}) {
    CreateTable(c, s, table);
  }

  Logged("Error migrating outboundHandlers", [&] {
    const int64_t count = c.execAndGet("SELECT count(*) FROM outbound_handlers").getInt64();
    utils::Logger().D(fmt::format("Saving {} outbound handlers before migration", count));
    const std::string copy = "tmp_for_copy_outbound_handlers";
    c.exec(s.Table("outbound_handlers")->CreateSql(copy));
    {
      // The node's settings become the single outbound of a handler configuration.
      BytesFunction wrap(c, "kivo_wrap_outbound",
                         [](std::string_view bytes) -> Result<std::string> {
                           auto outbound = DecodeValue<kivo::outbound::OutboundHandlerConfig>(
                               bytes, "outbound_handlers.config");
                           if (!outbound) return quarl::Err(outbound.error());
                           kivo::outbound::HandlerConfig config;
                           *config.mutable_outbound() = std::move(*outbound);
                           return config.SerializeAsString();
                         });
      // Ids and sub_id are carried over, while the columns new in this version start as not
      // selected and with empty texts. An undecodable config raises an SQL error and stops the
      // copy.
      c.exec(fmt::format(
          "INSERT INTO {} (id, selected, country_code, sni, server_ip, config, sub_id) SELECT id, "
          "0, '', '', '', kivo_wrap_outbound(config), sub_id FROM outbound_handlers",
          Quote(copy)));
    }
    ReplaceTable(c, copy, "outbound_handlers");
  });

  Rebuild(c, s, "subscriptions");

  Logged("Error migrating geoDomains", [&] {
    // The set names are stored data: each refiled row refers to its set by this text, and the same
    // text is inserted as the set's name.
    RefileFlagged(c, s, "geo_domains", "go_proxy", "geo_domain", "domain_set_name", "自定义代理",
                  "自定义直连", "atomic_domain_sets", "geo domains",
                  Recode<kivo::common::geo::Domain>);
  });
  Logged("Error migrating apps", [&] {
    RefileFlagged(c, s, "apps", "proxy", "app_id", "app_set_name", "代理", "直连", "app_sets",
                  "apps", Recode<kivo::router::AppId>);
  });
  Logged("Error migrating cidrs", [&] {
    RefileFlagged(c, s, "cidrs", "proxy", "cidr", "ip_set_name", "自定义代理", "自定义直连",
                  "atomic_ip_sets", "cidrs", Recode<kivo::common::geo::CIDR>);
  });
}

void From3To4(SQLite::Database& c, Snapshot& s) {
  for (const char* table : {"selector_handler_group_relations", "selector_handler_relations",
                            "selector_subscription_relations"}) {
    CreateTable(c, s, table);
  }
}

// Builds three rules in a fixed order. For tags "a" and "b", the first sends A and AAAA queries
// for both to the fake server, the second names the proxy server for both without listing query
// types, and the third names the direct server with no tags or types.
kivo::dns::DnsRules ProxyDnsRules(const std::vector<std::string>& tags) {
  kivo::dns::DnsRules rules;
  auto* fake = rules.add_rules();
  fake->set_dns_server_name("Fake DNS Server");
  for (const std::string& t : tags) fake->add_domain_tags(t);
  fake->add_included_types(kivo::dns::DnsType_A);
  fake->add_included_types(kivo::dns::DnsType_AAAA);
  fake->set_rule_name("代理域名(proxy domains) A/AAAA");
  auto* proxy = rules.add_rules();
  proxy->set_dns_server_name("Proxy DNS Server");
  for (const std::string& t : tags) proxy->add_domain_tags(t);
  proxy->set_rule_name("代理域名(proxy domains)");
  auto* direct = rules.add_rules();
  direct->set_dns_server_name("Direct DNS Server");
  direct->set_rule_name("直连域名(direct domains)");
  return rules;
}

// Copies the opposite name out of each stored domain set into its own column, then replaces the
// list of proxy DNS sets in every route mode with full DNS rules, and creates the table for DNS
// servers last.
void From4To5(SQLite::Database& c, Snapshot& s) {
  AddColumn(c, s, "great_domain_sets", "opposite_name");
  {
    std::vector<std::pair<std::string, std::string>> sets;  // name, opposite name
    SQLite::Statement read(c, "SELECT name, \"set\" FROM great_domain_sets");
    while (read.executeStep()) {
      const auto config =
          Decode<kivo::geo::GreatDomainSetConfig>(Blob(read.getColumn(1)), "great_domain_sets.set");
      sets.emplace_back(read.getColumn(0).getString(), config.opposite_name());
    }
    // Writing starts after all rows have been read into memory, so the scan never runs over a
    // table that is being changed.
    SQLite::Statement update(c, "UPDATE great_domain_sets SET opposite_name = ? WHERE name = ?");
    for (const auto& [name, opposite] : sets) {
      update.reset();
      update.bind(1, opposite);
      update.bind(2, name);
      update.exec();
    }
  }

  // The old lists must be in memory before their column is dropped below. The block also closes
  // the reading statement, which could otherwise stand in the way of the schema change.
  std::vector<std::pair<int64_t, std::string>> modes;  // id, domain_sets_proxy_dns
  {
    SQLite::Statement read(c, "SELECT * FROM custom_route_modes");
    while (read.executeStep()) {
      modes.emplace_back(read.getColumn("id").getInt64(),
                         read.getColumn("domain_sets_proxy_dns").getString());
    }
  }
  DropColumn(c, "custom_route_modes", "domain_sets_proxy_dns");
  AddColumn(c, s, "custom_route_modes", "dns_rules");
  SQLite::Statement update(c, "UPDATE custom_route_modes SET dns_rules = ? WHERE id = ?");
  for (const auto& [id, text] : modes) {
    // With exceptions switched off, malformed text gives a discarded value that is not an array,
    // so bad JSON and JSON of another kind meet the same check.
    const nlohmann::json list = nlohmann::json::parse(text, nullptr, false);
    if (!list.is_array()) {
      throw StepFailure(
          fmt::format("custom_route_modes {}: domain_sets_proxy_dns is not a JSON array", id));
    }
    std::vector<std::string> tags;
    // Elements that are not strings are kept as their JSON text: ["x", 5] gives the tags "x" and
    // "5".
    for (const nlohmann::json& e : list)
      tags.push_back(e.is_string() ? e.get<std::string>() : e.dump());
    // A mode with an empty list gets no rules and keeps whatever the new column's definition gave
    // it.
    if (tags.empty()) continue;
    update.reset();
    BindBytes(update, 1, ProxyDnsRules(tags).SerializeAsString());
    update.bind(2, id);
    update.exec();
  }
  CreateTable(c, s, "dns_servers");
}

void From5To6(SQLite::Database& c, Snapshot& s) {
  AddColumn(c, s, "outbound_handler_groups", "place_on_top");
  AddColumn(c, s, "subscriptions", "place_on_top");
  for (const char* table : {"atomic_domain_sets", "app_sets", "atomic_ip_sets"}) {
    AddColumn(c, s, table, "clash_rule_urls");
  }
}

// Brings in updated_at by two routes: some tables are extended in place, others rebuilt. In a
// rebuild, a name listed as new is left out of the copy, so the column default fills it.
void From6To7(SQLite::Database& c, Snapshot& s) {
  const std::set<std::string> stamped = {"updated_at"};
  Rebuild(c, s, "outbound_handlers", {}, stamped);
  AddColumn(c, s, "outbound_handler_groups", "updated_at");
  Rebuild(c, s, "subscriptions", {}, stamped);
  for (const char* table :
       {"atomic_domain_sets", "great_domain_sets", "app_sets", "atomic_ip_sets", "great_ip_sets"}) {
    AddColumn(c, s, table, "updated_at");
  }
  // The expression takes the place of the stored id, so every DNS server is copied under a new
  // random one.
  Rebuild(c, s, "dns_servers", {{"id", std::string(kRandomId)}}, stamped);
  AddColumn(c, s, "ssh_servers", "updated_at");
  Rebuild(c, s, "custom_route_modes", {}, stamped);
  AddColumn(c, s, "handler_selectors", "updated_at");
  for (const char* table : {"selector_handler_relations", "selector_subscription_relations",
                            "selector_handler_group_relations"}) {
    // "id" is listed both as an expression and as new. RebuildTable looks at expressions first, so
    // the random id is written instead of the column being left out.
    Rebuild(c, s, table, {{"id", std::string(kRandomId)}}, {"id"});
  }
}

void From7To8(SQLite::Database& c, Snapshot& s) {
  AddColumn(c, s, "atomic_domain_sets", "geo_url");
  AddColumn(c, s, "atomic_ip_sets", "geo_url");
}

// Existing route modes receive a JSON list of two server names, and servers with exactly those
// names are inserted afterwards. The names in the list and in the two configs must stay the same,
// since nothing else links them.
void From8To9(SQLite::Database& c, Snapshot& s, const StepOptions& options) {
  Rebuild(c, s, "custom_route_modes",
          {{"internal_dns_servers", "'[\"internal-dns-direct\",\"internal-dns-proxy\"]'"}},
          {"internal_dns_servers"});

  kivo::dns::DnsServerConfig direct;
  direct.set_name("internal-dns-direct");
  direct.mutable_plain_dns_server()->set_use_default_dns(true);
  direct.mutable_plain_dns_server()->add_addresses("1.1.1.1:53");
  if (options.country == "CN") direct.mutable_plain_dns_server()->add_addresses("223.5.5.5:53");
  if (options.country == "RU") direct.mutable_plain_dns_server()->add_addresses("77.88.8.8:53");
  kivo::dns::DnsServerConfig proxy;
  proxy.set_name("internal-dns-proxy");
  proxy.mutable_plain_dns_server()->add_addresses("1.1.1.1:53");

  // OR IGNORE: a file that already holds either name would otherwise fail this step at every
  // opening, and its owner would never see the data again.
  SQLite::Statement insert(
      c, "INSERT OR IGNORE INTO dns_servers (updated_at, name, dns_server) VALUES (?, ?, ?)");
  // Taken once, so both servers carry the same timestamp.
  const std::string now = database::FormatLocalDateTime(quarl::clock::WallNow());
  for (const kivo::dns::DnsServerConfig* config : {&direct, &proxy}) {
    insert.reset();
    insert.bind(1, now);
    insert.bind(2, config->name());
    BindBytes(insert, 3, config->SerializeAsString());
    insert.exec();
  }
}

void From9To10(SQLite::Database& c, Snapshot& s) {
  AddColumn(c, s, "great_ip_sets", "opposite_name");
}

// Changes the type URL alone and leaves the packed settings bytes untouched. A handler without a
// protocol, or with a URL that has no entry in the table, stays as it is.
void RenewTypeUrl(kivo::outbound::OutboundHandlerConfig& h) {
  if (!h.has_protocol()) return;
  const std::string_view renewed = NewTypeUrl(h.protocol().type_url());
  if (!renewed.empty()) h.mutable_protocol()->set_type_url(std::string(renewed));
}

// Rewrites stored values without changing a table, so the snapshot goes unused. A config holds
// either one outbound or a chain, and in a chain every handler is renewed; one with neither is
// just encoded again.
void From10To11(SQLite::Database& c, Snapshot&) {
  BytesFunction renew(c, "kivo_renew_type_urls", [](std::string_view bytes) -> Result<std::string> {
    auto config = DecodeValue<kivo::outbound::HandlerConfig>(bytes, "outbound_handlers.config");
    if (!config) return quarl::Err(config.error());
    if (config->has_outbound()) {
      RenewTypeUrl(*config->mutable_outbound());
    } else if (config->has_chain()) {
      for (auto& h : *config->mutable_chain()->mutable_handlers()) RenewTypeUrl(h);
    }
    return config->SerializeAsString();
  });
  // Every row is written back, changed or not.
  c.exec("UPDATE outbound_handlers SET config = kivo_renew_type_urls(config)");
}

void From11To12(SQLite::Database& c, Snapshot& s) {
  AddColumn(c, s, "atomic_domain_sets", "inverse");
}

void From12To13(SQLite::Database& c, Snapshot& s) {
  utils::Logger().D("from12To13");
  AddColumn(c, s, "apps", "name");
}

// The copy in a rebuild reads each column of the target shape from the old table, so the two new
// columns have to be added before it. The rebuild then gives the table its version 14 constraints,
// which ADD COLUMN cannot change.
void From13To14(SQLite::Database& c, Snapshot& s) {
  AddColumn(c, s, "dns_servers", "concurrent_dns_server");
  AddColumn(c, s, "dns_servers", "serial_dns_server");
  Rebuild(c, s, "dns_servers");
}

void From14To15(SQLite::Database& c, Snapshot& s) {
  AddColumn(c, s, "subscriptions", "share_link_query_extra");
}

}  // namespace

// LC_ALL is asked before LANG, and the first one that is set and not empty decides, even if no
// country can be read from it. With neither set the result is empty, which selects no
// country-specific address in the step from 8 to 9.
std::string LocaleCountry() {
  for (const char* var : {"LC_ALL", "LANG"}) {
    const char* v = std::getenv(var);
    if (v != nullptr && *v != '\0') return l10n::ParseLocale(v).country;
  }
  return {};
}

// An empty result means that there is nothing to replace, which RenewTypeUrl takes as a sign to
// leave the value alone.
std::string_view NewTypeUrl(std::string_view old_type_url) {
  const auto& table = quarl::serial::LegacyTypeUrls();
  auto it = table.find(std::string(old_type_url));
  if (it == table.end()) return {};
  return it->second;
}

// SQLite cannot alter most constraints in place, so the table is created again under a temporary
// name, filled from the old one and swapped in. Old columns that the shape does not have are not
// copied and are gone afterwards.
void RebuildTable(SQLite::Database& c, const SnapshotTable& shape,
                  const std::map<std::string, std::string>& expressions,
                  const std::set<std::string>& new_columns) {
  const std::string table(shape.name());
  const std::string temp = "tmp_for_copy_" + table;
  const bool foreign_keys = c.execAndGet("PRAGMA foreign_keys").getInt() != 0;
  if (foreign_keys) c.exec("PRAGMA foreign_keys = OFF");
  c.exec("SAVEPOINT rebuild_table");
  try {
    std::vector<std::string> again;
    {
      // Dropping the table takes these objects with it, so their SQL is saved first. Rows without
      // SQL are automatic indexes, which the new CREATE TABLE makes by itself.
      SQLite::Statement read(c,
                             "SELECT sql FROM sqlite_master WHERE tbl_name = ? AND type IN "
                             "('index', 'trigger', 'view') AND sql IS NOT NULL");
      read.bind(1, table);
      while (read.executeStep()) again.push_back(read.getColumn(0).getString());
    }
    c.exec(shape.CreateSql(temp));
    // Two parallel lists, grown together so that position n of one matches position n of the
    // other. For columns id, name, updated_at with an expression X for id and updated_at marked
    // new, they end as "id, name" and "X, name".
    std::string into, from;
    for (const ColumnDef* col : shape.columns()) {
      const std::string name(col->name);
      std::string value;
      if (auto it = expressions.find(name); it != expressions.end()) {
        value = it->second;
      } else if (new_columns.contains(name)) {
        continue;
      } else {
        value = Quote(name);
      }
      if (!into.empty()) {
        into += ", ";
        from += ", ";
      }
      into += Quote(name);
      from += value;
    }
    c.exec(fmt::format("INSERT INTO {} ({}) SELECT {} FROM {}", Quote(temp), into, from,
                       Quote(table)));
    ReplaceTable(c, temp, table);
    // Runs after the swap because the saved statements name the table itself, not its temporary
    // copy.
    for (const std::string& sql : again) c.exec(sql);
    c.exec("RELEASE rebuild_table");
  } catch (...) {
    c.exec("ROLLBACK TO rebuild_table");
    c.exec("RELEASE rebuild_table");
    if (foreign_keys) c.exec("PRAGMA foreign_keys = ON");
    throw;
  }
  if (foreign_keys) c.exec("PRAGMA foreign_keys = ON");
}

Result<int> MigrationSteps(int version, SQLite::Database& c, const StepOptions& options) {
  using Step = void (*)(SQLite::Database&, Snapshot&);
  // Indexed by version minus one. The slot for version 8 is null because that step takes the
  // options as well and is called by name below; the null is never reached.
  static constexpr Step kSteps[] = {From1To2,   From2To3,   From3To4,   From4To5,  From5To6,
                                    From6To7,   From7To8,   nullptr,    From9To10, From10To11,
                                    From11To12, From12To13, From13To14, From14To15};
  // Keeps the index within the 14 entries: version 1 reads slot 0 and version 14 reads slot 13.
  // Version 15 is the newest and has no step.
  if (version < 1 || version > 14) {
    return quarl::Err(quarl::errors::New(fmt::format("Unknown migration from {}", version)));
  }
  // The snapshot is that of the version being reached, so a step from 5 creates and extends tables
  // as version 6 defines them.
  Snapshot snapshot(version + 1);
  try {
    if (version == 8) {
      From8To9(c, snapshot, options);
    } else {
      kSteps[version - 1](c, snapshot);
    }
  } catch (const SQLite::Exception& e) {
    return quarl::Err(database::SqliteError(e));
  } catch (const std::exception& e) {
    return quarl::Err(quarl::errors::New(e.what()));
  }
  return version + 1;
}

// Equal versions run nothing and return an empty error, which means success. A lower target is
// refused before the file is touched.
Error RunSteps(SQLite::Database& c, int from, int to, const StepOptions& options) {
  if (to < from) {
    return quarl::errors::New(fmt::format(
        "cannot go from version {} down to {}: migration steps can only upgrade", from, to));
  }
  int current = from;
  while (current < to) {
    Result<int> next = MigrationSteps(current, c, options);
    if (!next) return next.error();
    current = *next;
    try {
      c.exec(fmt::format("pragma user_version = {}", current));
    } catch (const SQLite::Exception& e) {
      return database::SqliteError(e);
    }
  }
  return {};
}

// Replaces any upgrade callback already in the options and leaves the other settings as they came.
// The target is the application's current schema version, whatever version the file starts from.
database::OpenOptions WithUpgradeSteps(database::OpenOptions options) {
  options.upgrade = [](SQLite::Database& c, int from) {
    return RunSteps(c, from, database::kSchemaVersion);
  };
  return options;
}

}  // namespace corvane::database_steps
