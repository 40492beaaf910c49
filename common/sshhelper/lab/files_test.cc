#include "common/sshhelper/testing/lab.h"

#include "common/sshhelper/quote.h"
#include "common/sshhelper/sshhelper.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

namespace quarl::sshhelper::lab {
namespace {

// A name with every character a shell would act on: substitution, backticks, a quote, a newline.
const std::string kHostile = "we $(touch /tmp/x) `touch /tmp/y` it's\nhere";

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KIVO_SKIP_WITHOUT_SSH_LAB();
    ASSERT_TRUE(Lab::Shared().Started());
    lab().Server(
        "rm -rf /tmp/x /tmp/y /tmp/tmp.* /root/lab /home/kvsudo/lab; mkdir -m 0700 /root/lab");
    auto d = DialBlocking(lab().SudoLogin());
    ASSERT_TRUE(d) << d.error().Message();
    client_ = d->client;
    local_ =
        std::filesystem::temp_directory_path() / ("kivo-sshfiles-" + std::to_string(::getpid()));
    std::filesystem::create_directories(local_);
  }
  void TearDown() override {
    if (client_) {
      EXPECT_FALSE(client_->Close());
    }
    if (!local_.empty()) std::filesystem::remove_all(local_);
  }
  Lab& lab() { return Lab::Shared(); }
  // No private folder of a copy is left in the server's /tmp, and nothing was made by a value.
  void ExpectTmpClean() { EXPECT_EQ(lab().Server("ls -A /tmp").output, ""); }
  std::string LocalFile(const std::string& name, const std::string& content) {
    const auto p = local_ / name;
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }

  std::shared_ptr<Client> client_;
  std::filesystem::path local_;
};

TEST_F(FilesTest, SudoCopyIntoARootOnlyPath) {
  struct Case {
    const char* name;
    uint32_t mode;
    const char* want_mode;
  };
  for (const auto& c : std::vector<Case>{{"mode 0 lands private", 0, "600"},
                                         {"mode 0640 kept", 0640, "640"},
                                         {"mode 0600 kept", 0600, "600"}}) {
    SCOPED_TRACE(c.name);
    const std::string remote = std::string("/root/lab/conf-") + std::to_string(c.mode) + ".json";
    EXPECT_FALSE(
        client_->CopyFileToRemoteSftpSudo(LocalFile("a.json", "{\"a\":1}"), remote, c.mode));
    EXPECT_EQ(lab().Server("stat -c %a " + remote).output, std::string(c.want_mode) + "\n");
    EXPECT_EQ(lab().Server("cat " + remote).output, "{\"a\":1}");
    ExpectTmpClean();
  }
  std::istringstream content("secret: yes\n");
  EXPECT_FALSE(client_->CopyContentToRemoteSudo(content, "/root/lab/content.yaml", 0));
  EXPECT_EQ(lab().Server("stat -c %a /root/lab/content.yaml && cat /root/lab/content.yaml").output,
            "600\nsecret: yes\n");
  auto back = client_->DownloadRemoteFileToMemorySudo("/root/lab/content.yaml");
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, "secret: yes\n");
  ExpectTmpClean();
}

TEST_F(FilesTest, FailedSudoCopyLeavesNoPrivateFolder) {
  auto e = client_->CopyFileToRemoteSftpSudo(LocalFile("b", "x"), "/no/such/dir/file", 0);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message().rfind("failed to move file: ", 0), 0u) << e.Message();
  ExpectTmpClean();
  std::istringstream content("x");
  e = client_->CopyContentToRemoteSudo(content, "/no/such/dir/file", 0);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message().rfind("failed to move config.json: ", 0), 0u) << e.Message();
  ExpectTmpClean();
  e = client_->CopyFileToRemoteSftpSudo((local_ / "missing").string(), "/root/lab/f", 0);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message().rfind("failed to copy file to tmp folder: failed to open src file: ", 0),
            0u)
      << e.Message();
  ExpectTmpClean();
}

TEST_F(FilesTest, Existence) {
  lab().Server(
      "mkdir -p /home/kvsudo/lab/dir && touch /home/kvsudo/lab/file \"/home/kvsudo/lab/it's a "
      "file\"");
  struct Case {
    std::string path;
    bool file, dir;
  };
  for (const auto& c : std::vector<Case>{{"/home/kvsudo/lab/file", true, false},
                                         {"/home/kvsudo/lab/dir", false, true},
                                         {"/home/kvsudo/lab/missing", false, false},
                                         {"/home/kvsudo/lab/it's a file", true, false},
                                         {"/home/kvsudo/lab/" + kHostile, false, false}}) {
    SCOPED_TRACE(c.path);
    auto f = client_->FileExisted(c.path);
    auto d = client_->DirExist(c.path);
    ASSERT_TRUE(f && d);
    EXPECT_EQ(*f, c.file);
    EXPECT_EQ(*d, c.dir);
  }
  auto sh = client_->PathExisted("sh");
  ASSERT_TRUE(sh);
  EXPECT_TRUE(*sh);
  EXPECT_FALSE(client_->PathExisted("no-such-program"));
  ExpectTmpClean();
}

TEST_F(FilesTest, CreateDirTwoLevelsDeep) {
  EXPECT_FALSE(client_->CreateDir("/home/kvsudo/lab/a/b", false));
  EXPECT_FALSE(client_->CreateDir("/root/lab/a/b", true));
  EXPECT_TRUE(client_->CreateDir("/root/lab/c/d", false));
  EXPECT_EQ(
      lab().Server("test -d /home/kvsudo/lab/a/b && test -d /root/lab/a/b && echo both").output,
      "both\n");
  // SFTP makes the missing levels of a copy's parent too.
  EXPECT_FALSE(client_->CopyFileToRemoteSftp(LocalFile("c", "c"), "/home/kvsudo/lab/x/y/c", 420));
  EXPECT_EQ(lab().Server("stat -c %a /home/kvsudo/lab/x/y/c").output, "644\n");
}

TEST_F(FilesTest, HostileValuesArriveLiterally) {
  // Its slashes make it a few levels deep, each with its own share of shell characters.
  const std::string dir = "/home/kvsudo/lab/" + kHostile;
  const std::string leaf = "/root/lab/it's $(touch x) `id`\nz";
  EXPECT_FALSE(client_->CreateDir(dir, false));
  EXPECT_FALSE(client_->AppendToFile(dir + "/f", kHostile, false));
  EXPECT_FALSE(client_->AppendToFile(leaf, "line 'two' \"$HOME\"", true));
  // curl on the server fetches a file:// URL with a hostile path into a hostile path.
  const std::string src = "/home/kvsudo/src/a$(id)`id`'q;ls|x";
  lab().Server("mkdir -p /home/kvsudo/src && printf payload > " + Quote(src) +
               " && chown -R kvsudo /home/kvsudo/src");
  auto ok = client_->DownloadUrl("file://" + src, dir + "/dl");
  EXPECT_FALSE(ok) << ok.Message();
  auto e = client_->DownloadUrl("file:///none/`touch /tmp/y`/it's\n$(touch /tmp/x)", dir + "/none");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message().rfind("failed to download file:///none/", 0), 0u) << e.Message();
  EXPECT_EQ(lab().Server("cat " + Quote(dir + "/f")).output, kHostile + "\n");
  EXPECT_EQ(lab().Server("cat " + Quote(dir + "/dl")).output, "payload");
  EXPECT_EQ(lab().Server("cat " + Quote(leaf)).output, "line 'two' \"$HOME\"\n");
  EXPECT_NE(lab().Server("test -e /root/x || test -e /home/kvsudo/x").exit_code, 0);
  ExpectTmpClean();
}

TEST_F(FilesTest, DownloadsAndModes) {
  lab().Server(
      "printf 'root only' > /root/lab/r && chmod 600 /root/lab/r && "
      "printf mine > /home/kvsudo/lab-file && chown kvsudo /home/kvsudo/lab-file");
  const std::string local = (local_ / "r").string();
  EXPECT_FALSE(client_->DownloadRemoteFileToLocalSudo("/root/lab/r", local));
  EXPECT_EQ(ReadFile(local), "root only");
  struct stat st {};
  ASSERT_EQ(::stat(local.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(client_->DownloadRemoteFileToLocal("/home/kvsudo/lab-file", local));
  EXPECT_EQ(ReadFile(local), "mine");
  // A symbolic link at the local path is not followed.
  const std::string link = (local_ / "link").string();
  std::filesystem::create_symlink(local_ / "target", link);
  EXPECT_TRUE(client_->DownloadRemoteFileToLocal("/home/kvsudo/lab-file", link));
  EXPECT_FALSE(std::filesystem::exists(local_ / "target"));

  auto missing = client_->DownloadRemoteFileToMemorySudo("/root/lab/missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message().rfind("failed to read remote file /root/lab/missing: ", 0),
            0u);
  auto no_sftp = client_->DownloadRemoteFileToMemory("/root/lab/r");
  ASSERT_FALSE(no_sftp);
  EXPECT_EQ(no_sftp.error().Message(), "failed to open remote file: permission denied");
  // A path without a parent skips the folder step: curl writes into the login's home.
  EXPECT_FALSE(client_->DownloadUrl("file:///etc/hostname", "dl-here"));
  EXPECT_EQ(lab().Server("cmp /etc/hostname /home/kvsudo/dl-here && echo same").output, "same\n");
  lab().Server("rm -f /home/kvsudo/lab-file /home/kvsudo/dl-here");
}

// A stream that fails after its first 40,000 bytes.
class FailingBuf : public std::streambuf {
 protected:
  int_type underflow() override {
    if (served_) throw std::runtime_error("disk gone");
    served_ = true;
    setg(data_.data(), data_.data(), data_.data() + data_.size());
    return traits_type::to_int_type(data_[0]);
  }

 private:
  std::string data_ = std::string(40000, 'h');
  bool served_ = false;
};

TEST_F(FilesTest, ContentStreamFailingHalfway) {
  FailingBuf buf;
  std::istream in(&buf);
  auto e = client_->CopyContentToRemote(in, "/home/kvsudo/lab/half", 0644);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "failed to copy file: read error");
  // What was written before stays, and the mode asked for was never set.
  EXPECT_EQ(lab().Server("stat -c '%a %s' /home/kvsudo/lab/half").output, "600 32768\n");
}

}  // namespace
}  // namespace quarl::sshhelper::lab
