// Arbitrary subscription bodies through decoding and the rewrite of a subscription's nodes, on an
// in-memory copy of the user interface's tables: never a crash; the stored rows change only when
// the body decodes to nodes; then every decoded node has a row of the subscription, the other
// subscription's and the user's own nodes stay as they were, and new ids stay below 2^63 - 1.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "app/subscription/subscription.h"
#include "app/util/decode/decode.h"
#include "kivo/outbound/outbound.pb.h"

namespace {

// The user interface's definitions of the tables the rewrite reaches.
constexpr const char* kSchema = R"sql(
CREATE TABLE "subscriptions" ("updated_at" TEXT NULL, "id" INTEGER NOT NULL, "name" TEXT NOT NULL, "link" TEXT NOT NULL UNIQUE, "remaining_data" REAL NULL, "end_time" INTEGER NULL, "website" TEXT NOT NULL DEFAULT '', "description" TEXT NOT NULL DEFAULT '', "last_update" INTEGER NOT NULL, "last_success_update" INTEGER NOT NULL, "place_on_top" INTEGER NOT NULL DEFAULT 0 CHECK ("place_on_top" IN (0, 1)), "share_link_query_extra" TEXT NOT NULL DEFAULT '', PRIMARY KEY ("id"));
CREATE TABLE "outbound_handlers" ("updated_at" TEXT NULL, "id" INTEGER NOT NULL, "selected" INTEGER NOT NULL CHECK ("selected" IN (0, 1)), "country_code" TEXT NOT NULL, "sni" TEXT NOT NULL, "speed" REAL NOT NULL DEFAULT 0.0, "speed_test_time" INTEGER NOT NULL DEFAULT 0, "ping" INTEGER NOT NULL DEFAULT 0, "ping_test_time" INTEGER NOT NULL DEFAULT 0, "ok" INTEGER NOT NULL DEFAULT 0, "server_ip" TEXT NOT NULL, "config" BLOB NOT NULL, "support6" INTEGER NOT NULL DEFAULT 0, "support6_test_time" INTEGER NOT NULL DEFAULT 0, "sub_id" INTEGER NULL REFERENCES subscriptions (id) ON DELETE CASCADE, PRIMARY KEY ("id"));
CREATE TABLE "outbound_handler_groups" ("updated_at" TEXT NULL, "name" TEXT NOT NULL, "place_on_top" INTEGER NOT NULL DEFAULT 0 CHECK ("place_on_top" IN (0, 1)), PRIMARY KEY ("name"));
CREATE TABLE "outbound_handler_group_relations" ("group_name" TEXT NOT NULL REFERENCES outbound_handler_groups (name) ON DELETE CASCADE, "handler_id" INTEGER NOT NULL REFERENCES outbound_handlers (id) ON DELETE CASCADE, PRIMARY KEY ("group_name", "handler_id"));
CREATE TRIGGER prevent_stale_update_outbound_handlers BEFORE UPDATE ON outbound_handlers FOR EACH ROW WHEN NEW.updated_at IS NOT NULL AND OLD.updated_at IS NOT NULL AND julianday(OLD.updated_at) > julianday(NEW.updated_at) BEGIN SELECT RAISE(IGNORE); END;
CREATE TRIGGER prevent_stale_update_subscriptions BEFORE UPDATE ON subscriptions FOR EACH ROW WHEN NEW.updated_at IS NOT NULL AND OLD.updated_at IS NOT NULL AND julianday(OLD.updated_at) > julianday(NEW.updated_at) BEGIN SELECT RAISE(IGNORE); END;
)sql";

// Builds the stored form of a node. Tag and port vary while address and protocol type stay fixed,
// so two seeded nodes count as the same server exactly when their tag and port agree. The port is
// written as a range of one, from and to being equal.
std::string Node(const std::string& tag, uint32_t port) {
  kivo::outbound::HandlerConfig c;
  c.mutable_outbound()->set_tag(tag);
  c.mutable_outbound()->set_address("a.test");
  c.mutable_outbound()->add_ports()->set_from(port);
  c.mutable_outbound()->mutable_ports(0)->set_to(port);
  c.mutable_outbound()->mutable_protocol()->set_type_url(
      "type.googleapis.com/kivo.proxy.trojan.TrojanClientConfig");
  return c.SerializeAsString();
}

// id, sub_id (-1: none), config, description of the subscription
std::vector<std::string> Snapshot(SQLite::Database& db) {
  // Flattens the state into strings so that two snapshots compare with `==`. The config goes in as
  // hex because it is binary, and ping is included so that a row deleted and made anew under the
  // same id would still show.
  std::vector<std::string> rows;
  SQLite::Statement q(db,
                      "SELECT id, coalesce(sub_id, -1), hex(config), ping FROM outbound_handlers "
                      "ORDER BY id");
  while (q.executeStep()) {
    rows.push_back(q.getColumn(0).getString() + "/" + q.getColumn(1).getString() + "/" +
                   q.getColumn(2).getString() + "/" + q.getColumn(3).getString());
  }
  SQLite::Statement s(db, "SELECT id, description, last_success_update FROM subscriptions");
  while (s.executeStep()) {
    // The "sub " prefix keeps these rows apart from the handler rows, which start with their id.
    rows.push_back("sub " + s.getColumn(0).getString() + "/" + s.getColumn(1).getString() + "/" +
                   s.getColumn(2).getString());
  }
  return rows;
}

// Puts the tables back to one known state, since the database is shared by all inputs of the
// process. Relations and handlers are deleted before the groups and subscriptions they refer to.
void Seed(SQLite::Database& db) {
  db.exec(
      "DELETE FROM outbound_handler_group_relations; DELETE FROM outbound_handlers; "
      "DELETE FROM subscriptions; DELETE FROM outbound_handler_groups;");
  db.exec(
      "INSERT INTO subscriptions (id, name, link, last_update, last_success_update, "
      "description) VALUES (1, 'one', 'https://p.test/1', 5, 5, 'old'), "
      "(2, 'two', 'https://p.test/2', 5, 5, 'other')");
  db.exec("INSERT INTO outbound_handler_groups (name) VALUES ('g')");
  // Ping is seeded as 77 because the rewrite inserts new rows with 0, so the value tells a row
  // updated in place from a new one.
  SQLite::Statement ins(db,
                        "INSERT INTO outbound_handlers (id, selected, country_code, sni, "
                        "server_ip, config, sub_id, ping) VALUES (?, 1, 'JP', '', '', ?, ?, 77)");
  // Rows 10 and 12 are the same server stored twice in subscription 1. Row 20 has that tag too but
  // belongs to subscription 2, and row 30 belongs to no subscription; neither may be touched when
  // subscription 1 is rewritten.
  struct Row {
    int64_t id;
    const char* tag;
    uint32_t port;
    int64_t sub;  // 0: the user's own
  } rows[] = {{10, "n1", 443, 1},
              {11, "n2", 443, 1},
              {12, "n1", 443, 1},
              {20, "n1", 443, 2},
              {30, "mine", 443, 0}};
  for (const auto& r : rows) {
    std::string blob = Node(r.tag, r.port);
    // A statement that has run must be reset before new values can be bound to it.
    ins.reset();
    ins.bind(1, r.id);
    ins.bind(2, blob.data(), static_cast<int>(blob.size()));
    if (r.sub != 0) {
      ins.bind(3, r.sub);
    } else {
      // Binding without a value stores NULL, which `Snapshot` shows as -1.
      ins.bind(3);
    }
    ins.exec();
  }
  // One member of the group belongs to the rewritten subscription and one is the user's own, so
  // deletions also meet a handler that a group refers to.
  db.exec(
      "INSERT INTO outbound_handler_group_relations (group_name, handler_id) VALUES "
      "('g', 11), ('g', 30)");
}

// Opens the in-memory database once and keeps it for the life of the process; `Seed` makes it
// fresh for each input, which is cheaper than creating the schema again.
SQLite::Database& Db() {
  static SQLite::Database* db = [] {
    auto* d = new SQLite::Database(":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // SQLite leaves foreign keys unenforced by default, and the setting belongs to the connection;
    // without it the cascades in the schema would do nothing.
    d->exec("PRAGMA foreign_keys = ON");
    d->exec(kSchema);
    return d;
  }();
  return *db;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  SQLite::Database& db = Db();
  // Must come before the snapshot, because the previous input may have rewritten the rows.
  Seed(db);
  const auto before = Snapshot(db);

  auto decoded = quarl::util::Decode(body, {});
  if (!decoded) return 0;  // a failed decode never reaches the store
  quarl::subscription::FetchSubscriptionResult fetched;
  fetched.Configs = decoded->Configs;
  fetched.Description = decoded->Description;
  quarl::Error err;
  try {
    // Rewrites subscription 1 at time 1000. The seeded times are 5, so a successful rewrite shows
    // in `last_success_update`.
    err = quarl::subscription::StoreNodes(db, 1, fetched, 1000);
  } catch (const std::exception&) {
    __builtin_trap();  // every statement error must come back as a value
  }
  const auto after = Snapshot(db);
  // A body can decode without error and still hold no nodes; `StoreNodes` must then refuse and
  // leave the stored nodes alone.
  if (fetched.Configs.empty()) {
    if (!err || after != before) __builtin_trap();
    return 0;
  }
  if (err) {
    if (after != before) __builtin_trap();  // a failed rewrite leaves everything as it was
    return 0;
  }
  // The other subscription's node and the user's own node are untouched.
  for (const auto& row : before) {
    // `rfind(prefix, 0) == 0` asks whether the row starts with the prefix. The slash matters:
    // "20/" does not match a row whose id is 200.
    if (row.rfind("20/", 0) == 0 || row.rfind("30/", 0) == 0 || row.rfind("sub 2/", 0) == 0) {
      bool found = false;
      // The whole string is compared, so a change of owner, config or ping, or of subscription 2's
      // description or success time, counts as a change.
      for (const auto& a : after) found = found || a == row;
      if (!found) __builtin_trap();
    }
  }
  SQLite::Statement q(db,
                      "SELECT count(*), coalesce(max(id), 0) FROM outbound_handlers "
                      "WHERE sub_id = 1");
  // An aggregate query gives one row even when nothing matches, so the step's result needs no
  // check.
  q.executeStep();
  const int64_t count = q.getColumn(0).getInt64();
  // There may be fewer rows than decoded nodes, because several nodes that match one stored row
  // all update it: two copies of "n1" can both land in row 10. There can't be more, since
  // unmatched old rows are deleted.
  if (count < 1 || count > static_cast<int64_t>(fetched.Configs.size())) __builtin_trap();
  // At the largest id SQLite can no longer choose a next one by adding 1, so the rewrite must stay
  // below it.
  if (q.getColumn(1).getInt64() == std::numeric_limits<int64_t>::max()) __builtin_trap();
  return 0;
}
