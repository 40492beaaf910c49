// The API client against the real API server of this build tree's quarl.so, started in this process
// as the application starts it, and against a stand-in library whose functions fail.

#include "ui/quarl_api/quarl_api_client.h"

#include "common/serial/serial.h"
#include "common/testutil/ports.h"
#include "kivo/api/api.grpc.pb.h"
#include "kivo/proxy/freedom/freedom.pb.h"
#include "ui/http/testing/web_fake.h"
#include "ui/runtime/fake_loop.h"
#include "ui/tm_linux/bindings.h"
#include "ui/tm_linux/credentials/my_channel_credentials.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace corvane::quarl_api {
namespace {

namespace fs = std::filesystem;
using quarl::Error;
using quarl::Result;

// Runs `task` and leaves its value where a plain test body can look for it. `emplace` builds the
// value in place, so T needs no default constructor; `out` has to live until the task ends.
template <class T>
runtime::Task<void> Store(runtime::Task<T> task, std::optional<T>* out) {
  T value = co_await std::move(task);
  out->emplace(std::move(value));
}

// Binary mode keeps line endings as they are on disk, which matters for link files that differ in
// them. A file that cannot be opened reads as an empty string.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Gives each test its own directory, loop and client. `Make` builds a client, `Started` also
// brings its server up, and `Await` drives the loop until a task has ended.
class ApiClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // `mkdtemp` writes the final name over the X's, so this must be a writable array. The short
    // name also keeps the socket path, 34 characters in all, within the 108 bytes of a Linux
    // `sun_path`.
    char tmpl[] = "/tmp/kivo-api-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ + "/support");
    fs::create_directories(dir_ + "/debug");
  }
  void TearDown() override {
    // The client goes first, then the loop runs what its destruction may have queued, and the
    // directory that holds the socket goes last.
    client_.reset();
    loop_.RunUntilIdle();
    fs::remove_all(dir_);
  }

  // Every path lies under `dir_`, so tests do not meet on one socket. A test of failures passes
  // another library, or a path where there is none.
  QuarlApiOptions Options(std::string so = KIVO_QUARL_SO) {
    QuarlApiOptions o;
    o.so_path = std::move(so);
    o.socket_path = dir_ + "/quarlapi.sock";
    o.support_dir = dir_ + "/support";
    o.debug_log_dir = dir_ + "/debug";
    o.notices = &notices_;
    return o;
  }
  // The new client replaces the one before it, so a reference from an earlier `Make` is dead after
  // the next call.
  QuarlApiClient& Make(QuarlApiOptions o) {
    client_ = std::make_unique<QuarlApiClient>(loop_, std::move(o));
    return *client_;
  }
  template <class T>
  std::optional<T> Await(runtime::Task<T> task) {
    // Stays empty if the loop stops before the task has ended. Callers therefore test twice: the
    // outer optional for "it ended", then the inner value for "it succeeded".
    std::optional<T> out;
    runtime::Spawn(loop_, Store(std::move(task), &out), "test");
    loop_.RunUntil([&] { return out.has_value(); });
    return out;
  }
  QuarlApiClient& Started() {
    QuarlApiClient& c = Make(Options());
    auto err = Await(c.init());
    // EXPECT rather than ASSERT, because a fatal assertion can stand only in a function that
    // returns void. An `Error` that converts to true is a failure.
    EXPECT_TRUE(err.has_value());
    if (err && *err) ADD_FAILURE() << err->Message();
    return c;
  }

  // Members are destroyed from the last to the first: the client goes while the loop and the
  // notices it was given still exist.
  runtime::FakeLoop loop_;
  std::string dir_;
  common::RootNotices notices_;
  common::RecordingNoticeHost host_;
  std::unique_ptr<QuarlApiClient> client_;
};

// Base64 in the URL-safe alphabet, padded or not; none for any other character.
std::optional<std::string> FromBase64UrlText(std::string text) {
  // The URL-safe alphabet differs from the standard one in these two characters, and
  // `EVP_DecodeBlock` reads the standard one.
  for (char& c : text) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (text.size() % 4 != 0) text += '=';
  // Four characters make three bytes: a 32-byte key is 43 characters, one '=' makes it 44, and the
  // buffer gets 33 bytes.
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // `EVP_DecodeBlock` counts padding as zero bytes. For the 44 characters of a key it returns 33,
  // and the one '=' taken off leaves 32.
  size_t pad = 0;
  while (pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// The X25519 public key of a private key, as OpenSSL derives it.
std::optional<std::string> X25519Public(const std::string& pri) {
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(
      EVP_PKEY_X25519, nullptr, reinterpret_cast<const unsigned char*>(pri.data()), pri.size());
  // OpenSSL gives no key when the length is wrong; X25519 takes exactly 32 bytes.
  if (key == nullptr) return std::nullopt;
  std::string pub(32, '\0');
  size_t len = pub.size();
  const bool ok =
      EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(pub.data()), &len) == 1;
  // Freed before `ok` is looked at, so that both ways out release the key.
  EVP_PKEY_free(key);
  if (!ok) return std::nullopt;
  pub.resize(len);
  return pub;
}

TEST_F(ApiClientTest, InitStartsTheServerWithTheGeneratedCertificateAndAnswers) {
  QuarlApiClient& c = Started();
  const std::string sock = dir_ + "/quarlapi.sock";
  struct stat st {};
  ASSERT_EQ(::stat(sock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_uid, ::getuid());
  // Read and write for the owner and nothing for group or others: another ordinary user cannot
  // connect to the socket.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The server's certificate lies beside the socket under the same name; the refusal test below
  // reads it from there.
  EXPECT_TRUE(fs::exists(sock + ".crt"));
  EXPECT_TRUE(c.IsReady());

  auto pair = Await(c.generateX25519KeyPair());
  ASSERT_TRUE(pair && *pair) << (pair ? pair->error().Message() : "no end");
  EXPECT_FALSE((*pair)->pub().empty());
  EXPECT_FALSE((*pair)->pri().empty());
  EXPECT_NE((*pair)->pub(), (*pair)->pri());
  // A REALITY pair: the public key is the private key's X25519 public key, both 32 bytes in
  // base64URL.
  std::optional<std::string> pri = FromBase64UrlText((*pair)->pri());
  std::optional<std::string> pub = FromBase64UrlText((*pair)->pub());
  ASSERT_TRUE(pri && pub) << (*pair)->pri() << " " << (*pair)->pub();
  ASSERT_EQ(pri->size(), 32u);
  // Compares two optionals. `pub` is known to hold a value here, so a key OpenSSL cannot derive
  // gives none and fails the comparison.
  EXPECT_EQ(X25519Public(*pri), pub);
  // Debug logging off: the server writes no log file.
  EXPECT_FALSE(fs::exists(dir_ + "/debug/kivo-go.txt"));
}

// Decoding through the client gives what the decoder gives in the core: the corpus's golden
// decodes, error texts included.
TEST_F(ApiClientTest, TheLinkCorpusDecodesToItsGoldenFiles) {
  QuarlApiClient& c = Started();
  std::vector<fs::path> inputs;
  for (const auto& e : fs::directory_iterator(KIVO_DECODE_CORPUS)) {
    if (!e.path().filename().string().ends_with(".golden.json")) inputs.push_back(e.path());
  }
  // Directory order is unspecified; sorting makes every run go through the files in the same
  // order.
  std::sort(inputs.begin(), inputs.end());
  // Without a lower bound, an empty corpus directory would pass with nothing compared.
  ASSERT_GE(inputs.size(), 8u);
  for (const fs::path& in : inputs) {
    SCOPED_TRACE(in.filename().string());
    fs::path golden_path = in;
    // Replaces the last extension: `links_lf.txt` is compared with `links_lf.golden.json`.
    golden_path.replace_extension(".golden.json");
    // Ordered JSON keeps keys as they were written and compares them in that order, so a change in
    // field order shows up as a difference too.
    nlohmann::ordered_json golden = nlohmann::ordered_json::parse(ReadAll(golden_path));
    auto r = Await(c.decode(ReadAll(in)));
    ASSERT_TRUE(r.has_value());
    if (golden.contains("error")) {
      ASSERT_FALSE(*r);
      // A substring search: the client's message may say more than the golden text, but must
      // contain it whole.
      EXPECT_NE(r->error().Message().find(golden["error"].get<std::string>()), std::string::npos)
          << r->error().Message();
      continue;
    }
    ASSERT_TRUE(*r) << r->error().Message();
    // Each handler is encoded and parsed again, so that both sides are JSON values and spacing in
    // the golden file does not count.
    nlohmann::ordered_json configs = nlohmann::ordered_json::array();
    for (const auto& h : (*r)->handlers()) {
      auto json = quarl::serial::EncodeJson(h);
      ASSERT_TRUE(json) << json.error().Message();
      configs.push_back(nlohmann::ordered_json::parse(*json));
    }
    EXPECT_EQ(configs, golden["configs"]);
    std::vector<std::string> failed((*r)->failed_nodes().begin(), (*r)->failed_nodes().end());
    EXPECT_EQ(nlohmann::ordered_json(failed), golden["failed"]);
  }
}

TEST_F(ApiClientTest, CallsReachTheServerAndCarryItsAnswers) {
  QuarlApiClient& c = Started();

  auto cert = Await(c.generateCert("node.example.com"));
  ASSERT_TRUE(cert && *cert) << (cert ? cert->error().Message() : "no end");
  auto domain = Await(c.extractCertDomain((*cert)->cert()));
  ASSERT_TRUE(domain.has_value());
  // Two optionals again: the outer one says the call ended, the inner one holds the domain.
  EXPECT_EQ(*domain, std::optional<std::string>("node.example.com"));
  // Text that is no certificate gives no domain; this call has no error to return.
  auto none = Await(c.extractCertDomain("not a certificate"));
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, std::nullopt);

  auto decoded = Await(c.decode(ReadAll(fs::path(KIVO_DECODE_CORPUS) / "links_lf.txt")));
  ASSERT_TRUE(decoded && *decoded);
  std::vector<kivo::outbound::OutboundHandlerConfig> configs((*decoded)->handlers().begin(),
                                                             (*decoded)->handlers().end());
  ASSERT_FALSE(configs.empty());
  auto urls = Await(c.toUrl(configs));
  ASSERT_TRUE(urls && *urls) << (urls ? urls->error().Message() : "no end");
  // Each config must be accounted for, as a link or as a failed node. Three configs could give two
  // links and one failed node, but not two links alone.
  EXPECT_EQ(static_cast<size_t>((*urls)->urls_size() + (*urls)->failed_nodes_size()),
            configs.size());

  auto rules = Await(c.parseClashRuleFile("payload:\n  - DOMAIN-SUFFIX,example.org\n"));
  ASSERT_TRUE(rules && *rules) << (rules ? rules->error().Message() : "no end");
  ASSERT_EQ((*rules)->domains_size(), 1);
  EXPECT_EQ((*rules)->domains(0).value(), "example.org");

  auto logged = Await(c.setLog(ApiLogConfig(false, dir_ + "/debug")));
  ASSERT_TRUE(logged.has_value());
  // `setLog` answers with an `Error`, so false is success here, the opposite of the `Result`
  // checks around it.
  EXPECT_FALSE(*logged) << logged->Message();

  // A TCP round trip to a listener of this test.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero from `a{}`, so the kernel picks a free one, and `getsockname` reads it
  // back for the request.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The kernel completes connections into the backlog by itself, so a TCP handshake succeeds
  // without an `accept` or a second thread.
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  kivo::api::RttTestRequest rtt;
  rtt.set_addr("127.0.0.1");
  rtt.set_port(ntohs(a.sin_port));
  auto ms = Await(c.rtt(rtt));
  ::close(listener);
  ASSERT_TRUE(ms && *ms) << (ms ? ms->error().Message() : "no end");
  // Zero is allowed: a loopback round trip can take less than one unit of the answer.
  EXPECT_GE(**ms, 0);
}

TEST_F(ApiClientTest, AnOperationIssuedBeforeInitWaitsForIt) {
  QuarlApiClient& c = Make(Options());
  std::optional<Result<kivo::api::GenerateX25519KeyPairResponse>> early;
  runtime::Spawn(loop_, Store(c.generateX25519KeyPair(), &early), "early");
  // Lets the early call run as far as it can. It must still be waiting when the loop has nothing
  // left to do.
  loop_.RunUntilIdle();
  EXPECT_FALSE(early.has_value());
  auto err = Await(c.init());
  ASSERT_TRUE(err && !*err);
  // The end of `init` does not mean that the early call has ended too, so the loop is run further
  // until its answer is there.
  ASSERT_TRUE(loop_.RunUntil([&] { return early.has_value(); }));
  EXPECT_TRUE(*early) << early->error().Message();
}

// Only the generated client certificate is admitted: a client with another one, or none, is
// refused by the server even though it trusts the server's certificate.
TEST_F(ApiClientTest, AClientWithoutTheGeneratedCertificateIsRefused) {
  // Called for the running server alone; the calls below go around the client and straight to the
  // socket.
  Started();
  const std::string sock = dir_ + "/quarlapi.sock";
  auto library = tm_linux::NativeLibrary::Open(KIVO_QUARL_SO);
  ASSERT_TRUE(library);
  tm_linux::QuarlApiLinuxBindings bindings(tm_linux::LookupIn(*library));
  // A fresh pair from the same generator as the client's own: it has the right form and differs
  // only in being another certificate.
  auto stranger = bindings.GenerateTls();
  ASSERT_TRUE(stranger);
  auto strange =
      tm_linux::credentials::MyChannelCredentials::Create(*stranger, {ReadAll(sock + ".crt"), ""});
  ASSERT_TRUE(strange);
  // The second round uses no TLS at all, which covers the client that shows no certificate.
  for (auto creds : {*strange, grpc::InsecureChannelCredentials()}) {
    auto stub = kivo::api::Api::NewStub(grpc::CreateChannel("unix:" + sock, creds));
    grpc::ClientContext ctx;
    // The stub call blocks this thread, so the deadline bounds the test even if the server gives
    // no answer.
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    kivo::api::GenerateX25519KeyPairResponse out;
    grpc::Status status =
        stub->GenerateX25519KeyPair(&ctx, kivo::api::GenerateX25519KeyPairRequest(), &out);
    EXPECT_FALSE(status.ok());
    EXPECT_TRUE(out.pub().empty());
  }
}

TEST_F(ApiClientTest, TheServerConfigurationFollowsTheDebugLogSetting) {
  QuarlApiOptions o = Options();
  o.enable_debug_log = true;
  // The configuration is built from the options alone, so no server or loop takes part in this
  // test.
  kivo::api::ApiServerConfig config = BuildApiServerConfig(o, "CERT");
  EXPECT_EQ(config.listen_addr(), dir_ + "/quarlapi.sock");
  EXPECT_EQ(config.geoip_path(), dir_ + "/support/geoip.dat");
  EXPECT_EQ(config.tun_name(), "KivoTun");
  EXPECT_TRUE(config.bind_to_default_nic());
  EXPECT_EQ(config.client_cert(), "CERT");
  EXPECT_TRUE(config.db_path().empty());
  EXPECT_EQ(config.log_config().log_level(), kivo::log::Level::DEBUG);
  EXPECT_EQ(config.log_config().file_path(), dir_ + "/debug/kivo-go.txt");
  EXPECT_EQ(BuildApiServerConfig(Options(), "").log_config().log_level(),
            kivo::log::Level::DISABLED);
}

// A failed start-up: the fatal dialog when the navigator is there (the localized frame, or the
// bare text before any language), the start-up error before it; every later operation fails at
// once with the same error.
TEST_F(ApiClientTest, AFailedInitReachesTheUserAndFailsEveryOperation) {
  // Cyrillic and Chinese text shows that the message comes through the library boundary and into
  // the dialog with its UTF-8 bytes unchanged.
  const std::string tls_text = "нет случайных чисел: 随机数不足";  // the stand-in's GenerateTls
  const struct {
    const char* name;
    std::string so;
    bool socket_dir_missing;
    bool mounted;
    const l10n::AppLocalizations* l10n;
    // An empty string is found in any text, so a row that leaves this empty checks just that there
    // is an error.
    std::string expect_in_error;
    std::string expect_fatal_prefix;
  } cases[] = {
      {"no certificate, English", KIVO_FAULT_SO, false, true,
       &l10n::AppLocalizations::Of(l10n::Language::en), tls_text,
       "An error occurred. Please restart Kivo. Error: Failed to init grpc client: "},
      {"no certificate, Russian", KIVO_FAULT_SO, false, true,
       &l10n::AppLocalizations::Of(l10n::Language::ru), tls_text,
       "Произошла ошибка. Пожалуйста, перезапустите Kivo. Ошибка: Не удалось инициализировать "
       "клиент grpc: "},
      {"server cannot listen, no language", KIVO_QUARL_SO, true, true, nullptr, "", ""},
      {"no navigator yet", KIVO_FAULT_SO, false, false, nullptr, tls_text, ""},
      {"no library", "/nonexistent/quarl.so", false, false, nullptr, "/nonexistent/quarl.so", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host_.fatals.clear();
    // The rows share one `notices_` and one `host_`, so what the row before left behind has to be
    // cleared first.
    notices_.startupError.reset();
    notices_.MountNavigator(c.mounted ? &host_ : nullptr, c.l10n);
    QuarlApiOptions o = Options(c.so);
    // The library is the real one here; the missing parent directory is what keeps the server from
    // creating its socket.
    if (c.socket_dir_missing) o.socket_path = dir_ + "/missing/quarlapi.sock";
    QuarlApiClient& client = Make(o);
    auto err = Await(client.init());
    ASSERT_TRUE(err && *err);
    const std::string text = (*err).Message();
    EXPECT_NE(text.find(c.expect_in_error), std::string::npos) << text;
    if (c.mounted) {
      ASSERT_EQ(host_.fatals.size(), 1u);
      // The dialog must hold the frame and then the whole error. With no language the prefix is
      // empty and the dialog is the bare error text.
      EXPECT_EQ(host_.fatals[0], c.expect_fatal_prefix + text);
      EXPECT_FALSE(notices_.startupError);
    } else {
      EXPECT_TRUE(host_.fatals.empty());
      EXPECT_EQ(notices_.startupError, std::optional<std::string>(text));
    }
    auto later = Await(client.decode("ss://x"));
    ASSERT_TRUE(later && !*later);
    EXPECT_EQ(later->error().Message(), text);
    // This call can report no error, so the failed start shows as no domain.
    auto domain = Await(client.extractCertDomain("x"));
    ASSERT_TRUE(domain);
    EXPECT_EQ(*domain, std::nullopt);
  }
  // `host_` is destroyed before `notices_`, so the pointer to it is taken back while both exist.
  notices_.MountNavigator(nullptr, nullptr);
}

// Server administration and streams go through the same channel: a server nobody listens for
// fails each call with the API server's error, and a speed test of no node ends its stream.
TEST_F(ApiClientTest, ServerCallsAndStreamsCarryTheServersAnswers) {
  QuarlApiClient& c = Started();
  kivo::api::ServerSshConfig ssh;
  ssh.set_address("127.0.0.1");
  ssh.set_port(quarl::testutil::FreePort());
  ssh.set_username("nobody");
  ssh.set_sudo_password("pw");
  ssh.set_server_pub_key("key");
  auto config = Await(c.serverConfig(ssh));
  ASSERT_TRUE(config);
  // A `Result` that converts to false is a failure: each call ends, but with an error.
  EXPECT_FALSE(*config);
  auto status = Await(c.pelmorStatus(ssh));
  ASSERT_TRUE(status);
  EXPECT_FALSE(*status);
  auto restart = Await(c.restartServer(ssh));
  ASSERT_TRUE(restart);
  // True is the failure here, since `restartServer` gives an `Error` and not a `Result`.
  EXPECT_TRUE(*restart);

  kivo::api::SpeedTestRequest none;
  auto stream = Await(c.speedTest(none));
  ASSERT_TRUE(stream && *stream) << (stream ? stream->error().Message() : "no end");
  auto& s = **stream;
  int values = 0;
  s->Values().Listen([&](const kivo::api::SpeedTestResponse&) { ++values; });
  ASSERT_TRUE(loop_.RunUntil([&] { return s->Values().IsClosed(); }));
  EXPECT_EQ(values, 0);

  // The same stream read one answer at a time: its end, then the end again.
  auto reader = Await(c.speedTestStream(none));
  ASSERT_TRUE(reader && *reader) << (reader ? reader->error().Message() : "no end");
  auto& r = **reader;
  // The second round checks that the end is lasting: with the queue empty and the stream ended,
  // `Next` returns none at once instead of waiting.
  for (int i = 0; i < 2; ++i) {
    auto next = Await(r->Next());
    ASSERT_TRUE(next && *next) << (next ? next->error().Message() : "no end");
    EXPECT_FALSE((*next)->has_value());
  }
}

// A subscription served over HTTPS by a server whose certificate chains to a test authority,
// trusted through SSL_CERT_FILE, fetched by the API server through the direct handler.
TEST_F(ApiClientTest, SubscriptionsAreFetchedOverVerifiedHttpsAndOnlyA2xxCounts) {
  http::testing::WebFake web;
  // A machine where the HTTPS server cannot start skips the test, with the reason, rather than
  // failing it.
  if (std::string why = web.Start(/*tls=*/true); !why.empty()) GTEST_SKIP() << why;
  // Stands before `Started`, so the test authority is in place by the time the API server comes up
  // in this process.
  http::testing::TrustOnly trust(web.CaFile());
  web.Serve("sub.txt", ReadAll(fs::path(KIVO_DECODE_CORPUS) / "links_lf.txt"));
  QuarlApiClient& c = Started();
  kivo::outbound::HandlerConfig direct;
  direct.mutable_outbound()->set_tag("direct");
  direct.mutable_outbound()->mutable_protocol()->PackFrom(kivo::proxy::freedom::FreedomConfig());
  // Each request carries the direct handler as its one handler, so the two kinds of path differ in
  // nothing but the answer of the web server.
  auto fetch = [&](const std::string& path) {
    kivo::api::FetchSubscriptionContentRequest request;
    request.set_link(web.IpUrl(path));
    *request.add_handlers() = direct;
    return Await(c.fetchSubscriptionContent(request));
  };
  auto ok = fetch("/files/sub.txt");
  ASSERT_TRUE(ok && *ok) << (ok ? ok->error().Message() : "no end");
  auto direct_decode = Await(c.decode(ReadAll(fs::path(KIVO_DECODE_CORPUS) / "links_lf.txt")));
  ASSERT_TRUE(direct_decode && *direct_decode);
  EXPECT_EQ((*ok)->handlers_size(), (*direct_decode)->handlers_size());
  // The counts above would also agree at zero; this rules out two empty decodes.
  EXPECT_GT((*ok)->handlers_size(), 0);
  for (const char* failing : {"/status/404", "/status/500"}) {
    SCOPED_TRACE(failing);
    auto r = fetch(failing);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
  }
}

TEST(ApiClientRequests, GeoFilesRequestNamesTheSetsAndTheSupportFolder) {
  auto r = GeoFilesRequest("/s");
  // Compared as vectors, so the order of the codes counts as well as the set.
  EXPECT_EQ(
      std::vector<std::string>(r.geosite_codes().begin(), r.geosite_codes().end()),
      (std::vector<std::string>{"cn", "apple-cn", "tld-cn", "private", "category-games", "gfw"}));
  EXPECT_EQ(std::vector<std::string>(r.geoip_codes().begin(), r.geoip_codes().end()),
            (std::vector<std::string>{"cn", "private", "telegram", "google", "facebook", "twitter",
                                      "tor"}));
  EXPECT_EQ(r.geosite_path(), "/s/geosite.dat");
  EXPECT_EQ(r.geoip_path(), "/s/geoip.dat");
  // The simplified files get names of their own beside the full ones, so writing them leaves the
  // sources as they were.
  EXPECT_EQ(r.dst_geosite_path(), "/s/geosite_simplified.dat");
  EXPECT_EQ(r.dst_geoip_path(), "/s/geoip_simplified.dat");
}

}  // namespace
}  // namespace corvane::quarl_api
