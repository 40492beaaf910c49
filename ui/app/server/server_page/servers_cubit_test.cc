#include "ui/app/server/server_page/servers_cubit.h"

#include "ui/app/server/server_page/server_page_testing.h"
#include "ui/app/server/server_page/ssh_keys_cubit.h"

#include <gtest/gtest.h>

namespace corvane::server_page {
namespace {

using testing::ServerGraph;

TEST(CardGridTest, ColumnsFollowTheWidthAndAtLeastOneShows) {
  struct Case {
    double width;
    CardGridGeometry want;
  };
  const Case cases[] = {{480, {2, 470}},   {719, {2, 470}}, {720, {3, 710}},
                        {1600, {6, 1430}}, {239, {1, 230}}, {0, {1, 230}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    EXPECT_EQ(GridFor(c.width), c.want);
  }
}

TEST(CardGridTest, FlagsByLowerCaseCodeAndTheGlobeOtherwise) {
  EXPECT_EQ(FlagName("US"), "us");
  EXPECT_EQ(FlagName("de"), "de");
  EXPECT_EQ(FlagName(""), std::nullopt);
  EXPECT_EQ(FlagName(std::nullopt), std::nullopt);
  EXPECT_EQ(FlagName("../../etc"), std::nullopt);
}

class ServersTest : public ::testing::Test {
 protected:
  void AddRow(int64_t id, const std::string& name) {
    g_.Exec("INSERT INTO ssh_servers (id, name, address, storage_key, auth_method) VALUES (" +
            std::to_string(id) + ", '" + name + "', '10.0.0." + std::to_string(id) + "', 'server_" +
            name + "_1', 0)");
    g_.storage.values["server_" + name + "_1"] = "{}";
  }
  std::vector<std::string> Names(const ServersCubit& c) {
    std::vector<std::string> out;
    for (const auto& s : c.State().servers) out.push_back(s.name);
    return out;
  }
  ServerGraph g_;
};

TEST_F(ServersTest, TheListFollowsTheTableInKeyOrder) {
  ServersCubit c(g_.loop, g_.provider, g_.storage, g_.notices);
  AddRow(20, "b");
  AddRow(10, "a");  // added later elsewhere (sync): shows without any action, in key order
  ASSERT_TRUE(g_.loop.RunUntil([&] { return c.State().servers.size() == 2; }));
  EXPECT_EQ(Names(c), (std::vector<std::string>{"a", "b"}));
}

TEST_F(ServersTest, DeleteRemovesTheRecordThenTheRow) {
  AddRow(10, "a");
  AddRow(20, "b");
  ServersCubit c(g_.loop, g_.provider, g_.storage, g_.notices);
  ASSERT_TRUE(g_.loop.RunUntil([&] { return c.State().servers.size() == 2; }));
  c.Delete(c.State().servers[0]);
  ASSERT_TRUE(g_.loop.RunUntil([&] { return c.State().servers.size() == 1; }));
  EXPECT_EQ(Names(c), std::vector<std::string>{"b"});
  EXPECT_FALSE(g_.storage.values.count("server_a_1"));
  EXPECT_TRUE(g_.storage.values.count("server_b_1"));
  EXPECT_TRUE(g_.Snacks().empty());
}

TEST_F(ServersTest, AFailedDeleteSaysSoAndKeepsTheRow) {
  AddRow(10, "a");
  ServersCubit c(g_.loop, g_.provider, g_.storage, g_.notices);
  ASSERT_TRUE(g_.loop.RunUntil([&] { return c.State().servers.size() == 1; }));
  g_.storage.fail = quarl::errors::New("locked");
  c.Delete(c.State().servers[0]);
  ASSERT_TRUE(g_.loop.RunUntil([&] { return !g_.Snacks().empty(); }));
  EXPECT_EQ(g_.Snacks(), std::vector<std::string>{"Delete failed"});
  EXPECT_EQ(g_.Query("SELECT COUNT(*) FROM ssh_servers"), "1\n");
}

TEST_F(ServersTest, SegmentsStartAtServers) {
  ServersCubit c(g_.loop, g_.provider, g_.storage, g_.notices);
  EXPECT_EQ(c.State().segment, ServerScreenSegment::servers);
  c.SelectSegment(ServerScreenSegment::keys);
  EXPECT_EQ(c.State().segment, ServerScreenSegment::keys);
}

TEST(SshKeyFormTest, NameAndKeyTextAreRequired) {
  struct Case {
    AddSshKeyForm form;
    AddSshKeyErrors want;
  };
  AddSshKeyErrors none, name, key, both;
  name.name = l10n::TextId::kHfFieldRequired;
  key.sshKey = l10n::TextId::kServerSshKeyRequired;
  both.name = name.name;
  both.sshKey = key.sshKey;
  const Case cases[] = {{{"k", "", "KEY", "", ""}, none},
                        {{"", "r", "KEY", "", "p"}, name},
                        {{"k", "r", "", "", "p"}, key},
                        {{"", "", "", "", ""}, both}};
  for (const Case& c : cases) EXPECT_EQ(ValidateSshKeyForm(c.form), c.want) << c.form.name;
}

class SshKeysTest : public ::testing::Test {
 protected:
  SshKeysTest() : c_(g_.loop, g_.provider, g_.storage, g_.notices, g_.ids, &g_.sync) {}
  ServerGraph g_;
  SshKeysCubit c_;
};

TEST_F(SshKeysTest, AddingWritesTheRowThenTheSecretWithAnEmptyPath) {
  c_.Add({"laptop", "", "-----BEGIN OPENSSH PRIVATE KEY-----\n", "", ""});
  ASSERT_TRUE(g_.loop.RunUntil([&] { return !g_.sync.keys_added.empty(); }));
  ASSERT_TRUE(g_.loop.RunUntil([&] { return c_.State().keys.size() == 1; }));
  EXPECT_EQ(c_.State().keys[0].name, "laptop");
  EXPECT_EQ(c_.State().keys[0].remark, "");
  EXPECT_EQ(g_.storage.values.at("common_ssh_key_laptop"),
            "{\"sshKey\":\"-----BEGIN OPENSSH PRIVATE KEY-----\\n\",\"sshKeyPath\":\"\","
            "\"passphrase\":\"\"}");
  EXPECT_EQ(g_.sync.keys_added[0].key, "common_ssh_key_laptop");
}

TEST_F(SshKeysTest, ATakenNameLeavesTheExistingKeyAlone) {
  c_.Add({"laptop", "first", "K1", "", "p1"});
  ASSERT_TRUE(g_.loop.RunUntil([&] { return g_.sync.keys_added.size() == 1; }));
  const std::string before = g_.storage.values.at("common_ssh_key_laptop");
  c_.Add({"laptop", "second", "K2", "", "p2"});
  ASSERT_TRUE(g_.loop.RunUntil([&] { return !g_.Snacks().empty(); }));
  EXPECT_EQ(g_.Snacks(), std::vector<std::string>{
                             "Failed to add SSH key because there is a key with the same name"});
  EXPECT_EQ(g_.storage.values.at("common_ssh_key_laptop"), before);
  EXPECT_EQ(g_.Query("SELECT name, remark FROM common_ssh_keys"), "laptop|first\n");
  EXPECT_EQ(g_.sync.keys_added.size(), 1u);
}

TEST_F(SshKeysTest, ASecretThatCannotBeWrittenIsReportedAndTheRowStays) {
  g_.storage.fail = quarl::errors::New("locked");
  c_.Add({"laptop", "", "K", "", ""});
  ASSERT_TRUE(g_.loop.RunUntil([&] { return !g_.Snacks().empty(); }));
  EXPECT_EQ(g_.Snacks(), std::vector<std::string>{"Failed to add SSH key"});
  EXPECT_EQ(g_.Query("SELECT COUNT(*) FROM common_ssh_keys"), "1\n");
  EXPECT_TRUE(g_.sync.keys_added.empty());
}

TEST_F(SshKeysTest, DeletingRemovesTheSecretThenTheRowAndTellsSync) {
  c_.Add({"laptop", "", "K", "", ""});
  ASSERT_TRUE(g_.loop.RunUntil(
      [&] { return c_.State().keys.size() == 1 && g_.sync.keys_added.size() == 1; }));
  c_.Delete(c_.State().keys[0]);
  ASSERT_TRUE(g_.loop.RunUntil([&] { return c_.State().keys.empty(); }));
  EXPECT_FALSE(g_.storage.values.count("common_ssh_key_laptop"));
  ASSERT_TRUE(g_.loop.RunUntil([&] { return g_.sync.keys_removed.size() == 1; }));
  EXPECT_EQ(g_.sync.keys_removed[0].name, "laptop");
}

}  // namespace
}  // namespace corvane::server_page
