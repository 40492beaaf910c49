#include "common/protocol/address.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "common/buf/buffer.h"
#include "common/buf/reader.h"
#include "common/buf/test_util.h"
#include "common/testutil/buffers.h"
#include "common/testutil/testutil.h"

namespace quarl::protocol {
namespace {

using buf::testing::ScriptReader;
using testutil::RunCo;
using testutil::TextOfHex;

std::string Hex(std::span<const std::byte> b) {
  std::string out;
  for (std::byte x : b) out += fmt::format("{:02x}", std::to_integer<int>(x));
  return out;
}

std::span<const std::byte> Span(const std::string& s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}

// A stream that hands out `wire` in pieces of `piece` bytes, so that reads cross their boundaries.
std::shared_ptr<buf::BufferedReader> StreamOf(const std::string& wire, size_t piece) {
  std::deque<ScriptReader::Step> steps;
  for (size_t i = 0; i < wire.size(); i += piece) steps.push_back({{wire.substr(i, piece)}, {}});
  return std::make_shared<buf::BufferedReader>(std::make_shared<ScriptReader>(std::move(steps)));
}

struct Parser {
  const char* name;
  const AddressParser* parser;
};
const Parser kParsers[] = {{"socks", &kSocksAddressParser},
                           {"port-first", &kPortFirstAddressParser},
                           {"uot", &kUotAddressParser}};

const std::string kName255(255, 'n');

struct Codec {
  const char* name;
  net::Address address;
  uint16_t port;
  const char* socks_hex;       // the SOCKS form
  const char* port_first_hex;  // the port-first form
};

std::vector<Codec> Codecs() {
  return {
      {"ipv4", net::ParseIPFromString("1.2.3.4"), 80,
       "0101020304"
       "0050",
       "0050"
       "0101020304"},
      {"ipv6", net::ParseIPFromString("2001:db8::1"), 65535,
       "04"
       "20010db8000000000000000000000001"
       "ffff",
       "ffff"
       "03"
       "20010db8000000000000000000000001"},
      {"domain", net::Address::Domain("example.com"), 443,
       "030b6578616d706c652e636f6d"
       "01bb",
       "01bb"
       "020b6578616d706c652e636f6d"},
      {"domain of one byte, port 0", net::Address::Domain("a"), 0,
       "030161"
       "0000",
       "0000"
       "020161"},
      {"empty domain", net::Address::Domain(""), 53,
       "0300"
       "0035",
       "0035"
       "0200"},
  };
}

TEST(AddressParser, EncodesEachFamilyInBothForms) {
  for (const Codec& c : Codecs()) {
    SCOPED_TRACE(c.name);
    for (auto [parser, want] : {std::pair{&kSocksAddressParser, c.socks_hex},
                                std::pair{&kPortFirstAddressParser, c.port_first_hex}}) {
      buf::Buffer b = buf::Buffer::New();
      ASSERT_FALSE(parser->WriteAddressPort(b, c.address, net::Port(c.port)));
      EXPECT_EQ(Hex(b.Bytes()), want);
      EXPECT_EQ(parser->Size(c.address).value(), b.Bytes().size());
      b.Release();
    }
  }
}

TEST(AddressParser, UotFormHasItsOwnTypeBytes) {
  buf::Buffer b = buf::Buffer::New();
  ASSERT_FALSE(kUotAddressParser.WriteAddressPort(b, net::ParseIPFromString("1.2.3.4"), 1));
  ASSERT_FALSE(kUotAddressParser.WriteAddressPort(b, net::ParseIPFromString("::1"), 2));
  ASSERT_FALSE(kUotAddressParser.WriteAddressPort(b, net::Address::Domain("ab"), 3));
  EXPECT_EQ(Hex(b.Bytes()),
            "00010203040001"
            "01000000000000000000000000000000010002"
            "0202616200"
            "03");
  b.Release();
}

// Every encoding read back, from a span and from a stream served a byte, then three bytes, then
// all of it per read.
TEST(AddressParser, ReadsBackWhatItWrites) {
  std::vector<Codec> cases = Codecs();
  cases.push_back({"domain of 255 bytes", net::Address::Domain(kName255), 8080, "", ""});
  for (const Parser& p : kParsers) {
    for (const Codec& c : cases) {
      SCOPED_TRACE(std::string(p.name) + " " + c.name);
      std::string wire(AddressParser::kMaxSize, '\0');
      auto n = p.parser->Put(std::as_writable_bytes(std::span(wire)), c.address, c.port);
      ASSERT_TRUE(n.has_value());
      wire.resize(*n);
      wire += "rest";
      auto parsed = p.parser->ParseAddressPort(Span(wire));
      ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
      EXPECT_EQ(parsed->first.address, c.address);
      EXPECT_EQ(parsed->first.port.Value(), c.port);
      EXPECT_EQ(parsed->second, *n);
      for (size_t piece : {size_t(1), size_t(3), wire.size()}) {
        auto stream = StreamOf(wire, piece);
        auto read = RunCo(p.parser->ReadAddressPort(*stream));
        ASSERT_TRUE(read.has_value()) << read.error().Message();
        EXPECT_EQ(read->address, c.address);
        EXPECT_EQ(read->port.Value(), c.port);
        std::string rest(4, '\0');
        ASSERT_FALSE(RunCo(stream->ReadFull(std::as_writable_bytes(std::span(rest)))));
        EXPECT_EQ(rest, "rest") << "only the address is consumed";
      }
    }
  }
}

// Names from the wire: IP literals become addresses, anything outside the host name characters is
// refused, a zone is never accepted.
TEST(AddressParser, ChecksDomainNames) {
  struct Case {
    std::string name;
    net::Address want;  // none: refused
  };
  const Case cases[] = {
      {"1.2.3.4", net::ParseIPFromString("1.2.3.4")},
      {"[2001:db8::2]", net::ParseIPFromString("2001:db8::2")},
      {"2001:db8::2", net::ParseIPFromString("2001:db8::2")},
      {"a-b_c.d9", net::Address::Domain("a-b_c.d9")},
      {"1abc.example", net::Address::Domain("1abc.example")},
      {"[fe80::1%lo]", {}},
      {"fe80::1%lo", {}},
      {"a b", {}},
      {"a/b", {}},
      {std::string("a\0b", 3), {}},
      {"caf\xc3\xa9", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string wire = "\x03" + std::string(1, char(c.name.size())) + c.name + "\x01\x02";
    auto parsed = kSocksAddressParser.ParseAddressPort(Span(wire));
    auto stream = StreamOf(wire, 2);
    auto read = RunCo(kSocksAddressParser.ReadAddressPort(*stream));
    if (!c.want) {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().Message(), "invalid domain name: " + c.name);
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().Message(), "invalid domain name: " + c.name);
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
    EXPECT_EQ(parsed->first.address, c.want);
    EXPECT_EQ(parsed->first.port.Value(), 0x0102);
    ASSERT_TRUE(read.has_value()) << read.error().Message();
    EXPECT_EQ(read->address, c.want);
  }
}

TEST(AddressParser, RefusesUnknownTypeBytes) {
  struct Case {
    const AddressParser* parser;
    std::string wire;
    const char* want;
  };
  const Case cases[] = {
      {&kSocksAddressParser, TextOfHex("02 0102 0304 0000"), "unknown address type: 10"},
      {&kSocksAddressParser, TextOfHex("00 01020304 0050"), "unknown address type: 0"},
      {&kSocksAddressParser, TextOfHex("ff"), "unknown address type: 11111111"},
      {&kPortFirstAddressParser, TextOfHex("0050 04 01020304"), "unknown address type: 100"},
      {&kUotAddressParser, TextOfHex("03 01020304 0050"), "unknown address type: 11"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto parsed = c.parser->ParseAddressPort(Span(c.wire));
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().Message(), c.want);
    auto stream = StreamOf(c.wire, c.wire.size());
    auto read = RunCo(c.parser->ReadAddressPort(*stream));
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().Message(), c.want);
  }
}

// Every cut of a valid encoding: nothing at all is the end of the stream, anything more an
// unexpected end, and a stream reader never takes a partial address for a whole one.
TEST(AddressParser, ShortInputEndsAsAStreamWould) {
  for (const Parser& p : kParsers) {
    for (const Codec& c : Codecs()) {
      std::string wire(AddressParser::kMaxSize, '\0');
      auto n = p.parser->Put(std::as_writable_bytes(std::span(wire)), c.address, c.port);
      ASSERT_TRUE(n.has_value());
      wire.resize(*n);
      for (size_t cut = 0; cut < wire.size(); ++cut) {
        SCOPED_TRACE(fmt::format("{} {} cut at {}", p.name, c.name, cut));
        const std::string part = wire.substr(0, cut);
        auto parsed = p.parser->ParseAddressPort(Span(part));
        ASSERT_FALSE(parsed.has_value());
        EXPECT_TRUE(errors::Is(parsed.error(), cut == 0 ? errors::Eof() : buf::ErrUnexpectedEof()))
            << parsed.error().Message();
        auto stream = StreamOf(part, 1);
        auto read = RunCo(p.parser->ReadAddressPort(*stream));
        ASSERT_FALSE(read.has_value());
        EXPECT_TRUE(errors::Is(read.error(), errors::Eof()) ||
                    errors::Is(read.error(), buf::ErrUnexpectedEof()))
            << read.error().Message();
      }
    }
  }
}

// Decodes `part` the way a handshake does when its bytes arrive a few at a time: it waits for one
// piece after another, and a stream that ends in a piece fails as reading that piece would.
Result<net::AddressPort> ByPieces(const AddressParser& parser, std::span<const std::byte> part) {
  size_t have = 0;
  for (;;) {
    auto piece = parser.NextPiece(part.first(have));
    if (!piece) return Err(piece.error());
    if (piece->last && have >= piece->end) break;
    if (part.size() < piece->end) {
      return Err(part.size() > piece->begin ? buf::ErrUnexpectedEof() : errors::Eof());
    }
    have = piece->end;
  }
  auto parsed = parser.ParseAddressPort(part.first(have));
  if (!parsed) return Err(parsed.error());
  EXPECT_EQ(parsed->second, have);
  return parsed->first;
}

// Piece by piece, a cut or a bad encoding fails exactly as reading it from a stream does, and a
// whole one decodes the same.
TEST(AddressParser, PiecesFailAndDecodeAsAStreamRead) {
  for (const Parser& p : kParsers) {
    std::vector<std::string> wires;
    for (const Codec& c : Codecs()) {
      std::string wire(AddressParser::kMaxSize, '\0');
      auto n = p.parser->Put(std::as_writable_bytes(std::span(wire)), c.address, c.port);
      ASSERT_TRUE(n.has_value());
      wire.resize(*n);
      wires.push_back(wire);
    }
    // A type byte that no form uses, where the type byte lies in each form.
    wires.push_back(TextOfHex(p.parser == &kPortFirstAddressParser ? "0050090102" : "090102"));
    for (const std::string& wire : wires) {
      for (size_t cut = 0; cut <= wire.size(); ++cut) {
        SCOPED_TRACE(fmt::format("{} {} cut at {}", p.name, Hex(Span(wire)), cut));
        const std::string part = wire.substr(0, cut);
        auto stream = StreamOf(part, 1);
        auto read = RunCo(p.parser->ReadAddressPort(*stream));
        auto pieces = ByPieces(*p.parser, Span(part));
        ASSERT_EQ(pieces.has_value(), read.has_value());
        if (!read) {
          EXPECT_EQ(pieces.error().Message(), read.error().Message());
          EXPECT_EQ(errors::Is(pieces.error(), errors::Eof()),
                    errors::Is(read.error(), errors::Eof()));
          EXPECT_EQ(errors::Is(pieces.error(), buf::ErrUnexpectedEof()),
                    errors::Is(read.error(), buf::ErrUnexpectedEof()));
          continue;
        }
        EXPECT_EQ(pieces->address, read->address);
        EXPECT_EQ(pieces->port, read->port);
      }
    }
  }
}

TEST(AddressParser, RefusesWhatItCannotWrite) {
  struct Case {
    const char* name;
    net::Address address;
    int32_t room;  // bytes the buffer has left
    std::string want;
  };
  const std::string name256(256, 'd');
  const Case cases[] = {
      {"domain of 256 bytes", net::Address::Domain(name256), 8000,
       "Super long domain is not supported: " + name256},
      {"no address", net::Address(), 8000, "unknown address family 11"},
      {"no room for the port", net::ParseIPFromString("1.2.3.4"), 6, "buffer too small"},
  };
  for (const Parser& p : kParsers) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(p.name) + " " + c.name);
      buf::Buffer b = buf::Buffer::New();
      b.Extend(b.Available() - c.room);
      const int32_t before = b.Len();
      Error e = p.parser->WriteAddressPort(b, c.address, 1);
      ASSERT_TRUE(e);
      EXPECT_EQ(e.Message(), c.want);
      EXPECT_EQ(errors::Is(e, ErrBufferTooSmall()), c.want == "buffer too small");
      EXPECT_EQ(b.Len(), before) << "nothing is written on failure";
      b.Release();
    }
  }
}

TEST(AddressParser, WritesToAByteStreamInOneWrite) {
  struct Recorder final : buf::ByteWriter {
    boost::asio::awaitable<Result<size_t>> Write(std::span<const std::byte> src) override {
      writes.push_back(Hex(src));
      co_return src.size();
    }
    std::vector<std::string> writes;
  } w;
  ASSERT_FALSE(RunCo(kSocksAddressParser.WriteAddressPort(w, net::Address::Domain("ab"), 80)));
  ASSERT_EQ(w.writes.size(), 1u);
  EXPECT_EQ(w.writes[0],
            "0302616200"
            "50");
  Error e = RunCo(kSocksAddressParser.WriteAddressPort(w, net::Address(), 80));
  EXPECT_EQ(e.Message(), "unknown address family 11");
  EXPECT_EQ(w.writes.size(), 1u);
}

}  // namespace
}  // namespace quarl::protocol
