#include "common/protocol/tls/tls.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/protocol/tls/peer_capture_test_util.h"
#include "common/protocol/tls/tls_test_util.h"

namespace quarl::tls {
namespace {

using testing::Bytes;
using testing::Extension;
using testing::Hello;
using testing::Put16;
using testing::Put8;
using testing::PutBytes;
using testing::PutText;
using testing::Record;
using testing::ServerName;
using testing::ServerNameBody;

// A record whose handshake message is the fixed start of a ClientHello (type, length, version,
// random, a session identifier of `sid_len` bytes) followed by `tail`.
Bytes RawHello(const Bytes& tail, size_t sid_len = 0) {
  Bytes body;
  Put16(body, 0x0303);
  body.insert(body.end(), 32, std::byte{0x5a});
  Put8(body, sid_len);
  body.insert(body.end(), sid_len, std::byte{0x11});
  PutBytes(body, tail);
  Bytes msg;
  Put8(msg, 1);
  Put8(msg, 0);
  Put16(msg, body.size());
  PutBytes(msg, body);
  return Record(msg);
}

// Cipher suites (two), one compression method, then raw extension bytes with a correct total.
Bytes TailWithExtensions(const Bytes& ext) {
  Bytes t;
  Put16(t, 4);
  t.insert(t.end(), 4, std::byte{0x13});
  Put8(t, 1);
  Put8(t, 0);
  Put16(t, ext.size());
  PutBytes(t, ext);
  return t;
}

Bytes ExtensionBytes(uint16_t type, const Bytes& body) {
  Bytes e;
  Put16(e, type);
  Put16(e, body.size());
  PutBytes(e, body);
  return e;
}

Bytes Text(std::string_view s) {
  Bytes b;
  PutText(b, s);
  return b;
}

Hello WithExtensions(std::vector<Extension> ext) {
  Hello h;
  h.extensions = std::move(ext);
  return h;
}

struct Case {
  std::string name;
  std::function<Bytes()> input;
  // Exactly one of the two: the domain of a success, or the error (a sentinel by identity, any
  // other by text).
  std::optional<std::string> domain;
  std::string error = {};
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const std::string kNoClue = "no clue";
const std::string kNeedMore = "need more";

std::vector<Case> Cases() {
  return {
      {"EmptyData", [] { return Bytes{}; }, std::nullopt, kNoClue},
      {"FourBytes",
       [] {
         auto r = Record(Hello{});
         r.resize(4);
         return r;
       },
       std::nullopt, kNoClue},
      {"NotHandshakeRecord",
       [] {
         auto r = Record(Hello{});
         r[0] = std::byte{0x17};
         return r;
       },
       std::nullopt, "not TLS header"},
      {"MajorVersionNot3",
       [] {
         auto r = Record(Hello{});
         r[1] = std::byte{2};
         return r;
       },
       std::nullopt, "not TLS header"},
      {"HeaderAloneAnnouncesMore",
       [] {
         return Bytes{std::byte{0x16}, std::byte{3}, std::byte{1}, std::byte{0}, std::byte{100}};
       },
       std::nullopt, kNoClue},
      {"RecordOneByteShort",
       [] {
         auto r = Record(Hello{});
         r.pop_back();
         return r;
       },
       std::nullopt, kNoClue},
      {"Valid", [] { return Record(Hello{}); }, "a.test"},
      {"TrailingNextRecordIgnored",
       [] {
         auto r = Record(Hello{});
         auto more = Record(Hello{});
         r.insert(r.end(), more.begin(), more.end());
         return r;
       },
       "a.test"},
      {"HandshakeTypeNotExamined",
       [] {
         auto r = Record(Hello{});
         r[5] = std::byte{2};
         return r;
       },
       "a.test"},
      {"HandshakeUnder42Bytes", [] { return Record(Bytes(41, std::byte{1})); }, std::nullopt,
       kNoClue},
      {"SessionIdLongerThan32",
       [] {
         Hello h;
         h.session_id_len = 33;
         return Record(h);
       },
       std::nullopt, kNoClue},
      {"SessionIdCutShort",
       [] {
         Bytes hs(42, std::byte{0});
         hs[38] = std::byte{20};
         return Record(hs);
       },
       std::nullopt, kNoClue},
      {"SessionIdCutShortInRecord",
       [] {
         auto r = RawHello({}, 20);
         // The record ends 10 bytes into the announced 20-byte session identifier.
         r.resize(r.size() - 10);
         r[4] = static_cast<std::byte>(std::to_integer<int>(r[4]) - 10);
         return r;
       },
       std::nullopt, kNoClue},
      {"NoCipherSuiteLength", [] { return RawHello({std::byte{0}}); }, std::nullopt, kNoClue},
      {"OddCipherSuiteLength",
       [] {
         Hello h;
         h.cipher_suites_len = 31;
         return Record(h);
       },
       std::nullopt, "not client hello"},
      {"CipherSuitesPastEnd",
       [] {
         Bytes t;
         Put16(t, 8);
         t.insert(t.end(), 6, std::byte{0x13});
         return RawHello(t);
       },
       std::nullopt, "not client hello"},
      {"NothingAfterCipherSuites",
       [] {
         Bytes t;
         Put16(t, 2);
         Put16(t, 0x1301);
         return RawHello(t);
       },
       std::nullopt, kNoClue},
      {"CompressionMethodsPastEnd",
       [] {
         Bytes t;
         Put16(t, 2);
         Put16(t, 0x1301);
         Put8(t, 3);
         Put8(t, 0);
         return RawHello(t);
       },
       std::nullopt, kNoClue},
      {"OneByteAfterCompression",
       [] {
         Bytes t;
         Put16(t, 2);
         Put16(t, 0x1301);
         Put8(t, 1);
         Put8(t, 0);
         Put8(t, 0);
         return RawHello(t);
       },
       std::nullopt, "not client hello"},
      {"ExtensionsLengthTooLarge",
       [] {
         auto t = TailWithExtensions(ExtensionBytes(0, ServerNameBody({{0, "a.test"}})));
         t.pop_back();
         return RawHello(t);
       },
       std::nullopt, "not client hello"},
      {"ExtensionsLengthTooSmall",
       [] {
         auto t = TailWithExtensions(ExtensionBytes(0, ServerNameBody({{0, "a.test"}})));
         t.push_back(std::byte{0});
         return RawHello(t);
       },
       std::nullopt, "not client hello"},
      {"ExtensionHeaderCutShort",
       [] {
         return RawHello(TailWithExtensions({std::byte{0}, std::byte{0}, std::byte{0}}));
       },
       std::nullopt, "not client hello"},
      {"ExtensionBodyPastEnd",
       [] {
         Bytes e;
         Put16(e, 0);
         Put16(e, 10);
         e.insert(e.end(), 9, std::byte{0});
         return RawHello(TailWithExtensions(e));
       },
       std::nullopt, "not client hello"},
      {"NoExtensions", [] { return Record(WithExtensions({})); }, std::nullopt, "not TLS header"},
      {"ExtensionsWithoutServerName",
       [] {
         return Record(WithExtensions({{10, Bytes(4, std::byte{1})}, {16, Text("\x02h2")}}));
       },
       std::nullopt, "not TLS header"},
      {"ServerNameBodyOneByte",
       [] {
         return Record(WithExtensions({{0, Bytes{std::byte{0}}}}));
       },
       std::nullopt, "not client hello"},
      {"ServerNameListLengthWrong",
       [] {
         auto body = ServerNameBody({{0, "a.test"}});
         body[1] = static_cast<std::byte>(std::to_integer<int>(body[1]) + 1);
         return Record(WithExtensions({{0, body}}));
       },
       std::nullopt, "not client hello"},
      {"ServerNameEntryCutShort",
       [] {
         Bytes body;
         Put16(body, 2);
         Put8(body, 0);
         Put8(body, 0);
         return Record(WithExtensions({{0, body}}));
       },
       std::nullopt, "not client hello"},
      {"ServerNamePastList",
       [] {
         Bytes body;
         Put16(body, 5);
         Put8(body, 0);
         Put16(body, 3);
         PutText(body, "ab");
         return Record(WithExtensions({{0, body}}));
       },
       std::nullopt, "not client hello"},
      {"ServerNameEndsInDot", [] { return Record(WithExtensions({ServerName("a.test.")})); },
       std::nullopt, "not client hello"},
      {"ServerNameWithZeroByte",
       [] { return Record(WithExtensions({ServerName(std::string_view("a.te\0\0", 6))})); },
       std::nullopt, kNeedMore},
      {"ServerNameWithSpace", [] { return Record(WithExtensions({ServerName("a test")})); },
       std::nullopt, kNeedMore},
      {"EmptyServerName", [] { return Record(WithExtensions({ServerName("")})); }, ""},
      {"OtherNameTypeSkipped",
       [] {
         return Record(WithExtensions({{0, ServerNameBody({{1, "x y"}, {0, "b.test"}})}}));
       },
       "b.test"},
      {"FirstHostNameDecides",
       [] {
         return Record(WithExtensions({{0, ServerNameBody({{0, "b.test."}, {0, "c.test"}})}}));
       },
       std::nullopt, "not client hello"},
      {"NoHostNameGoesOnToNextExtension",
       [] {
         return Record(WithExtensions({{0, ServerNameBody({{1, "x"}})},
                                       {10, Bytes(2, std::byte{0})},
                                       ServerName("d.test")}));
       },
       "d.test"},
      {"OnlyOtherNameTypes",
       [] {
         return Record(WithExtensions({{0, ServerNameBody({{1, "x"}})}}));
       },
       std::nullopt, "not TLS header"},
      {"ServerNameAfterOtherExtensions",
       [] {
         return Record(WithExtensions({{10, Bytes(8, std::byte{1})},
                                       {43, Bytes(3, std::byte{2})},
                                       {21, Bytes(300, std::byte{0})},
                                       ServerName("Mixed.Example.COM")}));
       },
       "Mixed.Example.COM"},
  };
}

class SniffTLSCases : public ::testing::TestWithParam<Case> {};

TEST_P(SniffTLSCases, Answers) {
  const Case& c = GetParam();
  Bytes in = c.input();
  auto got = SniffTLS(in);
  if (c.domain) {
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->domain, *c.domain);
    EXPECT_EQ(got->Domain(), *c.domain);
    EXPECT_EQ(got->Protocol(), "tls");
    return;
  }
  ASSERT_FALSE(got) << "sniffed " << got->domain;
  if (c.error == kNoClue) {
    EXPECT_EQ(got.error(), protocol::ErrNoClue()) << got.error().Message();
  } else if (c.error == kNeedMore) {
    EXPECT_EQ(got.error(), protocol::ErrProtoNeedMoreData()) << got.error().Message();
  } else {
    EXPECT_EQ(got.error().Message(), c.error);
    EXPECT_NE(got.error(), protocol::ErrNoClue());
    EXPECT_NE(got.error(), protocol::ErrProtoNeedMoreData());
  }
}

INSTANTIATE_TEST_SUITE_P(Table, SniffTLSCases, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return info.param.name; });

// While bytes arrive one by one, every proper prefix of a ClientHello record asks for more, and
// none is taken for another protocol.
TEST(SniffTLS, EveryPrefixAsksForMore) {
  Hello h;
  h.extensions.push_back({21, Bytes(200, std::byte{0})});
  auto r = Record(h);
  for (size_t n = 0; n < r.size(); ++n) {
    auto got = SniffTLS(std::span(r).first(n));
    ASSERT_FALSE(got) << n;
    ASSERT_EQ(got.error(), protocol::ErrNoClue()) << n << ": " << got.error().Message();
  }
  EXPECT_TRUE(SniffTLS(r));
}

// The QUIC sniffer hands over the handshake message without a record around it.
TEST(ReadClientHello, ReadsBareHandshakeAndLeavesHeaderOnFailure) {
  SniffHeader h;
  EXPECT_FALSE(ReadClientHello(testing::Handshake(Hello{}), &h));
  EXPECT_EQ(h.domain, "a.test");

  SniffHeader untouched;
  untouched.domain = "kept";
  auto err = ReadClientHello(testing::Handshake(WithExtensions({ServerName("x.")})), &untouched);
  EXPECT_EQ(err.Message(), "not client hello");
  EXPECT_EQ(untouched.domain, "kept");
}

// openssl's own client, against a plain listener that only reads what it sends first.
TEST(SniffTLS, OpenSSLClientHello) {
  auto openssl = quarl::testing::FindProgram("openssl");
  if (openssl.empty()) GTEST_SKIP() << "openssl is not installed; no real ClientHello to read";
  auto hello = quarl::testing::CaptureFirstBytes(
      [&](int port) {
        return std::vector<std::string>{openssl,       "s_client",
                                        "-connect",    "127.0.0.1:" + std::to_string(port),
                                        "-servername", "a.test"};
      },
      [](std::span<const std::byte> b) {
        auto r = SniffTLS(b);
        return r || r.error() != protocol::ErrNoClue();
      });
  ASSERT_TRUE(hello) << "openssl s_client did not connect";
  auto got = SniffTLS(*hello);
  ASSERT_TRUE(got) << got.error().Message() << " after " << hello->size() << " bytes";
  EXPECT_EQ(got->Protocol(), "tls");
  EXPECT_EQ(got->Domain(), "a.test");
}

}  // namespace
}  // namespace quarl::tls
