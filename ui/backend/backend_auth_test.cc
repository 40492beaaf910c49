// Sign-in against the test backend: the session goes to secure storage only and comes back after
// a restart, a wrong code gives the fixed text, and deleting the account signs out for good.
#include "ui/backend/backend_auth.h"

#include "ui/backend/testing.h"
#include "ui/http/http_client.h"
#include "ui/runtime/fake_loop.h"

#include <gtest/gtest.h>

#include <fstream>

namespace corvane::backend {
namespace {

class BackendAuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = backend_.Start();
    ASSERT_TRUE(why.empty()) << why;
    trust_.emplace(backend_.CaFile());
  }
  template <class T>
  T Await(runtime::Task<T> task) {
    std::optional<T> out;
    auto run = [](runtime::Task<T> t, std::optional<T>* o) -> runtime::Task<void> {
      o->emplace(co_await std::move(t));
    };
    runtime::Spawn(loop_, run(std::move(task), &out));
    EXPECT_TRUE(loop_.RunUntil([&] { return out.has_value(); }));
    return std::move(*out);
  }
  // A page as a browser asks for it, redirects not followed.
  Result<http::Response> Get(std::string url) {
    auto get = [](runtime::IoThread* io, std::string u) -> runtime::Task<Result<http::Response>> {
      http::RequestOptions o;
      o.max_redirects = 0;
      co_return co_await io->Run(http::Fetch(std::move(u), std::move(o)));
    };
    return Await(get(&io_, std::move(url)));
  }
  // Where the backend's page sends a browser: another program (Python's HTTP client) asks for it,
  // since ours takes no redirect to the application's scheme.
  std::string BrowserLocation(const std::string& url) {
    const std::string script =
        "import ssl,sys,urllib.request,urllib.error\n"
        "class N(urllib.request.HTTPRedirectHandler):\n"
        "    def redirect_request(self,*a,**k): return None\n"
        "o=urllib.request.build_opener(N,urllib.request.HTTPSHandler("
        "context=ssl.create_default_context(cafile=sys.argv[2])))\n"
        "try: o.open(sys.argv[1],timeout=10)\n"
        "except urllib.error.HTTPError as e: print(e.headers.get('Location') or '')\n";
    const std::string file = ::testing::TempDir() + "/browser.py";
    std::ofstream(file) << script;
    const std::string cmd = "/usr/bin/python3 " + file + " '" + url + "' '" + backend_.CaFile() + "'";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[512];
      while (size_t n = ::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
      ::pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }
  std::string LastCode() {
    std::ifstream in(backend_.OtpFile());
    std::string email, code, last;
    while (in >> email >> code) last = code;
    return last;
  }

  testing::FakeBackendProcess backend_;
  std::optional<http::testing::TrustOnly> trust_;
  runtime::FakeLoop loop_;
  runtime::IoThread io_{"auth-test-io"};
  ssh_server::MemorySecureStorage storage_;
};

TEST_F(BackendAuthTest, PasswordSignInKeepsTheSessionInSecureStorageOnly) {
  BackendClient client(io_, BackendConfig{backend_.Url(), {}});
  AuthBloc bloc(loop_);
  BackendAuth auth(client, storage_, bloc);
  EXPECT_FALSE(Await(auth.signInWithEmailPassword("a@example.com", "wrong")) == Error());
  EXPECT_FALSE(bloc.State().user.has_value());
  ASSERT_TRUE(Await(auth.signInWithEmailPassword("a@example.com", "correct horse")) == Error());
  ASSERT_TRUE(bloc.State().user.has_value());
  EXPECT_EQ(bloc.State().user->email, "a@example.com");
  ASSERT_TRUE(storage_.values.contains(std::string(kSessionKey)));
  EXPECT_EQ(storage_.values[std::string(kSessionKey)].find("correct horse"), std::string::npos);

  // A restart: a new client and bloc find the user again, and the token still works.
  BackendClient again(io_, BackendConfig{backend_.Url(), {}});
  AuthBloc bloc2(loop_);
  BackendAuth auth2(again, storage_, bloc2);
  ASSERT_TRUE(Await(auth2.refreshUser()) == Error());
  ASSERT_TRUE(bloc2.State().user.has_value());
  auto rows = Await(again.takeSyncOperations(bloc2.State().user->id, "device-a"));
  EXPECT_TRUE(rows.has_value());

  ASSERT_TRUE(Await(auth2.logOut()) == Error());
  EXPECT_FALSE(bloc2.State().user.has_value());
  EXPECT_FALSE(storage_.values.contains(std::string(kSessionKey)));
  // The token is gone at the backend too.
  const std::string user_id = client.session()->user_id;
  again.SetSession(BackendSession{user_id, client.session()->access_token});
  auto refused = Await(again.takeSyncOperations(user_id, "device-a"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().Message().find("401"), std::string::npos);
}

TEST_F(BackendAuthTest, ACodeSignsInAndAWrongOneGivesTheFixedText) {
  BackendClient client(io_, BackendConfig{backend_.Url(), {}});
  AuthBloc bloc(loop_);
  BackendAuth auth(client, storage_, bloc);
  ASSERT_TRUE(Await(auth.signInWithEmailOtp("new@example.com")) == Error());
  const std::string code = LastCode();
  ASSERT_EQ(code.size(), 6u);
  Error wrong = Await(auth.verifyEmailOtp("new@example.com", code == "000000" ? "000001" : "000000"));
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong.Message(), kVerifyFailed);
  ASSERT_TRUE(Await(auth.verifyEmailOtp("new@example.com", code)) == Error());
  EXPECT_EQ(bloc.State().user->email, "new@example.com");
}

TEST_F(BackendAuthTest, DeleteAccountNeedsAUserAndThenSignsOutForGood) {
  BackendClient client(io_, BackendConfig{backend_.Url(), {}});
  AuthBloc bloc(loop_);
  BackendAuth auth(client, storage_, bloc);
  Error none = Await(auth.deleteAccount());
  ASSERT_TRUE(none);
  EXPECT_EQ(none.Message(), kNoCurrentUser);
  bloc.SetUser(User{"user-x", "x@example.com"});  // a user without a session
  Error token = Await(auth.deleteAccount());
  ASSERT_TRUE(token);
  EXPECT_EQ(token.Message(), kNoToken);

  ASSERT_TRUE(Await(auth.signInWithEmailPassword("a@example.com", "correct horse")) == Error());
  ASSERT_TRUE(Await(auth.deleteAccount()) == Error());
  EXPECT_FALSE(bloc.State().user.has_value());
  EXPECT_FALSE(storage_.values.contains(std::string(kSessionKey)));
  EXPECT_TRUE(Await(auth.signInWithEmailPassword("a@example.com", "correct horse")));
}

// RFC 7636, appendix B.
TEST(ProofKey, TheChallengeIsTheVerifiersS256AndEachKeyIsNew) {
  EXPECT_EQ(S256Challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  ProofKey a = NewProofKey(), b = NewProofKey();
  EXPECT_EQ(a.verifier.size(), 43u);
  EXPECT_EQ(a.challenge, S256Challenge(a.verifier));
  EXPECT_NE(a.verifier, b.verifier);
}

class BrowserUrls final : public ports::UrlOpener {
 public:
  void Open(const std::string& url) override { opened.push_back(url); }
  std::vector<std::string> opened;
};

// The browser gets the backend's authorization address with an S256 challenge of the waiting
// verifier; the callback link's code then signs in, once.
TEST_F(BackendAuthTest, BrowserSignInOpensTheAuthorizePageAndTheCallbackSignsIn) {
  BackendClient client(io_, BackendConfig{backend_.Url(), {}});
  AuthBloc bloc(loop_);
  auto prefs = pref_helper::PreferenceStore::InMemory();
  BrowserUrls urls;
  BackendAuth auth(client, storage_, bloc, *prefs, urls);
  // Nothing waits yet.
  EXPECT_TRUE(Await(auth.completeBrowserSignIn("kivo://login-callback/?code=abc")));

  ASSERT_TRUE(Await(auth.signInWithBrowser("google")) == Error());
  ASSERT_EQ(urls.opened.size(), 1u);
  const std::string& url = urls.opened[0];
  std::optional<std::string> verifier = prefs->getString(kCodeVerifierKey);
  ASSERT_TRUE(verifier.has_value());
  EXPECT_EQ(url.rfind(backend_.Url() + "/auth/v1/authorize?provider=google&", 0), 0u) << url;
  EXPECT_NE(url.find("code_challenge=" + S256Challenge(*verifier)), std::string::npos) << url;
  EXPECT_NE(url.find("code_challenge_method=s256"), std::string::npos) << url;
  EXPECT_NE(url.find("redirect_to=kivo%3A%2F%2Flogin-callback%2F"), std::string::npos) << url;
  EXPECT_EQ(url.find(*verifier), std::string::npos);  // the verifier stays here

  // The browser follows the page to the application's link.
  ASSERT_EQ(url.find('\''), std::string::npos);
  const std::string link = BrowserLocation(url);
  ASSERT_EQ(link.rfind("kivo://login-callback/?code=", 0), 0u) << link;

  EXPECT_TRUE(Await(auth.completeBrowserSignIn("kivo://login-callback/")));  // no code
  EXPECT_FALSE(bloc.State().user.has_value());
  ASSERT_TRUE(Await(auth.completeBrowserSignIn(link)) == Error());
  ASSERT_TRUE(bloc.State().user.has_value());
  EXPECT_EQ(bloc.State().user->email, "browser@example.com");
  EXPECT_FALSE(prefs->containsKey(kCodeVerifierKey));
  EXPECT_TRUE(storage_.values.contains(std::string(kSessionKey)));
  // The same link again: nothing waits any more.
  EXPECT_TRUE(Await(auth.completeBrowserSignIn(link)));

  // Another provider's page, a wrong verifier: the backend refuses and nobody else signs in.
  ASSERT_TRUE(Await(auth.logOut()) == Error());
  ASSERT_TRUE(Await(auth.signInWithBrowser("azure")) == Error());
  ASSERT_EQ(urls.opened.size(), 2u);
  EXPECT_NE(urls.opened[1].find("provider=azure&"), std::string::npos);
  const std::string second = BrowserLocation(urls.opened[1]);
  ASSERT_EQ(second.rfind("kivo://login-callback/?code=", 0), 0u) << second;
  prefs->setString(kCodeVerifierKey, NewProofKey().verifier);
  EXPECT_TRUE(Await(auth.completeBrowserSignIn(second)));
  EXPECT_FALSE(bloc.State().user.has_value());
}

// The free subscription's secret: the same until reset, and only for a signed-in user.
TEST_F(BackendAuthTest, TheFetchSecretStaysUntilItIsReset) {
  BackendClient client(io_, BackendConfig{backend_.Url(), {}});
  EXPECT_FALSE(Await(client.callTextFunction("get_fetch_secret")).has_value());
  ASSERT_TRUE(Await(client.signInWithPassword("a@example.com", "correct horse")).has_value());
  Result<std::string> first = Await(client.callTextFunction("get_fetch_secret"));
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(Await(client.callTextFunction("get_fetch_secret")).value_or(""), *first);
  Result<std::string> reset = Await(client.callTextFunction("reset_fetch_secret"));
  ASSERT_TRUE(reset.has_value());
  EXPECT_NE(*reset, *first);
  Result<http::Response> sub = Get(backend_.Url() + "/functions/v1/fetch/" + *reset);
  ASSERT_TRUE(sub.has_value());
  EXPECT_EQ(sub->status, 200);
  Result<http::Response> old = Get(backend_.Url() + "/functions/v1/fetch/" + *first);
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(old->status, 404);
}

}  // namespace
}  // namespace corvane::backend
