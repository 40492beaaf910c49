// The TLS and REALITY sections headless: their validation cases, what they write, and "Generate"
// against a fake of the application API.

#include "ui/widgets/outbound_handler_form/security_sections.h"

#include "ui/runtime/fake_loop.h"
#include "ui/widgets/outbound_handler_form/codec.h"
#include "ui/widgets/outbound_handler_form/form_test_util.h"

#include <gtest/gtest.h>

namespace corvane::outbound_handler_form {
namespace {

using namespace testing;  // NOLINT: the form drivers
namespace tls = kivo::transport::security::tls;
using kivo::transport::security::reality::RealityConfig;

class SecurityTest : public ::testing::Test {
 protected:
  SecurityTest()
      : ctx_{En(), loop_, &api_, [this] { ++changes_; },
             [this](const std::string& s) { snacks_.push_back(s); }} {}
  runtime::FakeLoop loop_;
  FakeCertificatePort api_;
  int changes_ = 0;
  std::vector<std::string> snacks_;
  FormContext ctx_;
};

TEST_F(SecurityTest, TlsValidationTable) {
  struct Case {
    bool server;
    std::string path, text, error;
  };
  const std::vector<Case> cases = {
      {false, "t/ech-config", "0045fe0d", ""},
      {false, "t/ech-config", "0045FE0D", ""},
      {false, "t/ech-config", "0x45", "Invalid hex"},
      {false, "t/ech-config", "abc", "Invalid hex"},
      {false, "t/ech-config", "", ""},
      {true, "t/ech-key", "zz", "Invalid hex"},
      {false, "t/sha256", "0g", "Invalid"},
      {false, "t/sha256", "00ff", ""},
      {false, "t/server-name", "", ""},
  };
  for (const Case& c : cases) {
    tls::TlsConfig m;
    if (c.server) m.add_certificates();  // a server needs one
    TlsSection s("t", m, true, c.server, ctx_);
    Items items = s.Build();
    TypeText(items, c.path, c.text);
    ValidateItems(items);
    EXPECT_EQ(ErrorOf(items, c.path).value_or(""), c.error) << c.path << " = \"" << c.text << "\"";
  }
}

TEST_F(SecurityTest, TlsWritesTheFieldsAsTheyAreRead) {
  tls::TlsConfig m;
  m.add_pinned_peer_certificate_chain_sha256(std::string("\x01", 1));
  m.add_pinned_peer_certificate_chain_sha256(std::string("\x02", 1));
  m.set_ech_config("\xab");
  TlsSection s("t", m, true, false, ctx_);
  Items items = s.Build();
  EXPECT_EQ(FindText(items, "t/sha256")->state->text, "01");
  EXPECT_EQ(FindText(items, "t/ech-config")->state->text, "ab");
  TypeText(items, "t/next-protocol", "h2, http/1.1,,x");
  TypeText(items, "t/ech-config", "");
  TypeText(items, "t/sha256", "FF");
  Toggle(items, "t/allow-insecure", true);
  Pick(items, "t/force-alpn", "NO_ALPN");
  Toggle(items, "t/no-sni", true);
  ASSERT_TRUE(ValidateItems(items));
  EXPECT_EQ(m.next_protocol_size(), 4);
  EXPECT_EQ(m.next_protocol(1), " http/1.1");
  EXPECT_EQ(m.next_protocol(2), "");
  EXPECT_EQ(m.ech_config(), "");
  ASSERT_EQ(m.pinned_peer_certificate_chain_sha256_size(), 1);
  EXPECT_EQ(m.pinned_peer_certificate_chain_sha256(0), "\xff");
  EXPECT_TRUE(m.allow_insecure());
  EXPECT_EQ(m.force_alpn(), tls::NO_ALPN);
  EXPECT_TRUE(m.nosni());
  std::vector<std::string> alpn;
  for (const auto& o : FindChoice(items, "t/force-alpn")->options) alpn.push_back(o.label);
  EXPECT_EQ(alpn, (std::vector<std::string>{"Transport Preference", "No ALPN", "uTLS Preset"}));
}

TEST_F(SecurityTest, RootCasAreReplacedByTheNonEmptyTexts) {
  tls::TlsConfig m;
  m.add_root_cas("A");
  TlsSection s("t", m, true, false, ctx_);
  Items items = s.Build();
  EXPECT_EQ(FindAction(items, "t/root-cas/0/remove"), nullptr);
  Press(items, "t/root-cas/add");
  Press(items, "t/root-cas/add");
  items = s.Build();
  EXPECT_NE(FindAction(items, "t/root-cas/0/remove"), nullptr);
  TypeText(items, "t/root-cas/2", "C");
  ValidateItems(items);
  ASSERT_EQ(m.root_cas_size(), 2);
  EXPECT_EQ(m.root_cas(1), "C");
  Toggle(items, "t/disable-system-root", true);
  EXPECT_TRUE(m.disable_system_root());
}

TEST_F(SecurityTest, ClientCertificatesNeedBothTexts) {
  tls::TlsConfig m;
  TlsSection s("t", m, true, false, ctx_);
  Items items = s.Build();
  Press(items, "t/certificates/add");
  items = s.Build();
  EXPECT_FALSE(ValidateItems(items));
  EXPECT_EQ(ErrorOf(items, "t/certificates/0/certificate"), "Field Required");
  EXPECT_EQ(ErrorOf(items, "t/certificates/0/key"), "Field Required");
  // Collapsing the list checks it and says so in its subtitle.
  FindGroup(items, "t/certificates")->on_expand(false);
  items = s.Build();
  EXPECT_EQ(FindGroup(items, "t/certificates")->subtitle, "Certificate and key cannot be empty");
  TypeText(items, "t/certificates/0/certificate", "-----BEGIN CERTIFICATE-----\nx\n");
  TypeText(items, "t/certificates/0/key", "k");
  EXPECT_TRUE(ValidateItems(items));
  EXPECT_EQ(m.certificates(0).key(), "k");
  loop_.RunUntilIdle();
  items = s.Build();
  EXPECT_EQ(FindText(items, "t/certificates/0/certificate")->helper, "Domain: example.com");
}

TEST_F(SecurityTest, ServerNeedsACertificateOrAnIssuingCa) {
  tls::TlsConfig m;
  TlsSection s("t", m, true, true, ctx_);
  Items items = s.Build();
  EXPECT_FALSE(ValidateItems(items));
  items = s.Build();
  EXPECT_EQ(FindGroup(items, "t/certificates")->subtitle,
            "One of certificates or issue cas must be provided");
  Press(items, "t/issue-cas/add");
  items = s.Build();
  TypeText(items, "t/issue-cas/0/certificate-file-path", "/c.pem");
  TypeText(items, "t/issue-cas/0/key-file-path", "/k.pem");
  EXPECT_TRUE(ValidateItems(items));
  EXPECT_EQ(m.issue_cas(0).certificate_filepath(), "/c.pem");
}

TEST_F(SecurityTest, GenerateSelfSignedCertificate) {
  tls::TlsConfig m;
  TlsSection s("t", m, true, false, ctx_);
  Items items = s.Build();
  Press(items, "t/certificates/generate");
  items = s.Build();
  EXPECT_EQ(FindText(items, "t/certificates/domain")->state->error, "Field Required");
  TypeText(items, "t/certificates/domain", "  example.org ");
  Press(items, "t/certificates/generate");
  loop_.RunUntilIdle();
  ASSERT_EQ(api_.cert_domains, std::vector<std::string>{"example.org"});
  ASSERT_EQ(m.certificates_size(), 1);
  EXPECT_NE(m.certificates(0).certificate().find("example.org"), std::string::npos);
  items = s.Build();
  EXPECT_EQ(FindText(items, "t/certificates/domain")->state->text, "");
  EXPECT_NE(FindText(items, "t/certificates/0/certificate")->state->text.find("BEGIN"),
            std::string::npos);
  api_.fail = true;
  TypeText(items, "t/certificates/domain", "x.org");
  Press(items, "t/certificates/generate");
  loop_.RunUntilIdle();
  EXPECT_EQ(snacks_,
            std::vector<std::string>{"Failed to generate certificate: UNAVAILABLE: api down"});
  EXPECT_FALSE(FindAction(s.Build(), "t/certificates/generate")->busy);
}

TEST_F(SecurityTest, AnswerAfterTheSectionIsGoneChangesNothing) {
  tls::TlsConfig m;
  api_.delay_on = &loop_;
  {
    TlsSection s("t", m, true, false, ctx_);
    Items items = s.Build();
    TypeText(items, "t/certificates/domain", "example.org");
    Press(items, "t/certificates/generate");
  }
  loop_.Advance(std::chrono::seconds(2));
  EXPECT_EQ(m.certificates_size(), 0);
}

TEST_F(SecurityTest, GenerateEchConfigInServerMode) {
  tls::TlsConfig m;
  m.add_certificates();
  TlsSection s("t", m, true, true, ctx_);
  Items items = s.Build();
  Press(items, "t/generate-ech");
  EXPECT_EQ(FindText(s.Build(), "t/ech-domain")->state->error, "Field Required");
  TypeText(items, "t/ech-domain", "outer.example.com");
  Press(items, "t/generate-ech");
  loop_.RunUntilIdle();
  items = s.Build();
  EXPECT_EQ(FindText(items, "t/ech-config")->state->text, "0045fe0d");
  EXPECT_EQ(FindText(items, "t/ech-key")->state->text, "0102");
  EXPECT_EQ(m.ech_config(), "");  // written when the form validates
  ValidateItems(items);
  EXPECT_EQ(m.ech_config(), std::string("\x00\x45\xfe\x0d", 4));
  api_.fail = true;
  Press(items, "t/generate-ech");
  loop_.RunUntilIdle();
  EXPECT_EQ(FindText(s.Build(), "t/ech-domain")->state->error, "UNAVAILABLE: api down");
}

TEST_F(SecurityTest, RealityValidationTable) {
  struct Case {
    bool server;
    std::string path, text, error;
  };
  const std::string bad_b64 = "Invalid base64URL format: illegal base64 data at input byte 2";
  const std::vector<Case> cases = {
      {false, "r/public-key", "", "Empty"},
      {true, "r/public-key", "", ""},
      {false, "r/public-key", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8", ""},
      {false, "r/public-key", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", ""},
      {false, "r/public-key", "ab*d", bad_b64},
      {false, "r/public-key", "a", "Invalid base64URL format: illegal base64 data at input byte 0"},
      {true, "r/private-key", "", "Empty"},
      {false, "r/spider-x", "/", ""},
      {false, "r/spider-x", "x", "Invalid"},
      {false, "r/spider-x", "", ""},
      {false, "r/short-id", "", ""},
      {false, "r/short-id", "6ba85179e30d4fc2", ""},
      {false, "r/short-id", "6ba85179e30d4fc2a0", "Invalid"},
      {false, "r/short-id", "6ba", "Invalid hex"},
      {false, "r/short-id", "zz", "Invalid hex"},
      {true, "r/short-ids/0", "", "Field Required"},
      {true, "r/short-ids/0", "ab", ""},
      {true, "r/short-ids/0", "0123456789abcdef", ""},
      {true, "r/short-ids/0", "0123456789abcdef0", "Invalid"},
      {true, "r/short-ids/0", "xy", "Invalid hex"},
      {true, "r/server-names/0", "", "Field Required"},
      {true, "r/server-names/0", "not a domain", "Invalid"},
      {true, "r/server-names/0", "www.example.com", ""},
      {true, "r/dest", "", "Field Required"},
  };
  for (const Case& c : cases) {
    RealityConfig m;
    RealitySection s("r", m, c.server, ctx_);
    Items items = s.Build();
    TypeText(items, c.path, c.text);
    ValidateItems(items);
    EXPECT_EQ(ErrorOf(items, c.path).value_or(""), c.error) << c.path << " = \"" << c.text << "\"";
  }
}

TEST_F(SecurityTest, RealityKeysAndShortIds) {
  RealityConfig m;
  m.add_short_ids(std::string("\x01\x02\x03\x04", 4));
  RealitySection s("r", m, true, ctx_);
  Items items = s.Build();
  EXPECT_EQ(FindText(items, "r/short-ids/0")->state->text, "01020304");
  EXPECT_EQ(m.server_names_size(), 1);  // one empty entry to fill in
  TypeText(items, "r/short-ids/0", "ab");
  TypeText(items, "r/public-key", "ab+/");  // the standard alphabet reads too
  TypeText(items, "r/private-key", "AAEC");
  TypeText(items, "r/server-names/0", "www.example.com");
  TypeText(items, "r/dest", "www.example.com:443");
  ASSERT_TRUE(ValidateItems(items));
  EXPECT_EQ(m.short_ids(0), std::string("\xab\0\0\0\0\0\0\0", 8));
  EXPECT_EQ(m.public_key(), *FromBase64Any("ab-_"));
  EXPECT_EQ(m.private_key(), std::string("\x00\x01\x02", 3));
  EXPECT_EQ(m.server_names(0), "www.example.com");
  EXPECT_EQ(m.dest(), "www.example.com:443");
}

// A node read from a link holds its short id twice, as text and as the bytes the core prefers;
// a typed short id must reach the core, so the stale bytes go and the text alone stands.
TEST_F(SecurityTest, ATypedClientShortIdReplacesTheStoredBytes) {
  RealityConfig m;
  m.set_sid("6ba85179");
  m.set_short_id(std::string("\x6b\xa8\x51\x79", 4));
  RealitySection s("r", m, false, ctx_);
  Items items = s.Build();
  EXPECT_EQ(FindText(items, "r/short-id")->state->text, "6ba85179");
  ValidateItems(items);
  EXPECT_EQ(m.short_id(), std::string("\x6b\xa8\x51\x79", 4)) << "untouched, kept as stored";
  TypeText(items, "r/short-id", "0a0b");
  ValidateItems(items);
  EXPECT_EQ(m.sid(), "0a0b");
  EXPECT_EQ(m.short_id(), "");
}

TEST_F(SecurityTest, RealityGenerateFillsBothKeys) {
  RealityConfig m;
  RealitySection s("r", m, true, ctx_);
  Press(s.Build(), "r/generate");
  loop_.RunUntilIdle();
  Items items = s.Build();
  EXPECT_EQ(FindText(items, "r/public-key")->state->text, api_.pub);
  EXPECT_EQ(FindText(items, "r/private-key")->state->text, api_.pri);
  TypeText(items, "r/dest", "d:443");
  TypeText(items, "r/short-ids/0", "1");
  TypeText(items, "r/server-names/0", "a.example.com");
  ASSERT_TRUE(ValidateItems(items));
  EXPECT_EQ(m.public_key().size(), 32u);
  EXPECT_EQ(m.private_key().size(), 32u);
  // A failing request leaves both fields.
  api_.fail = true;
  Press(items, "r/generate");
  loop_.RunUntilIdle();
  EXPECT_EQ(FindText(s.Build(), "r/public-key")->state->text, api_.pub);
}

TEST_F(SecurityTest, RealityCollapseCheckOfTheServerLists) {
  RealityConfig m;
  RealitySection s("r", m, true, ctx_);
  FindGroup(s.Build(), "r/short-ids")->on_expand(false);
  FindGroup(s.Build(), "r/server-names")->on_expand(false);
  Items items = s.Build();
  EXPECT_EQ(FindGroup(items, "r/short-ids")->subtitle, "Field Required");
  EXPECT_EQ(FindGroup(items, "r/server-names")->subtitle, "Field Required");
  TypeText(items, "r/server-names/0", "a.example.com");
  FindGroup(items, "r/server-names")->on_expand(true);
  FindGroup(s.Build(), "r/server-names")->on_expand(false);
  EXPECT_EQ(FindGroup(s.Build(), "r/server-names")->subtitle, "Server names for reality server");
}

TEST_F(SecurityTest, CodecsRoundTrip) {
  for (std::string bytes : {std::string(), std::string("\x00", 1), std::string("ab"),
                            std::string("abc"), std::string("\xff\xfe\xfd\xfc")}) {
    EXPECT_EQ(*FromHex(ToHex(bytes)), bytes);
    EXPECT_EQ(*FromBase64Any(ToBase64Url(bytes)), bytes);
  }
  EXPECT_EQ(ToBase64Url("\xfb\xff"), "-_8=");
  EXPECT_FALSE(FromHex("a"));
}

}  // namespace
}  // namespace corvane::outbound_handler_form
