// The window and the core's handler store write one file at once. The store is stood in for by
// the sqlite3 shell, making its writes one statement at a time while the window's engine makes as
// many transactions. SQLite's lock is not fair: a writer that sleeps in its busy wait while the
// other commits and begins again at once can miss every opening, and on a processor shared with
// other work 2,000 back-to-back transactions starve the shell past the store's 5 s. What this
// checks is that both writers' rows land whole and each side decodes the other's, so the shell
// waits for as long as the burst lasts.
#include "ui/data/database/outbound_handler.h"
#include "ui/data/database/testing.h"

#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <fstream>

namespace corvane::database {
namespace {

constexpr int kWrites = 2000;

kivo::outbound::HandlerConfig Config(const std::string& tag) {
  kivo::outbound::HandlerConfig h;
  h.mutable_outbound()->set_tag(tag);
  h.mutable_outbound()->set_address(tag + ".example.net");
  h.mutable_outbound()->mutable_protocol()->set_type_url(
      "type.googleapis.com/kivo.proxy.trojan.TrojanClientConfig");
  return h;
}

std::string Hex(const std::string& bytes) {
  static const char* k = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(k[c >> 4]);
    out.push_back(k[c & 15]);
  }
  return out;
}

TEST(ConcurrentWritesTest, TheWindowAndAnotherWriterEachMakeTwoThousandWritesAtOnce) {
  runtime::FakeLoop loop;
  testing::TempDir dir;
  const std::string path = dir.File("quarl_database.sqlite");
  AppDatabase db(loop, path);
  auto probe = [](SQLite::Database& c) { return c.execAndGet("SELECT 1").getInt(); };
  ASSERT_TRUE(testing::Await(loop, db.Run(probe)).has_value());

  // The other writer's nodes get ids from 1,000,000 on, each in its own statement.
  const std::string script = dir.File("writer.sql");
  {
    std::ofstream out(script);
    out << ".timeout 120000\nPRAGMA foreign_keys = ON;\n";
    for (int i = 0; i < kWrites; ++i) {
      out << "INSERT INTO outbound_handlers (id, selected, country_code, sni, server_ip, config) "
             "VALUES ("
          << 1000000 + i << ", 0, '', '', '', x'"
          << Hex(Config("core" + std::to_string(i)).SerializeAsString()) << "');\n";
    }
  }
  FILE* writer = popen(("sqlite3 '" + path + "' < '" + script + "' 2>&1").c_str(), "r");
  ASSERT_NE(writer, nullptr);

  std::vector<std::optional<Result<int64_t>>> results(kWrites);
  for (int i = 0; i < kWrites; ++i) {
    auto insert = [i](SQLite::Database& c) {
      OutboundHandlersCompanion n;
      n.id = i + 1;
      n.config = Config("ui" + std::to_string(i));
      return InsertCompanion(c, n);
    };
    runtime::Spawn(loop, testing::Collect<Result<int64_t>>(db.Transaction(insert), &results[i]));
  }
  ASSERT_TRUE(loop.RunUntil([&] { return results.back().has_value(); }, std::chrono::seconds(300)));
  std::string writer_out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), writer)) > 0) writer_out.append(buf, n);
  EXPECT_EQ(pclose(writer), 0) << writer_out;
  EXPECT_EQ(writer_out, "");
  int failed = 0;
  for (const auto& r : results) failed += (r.has_value() && r->has_value()) ? 0 : 1;
  EXPECT_EQ(failed, 0);

  // The window decodes the other writer's nodes.
  auto read = [](SQLite::Database& c) -> Result<std::pair<int, int>> {
    SQLite::Statement q(c, "SELECT * FROM outbound_handlers WHERE id >= 1000000 ORDER BY id");
    int count = 0, named = 0;
    while (q.executeStep()) {
      auto h = OutboundHandler::map(q);
      if (!h) return quarl::Err(h.error());
      named += h->name() == "core" + std::to_string(count) ? 1 : 0;
      ++count;
    }
    return std::make_pair(count, named);
  };
  auto theirs = testing::Await(loop, db.Run(read));
  ASSERT_TRUE(theirs.has_value()) << theirs.error().Message();
  EXPECT_EQ(theirs->first, kWrites);
  EXPECT_EQ(theirs->second, kWrites);

  // Another connection, as the core's store reads, decodes the window's nodes.
  SQLite::Database other(path, SQLite::OPEN_READONLY);
  SQLite::Statement q(other, "SELECT id, config FROM outbound_handlers WHERE id < 1000000");
  int mine = 0;
  while (q.executeStep()) {
    kivo::outbound::HandlerConfig config;
    const SQLite::Column blob = q.getColumn(1);
    ASSERT_TRUE(config.ParseFromArray(blob.getBlob(), blob.getBytes()));
    EXPECT_EQ(config.outbound().tag(), "ui" + std::to_string(q.getColumn(0).getInt64() - 1));
    ++mine;
  }
  EXPECT_EQ(mine, kWrites);
  EXPECT_EQ(other.execAndGet("PRAGMA integrity_check").getString(), "ok");
}

}  // namespace
}  // namespace corvane::database
