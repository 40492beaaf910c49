/*
 * Checks the DNS codec from four sides: decoding wire bytes written as hex, encoding messages
 * built in code, parsing and printing zone-file text, and the EDNS and name helpers. Tests are
 * mostly tables of input and expected result, run in a loop that names the current row for failure
 * output. Successful decodes, encodes and parses are often sent back through the opposite
 * direction and compared, so a change to one side shows up against the other. Refusals are mostly
 * matched on their exact error text, which makes that text part of what is pinned here. Tests
 * share constants and small builders but no mutable state, so they can run in any order.
 */
#include "common/dns/message/message.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "common/dns/message/test_hex.h"

namespace quarl::dnsmsg {
namespace {

using test_hex::Hex;

// Header of a reply, id 0x1234, flags qr rd ra, with the given counts.
std::string Head(int qd, int an, int ns, int ar) {
  // The field order is id, flags, then the four section counts, 12 bytes in total. Flags 8180 are
  // 8000 (qr), 0100 (rd) and 0080 (ra). A count is written independently of the bytes appended
  // later, which lets a case claim more records than it supplies.
  return fmt::format("1234 8180 {:04x} {:04x} {:04x} {:04x}", qd, an, ns, ar);
}
// "example.test." on the wire; at offset 12 behind a header it is the target of pointer c00c.
constexpr const char* kExample = "07 6578616d706c65 04 74657374 00";

// Joins the decoder to the printer: comparing texts instead of structs keeps the tables readable,
// at the price that a printing error also fails the decoding tests.
std::vector<std::string> Texts(const std::vector<RR>& rrs) {
  std::vector<std::string> out;
  for (const auto& rr : rrs) out.push_back(rr.String());
  return out;
}

// ---- decoding hand-built wire bytes ----

struct DecodeCase {
  // Goes into SCOPED_TRACE, so a failure inside the shared loop says which row it came from.
  const char* name;
  // Hex digits of the whole message; the spaces and bars only group fields for the reader.
  std::string wire;
  std::vector<std::string> answers;  // RR::String of each answer record
};

// Decodes one reply per row, compares the printed answers, then encodes and decodes again. The
// last step compares messages, not bytes, because the encoder may choose another compression than
// the input had: the SRV row arrives with a pointer as its target, while Pack writes that target
// in full.
TEST(UnpackTest, DecodesRecordTypes) {
  // Ends right after the question name, so a row starts with the question's type and class. The
  // name takes 14 bytes from offset 12, the type and class 4 more, and the answer therefore begins
  // at offset 30 with c00c, a pointer back to the name at 12.
  const std::string q = Head(1, 1, 0, 0) + std::string(kExample);
  // The data length in a row must be kept in step with its bytes. For HTTPS it is 001d, or 29:
  // priority 2, root target 1, alpn 4 + 6, port 4 + 2, ech 4 + 6. The empty A record is a legal
  // input that stays raw, so it prints in the generic form instead of failing for want of four
  // address bytes.
  const DecodeCase cases[] = {
      {"A",
       q + "0001 0001 | c00c 0001 0001 0000012c 0004 c0000201",
       {"example.test.\t300\tIN\tA\t192.0.2.1"}},
      {"AAAA",
       q + "001c 0001 | c00c 001c 0001 0000003c 0010 20010db8000000000000000000000001",
       {"example.test.\t60\tIN\tAAAA\t2001:db8::1"}},
      {"CNAME compressed target",
       q + "0005 0001 | c00c 0005 0001 00000001 0006 03777777 c00c",
       {"example.test.\t1\tIN\tCNAME\twww.example.test."}},
      {"NS",
       q + "0002 0001 | c00c 0002 0001 00000001 0005 026e73 c00c",
       {"example.test.\t1\tIN\tNS\tns.example.test."}},
      {"PTR",
       q + "000c 0001 | c00c 000c 0001 00000001 0002 c00c",
       {"example.test.\t1\tIN\tPTR\texample.test."}},
      {"MX",
       q + "000f 0001 | c00c 000f 0001 00000001 0009 000a 046d61696c c00c",
       {"example.test.\t1\tIN\tMX\t10 mail.example.test."}},
      {"TXT with quote, empty string and a high byte",
       q + "0010 0001 | c00c 0010 0001 00000001 000a 03 61 22 62 | 00 | 04 6320 5cff",
       {"example.test.\t1\tIN\tTXT\t\"a\\\"b\" \"\" \"c \\\\\\255\""}},
      {"SOA",
       q + "0006 0001 | c00c 0006 0001 00000e10 0026 026e73 c00c 0a686f73746d6173746572 c00c"
           "00000001 00001c20 00000384 00127500 0000012c",
       {"example.test.\t3600\tIN\tSOA\tns.example.test. hostmaster.example.test. 1 7200 900 "
        "1209600 300"}},
      {"SRV",
       q + "0021 0001 | c00c 0021 0001 00000001 0008 0001 0002 13c4 c00c",
       {"example.test.\t1\tIN\tSRV\t1 2 5060 example.test."}},
      {"HTTPS with alpn, port and ech",
       q + "0041 0001 | c00c 0041 0001 0000012c 001d 0001 00 | 0001 0006 02683202 6833 | 0003 0002 "
           "01bb | 0005 0006 fe0d00010203",
       {"example.test.\t300\tIN\tHTTPS\t1 . alpn=\"h2,h3\" port=443 ech=\"/g0AAQID\""}},
      {"SVCB alias mode",
       q + "0040 0001 | c00c 0040 0001 00000001 000f 0000 03737663 076578616d706c65 00",
       {"example.test.\t1\tIN\tSVCB\t0 svc.example."}},
      {"unknown type kept raw, bytes that look like a pointer included",
       q + "03e7 0001 | c00c 03e7 0001 00000001 0003 c00c00",
       {"example.test.\t1\tIN\tTYPE999\t\\# 3 c00c00"}},
      {"typed type with empty data",
       q + "0001 0001 | c00c 0001 00fe 00000000 0000",
       {"example.test.\t0\tNONE\tA\t\\# 0"}},
      {"label bytes escaped",
       Head(0, 1, 0, 0) + "03 612e62 00 0001 0001 00000001 0004 01020304",
       {"a\\.b.\t1\tIN\tA\t1.2.3.4"}},
      {"root owner",
       Head(0, 1, 0, 0) + "00 0001 0001 00000001 0004 01020304",
       {".\t1\tIN\tA\t1.2.3.4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto msg = Unpack(Hex(c.wire));
    // A failed ASSERT leaves the whole test, so later rows do not run; a failed EXPECT lets them
    // continue. It has to be an ASSERT here because the next line dereferences the result. The
    // streamed error is only evaluated on failure, when there is an error to read.
    ASSERT_TRUE(msg) << msg.error().Message();
    EXPECT_EQ(Texts(msg->answers), c.answers);
    // Whatever decodes encodes to a message that decodes the same.
    auto wire = Pack(*msg);
    ASSERT_TRUE(wire) << wire.error().Message();
    auto back = Unpack(*wire);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, *msg);
  }
}

// Pins the bit positions in the second header word. In the query, 0110 is 0100 (rd) plus 0010
// (cd), so the neighbouring authenticated-data bit must stay false.
TEST(UnpackTest, HeaderAndQuestion) {
  auto msg = Unpack(Hex("abcd 0110 0001 0000 0000 0000" + std::string(kExample) + "001c 0001"));
  ASSERT_TRUE(msg) << msg.error().Message();
  EXPECT_EQ(msg->header.id, 0xabcd);
  EXPECT_FALSE(msg->header.response);
  EXPECT_TRUE(msg->header.recursion_desired);
  EXPECT_TRUE(msg->header.checking_disabled);
  EXPECT_FALSE(msg->header.authenticated_data);
  ASSERT_EQ(msg->questions.size(), 1u);
  EXPECT_EQ(msg->questions[0], (Question{"example.test.", kTypeAAAA, kClassINET}));

  auto reply = Unpack(Hex("0001 ff8b 0000 0000 0000 0000"));  // every flag bit set, rcode 11
  ASSERT_TRUE(reply);
  // ff8b splits into 1 for QR, 1111 for the opcode, 111 for AA, TC and RD, 1 for RA, 000 for Z, AD
  // and CD, and 1011 for the rcode. The three zero bits are asserted as false below, so a mask
  // shifted by one place is noticed.
  const Header& h = reply->header;
  EXPECT_TRUE(h.response && h.authoritative && h.truncated && h.recursion_desired &&
              h.recursion_available && !h.zero && !h.authenticated_data && !h.checking_disabled);
  EXPECT_EQ(h.opcode, 15);
  EXPECT_EQ(h.rcode, 11);
}

// Reads an OPT record whose ordinary fields carry other meanings: class 04d0 is the UDP size 1232,
// and TTL 01008000 is extended rcode 01, version 00 and flags 8000, the DO bit. The data length
// 000b covers the 4-byte option head and 7 bytes of subnet data.
TEST(UnpackTest, OptWithClientSubnet) {
  auto msg =
      Unpack(Hex(Head(0, 0, 0, 1) + "00 0029 04d0 01008000 000b | 0008 0007 0001 18 00 c00002"));
  ASSERT_TRUE(msg) << msg.error().Message();
  ASSERT_EQ(msg->additionals.size(), 1u);
  const RR& opt = msg->additionals[0];
  EdnsHeader h = EdnsHeaderOf(opt);
  EXPECT_EQ(h.udp_size, 1232);
  EXPECT_EQ(h.extended_rcode, 1);
  EXPECT_TRUE(h.dnssec_ok);
  const auto& data = std::get<OPT>(opt.data);
  ASSERT_EQ(data.options.size(), 1u);
  auto cs = ClientSubnet::FromOption(data.options[0]);
  ASSERT_TRUE(cs) << cs.error().Message();
  EXPECT_EQ(cs->family, 1);
  EXPECT_EQ(cs->source_prefix, 24);
  EXPECT_EQ(cs->address, Hex("c00002"));
  // The TTL is printed as the plain number 0x01008000 = 16809984 and the class as CLASS1232. The
  // decoded meaning follows a semicolon, which starts a comment in zone-file syntax.
  EXPECT_EQ(opt.String(),
            ".\t16809984\tCLASS1232\tOPT\t; EDNS: version 0; flags: do; udp: 1232; ECS: "
            "192.0.2.0/24/0");
}

// ---- hostile and malformed input ----

TEST(UnpackTest, RefusesMalformed) {
  // Both prefixes end at offset 12, one expecting a question there and the other an answer record.
  // The pointer values in the table, such as c00c and c017, are absolute offsets that depend on
  // this.
  const std::string q1 = Head(1, 0, 0, 0);
  const std::string a1 = Head(0, 1, 0, 0);
  struct Case {
    const char* name;
    std::string wire;
    const char* error;
  };
  std::string long_name;  // 4 labels of 63 and one of 3: 4*64 + 4 + 1 = 261 bytes
  // 3f is the length byte 63, and 126 hex digits make the 63 label bytes that follow it.
  for (int i = 0; i < 4; ++i) long_name += "3f" + std::string(126, '6');
  long_name += "03616263 00";
  // The pointer rows fix how strict "back" is. In the loop row the pointer sits at 14 and targets
  // 12, an earlier byte, yet it is refused because 12 is where the name itself starts. In the
  // running-into row the additional count of 1 puts the byte 01 at offset 11; read as a label
  // length it would need byte 12, which already belongs to the referring name. Together these
  // limits make each jump move to strictly earlier bytes.
  const Case cases[] = {
      {"shorter than a header", "1234 0100 0001 0000 00", "dns: message shorter than its header"},
      {"question count above the data", q1, "dns: message truncated"},
      {"answer count above the data", Head(0, 5, 0, 0) + "00 0001 0001 00000001 0004 01020304",
       "dns: message truncated"},
      {"pointer to itself", q1 + "c00c 0001 0001", "dns: compression pointer does not point back"},
      {"forward pointer", q1 + "c00e 0001 0001 00", "dns: compression pointer does not point back"},
      {"pointer loop through a label",
       // offset 12: label "a", then a pointer back to 12
       q1 + "0161 c00c 0001 0001", "dns: compression pointer does not point back"},
      {"two pointers ping-ponging",
       // question name at 12 points to 14 (forward): refused before any loop can start
       Head(2, 0, 0, 0) + "c00e c00c", "dns: compression pointer does not point back"},
      {"pointer target running into the name that points to it",
       // the name at 12 is "a" and a pointer to 11, whose label would run on into byte 12
       "0000 0000 0001 0000 0000 0001 0161 c00b 0001 0001", "dns: message truncated"},
      {"label too long for the data", q1 + "05 6162 00", "dns: message truncated"},
      {"reserved label type 0x40", q1 + "41 00 0001 0001", "dns: bad label type"},
      {"reserved label type 0x80", q1 + "81 00 0001 0001", "dns: bad label type"},
      {"name longer than 255 bytes", q1 + long_name + "0001 0001",
       "dns: name longer than 255 bytes"},
      {"pointer missing its second byte", q1 + "c0", "dns: message truncated"},
      {"record data past the end", a1 + "00 0001 0001 00000001 0005 01020304",
       "dns: message truncated"},
      {"A of three bytes", a1 + "00 0001 0001 00000001 0003 010203", "dns: message truncated"},
      {"A of five bytes", a1 + "00 0001 0001 00000001 0005 0102030405",
       "dns: A record data longer than its fields"},
      {"CNAME name running past its data", a1 + "00 0005 0001 00000001 0002 0361 62 63 00",
       "dns: message truncated"},
      {"TXT string past its data", a1 + "00 0010 0001 00000001 0003 05 6162",
       "dns: message truncated"},
      {"SOA missing its numbers", a1 + "00 0006 0001 00000001 0006 00 00 00000001",
       "dns: message truncated"},
      {"SvcParam past its data", a1 + "00 0041 0001 00000001 0007 0001 00 0001 0005 02",
       "dns: message truncated"},
      {"SvcParam keys out of order", a1 + "00 0041 0001 00000001 000b 0001 00 0003 0000 0001 0000",
       "dns: SvcParam keys not in strictly increasing order"},
      {"SvcParam key twice", a1 + "00 0041 0001 00000001 000b 0001 00 0003 0000 0003 0000",
       "dns: SvcParam keys not in strictly increasing order"},
      {"EDNS option past its data", a1 + "00 0029 1000 00000000 0005 0008 0004 00",
       "dns: message truncated"},
      {"name in record data pointing into the data",
       // the CNAME's own bytes start at 23; a pointer to 23 is not before the name
       a1 + "00 0005 0001 00000001 0002 c017", "dns: compression pointer does not point back"},
  };
  // Several rows have enough bytes in the message but not in the record. The CNAME row declares 2
  // data bytes while its label needs 4, and the rest lies just behind; reading must stop at the
  // record's own length, or one record could take bytes of the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto msg = Unpack(Hex(c.wire));
    ASSERT_FALSE(msg);
    EXPECT_EQ(msg.error().Message(), c.error);
  }
}

// The header counts stay the same while the tail is cut, so each shorter prefix lacks part of
// something it announced. Cuts fall inside the header, names, pointers, fixed fields and the EDNS
// option, and also exactly between records, where only the count reveals the loss.
TEST(UnpackTest, EveryTruncationOfAGoodReplyFailsCleanly) {
  auto wire =
      Hex(Head(1, 2, 0, 1) + std::string(kExample) + "0001 0001" +
          "c00c 0005 0001 00000001 0006 03777777 c00c" + "c02a 0001 0001 0000003c 0004 c0000201" +
          "00 0029 04d0 00000000 000b 0008 0007 0001 1800 c00002");
  // Proves the uncut message is good first; otherwise the loop below would pass for the wrong
  // reason.
  ASSERT_TRUE(Unpack(wire));
  for (size_t n = 0; n < wire.size(); ++n) {
    EXPECT_FALSE(Unpack(std::span(wire).first(n))) << "cut at " << n;
  }
}

TEST(UnpackTest, LongestNameIsAccepted) {
  // 3 labels of 63 and one of 61: 3*64 + 62 + 1 = 255 bytes.
  std::string name;
  // A label costs its length plus one byte, so three of these take 192 bytes. The 3d label adds 62
  // and the root byte 1, which lands exactly on the limit.
  for (int i = 0; i < 3; ++i) name += "3f" + std::string(126, '6');
  name += "3d" + std::string(122, '6') + "00";
  auto msg = Unpack(Hex(Head(1, 0, 0, 0) + name + "0001 0001"));
  ASSERT_TRUE(msg) << msg.error().Message();
  auto wire = Pack(*msg);
  ASSERT_TRUE(wire) << wire.error().Message();
  // Bytes can be compared here because a single name with no repeated suffix offers nothing to
  // compress, so the encoder has only one way to write it.
  EXPECT_EQ(*wire, Hex(Head(1, 0, 0, 0) + name + "0001 0001"));
}

TEST(UnpackTest, LargeCountsOnShortDataDoNotAllocateByCount) {
  // 65535 of everything behind 12 bytes: fails as soon as the data runs out.
  auto msg = Unpack(Hex("0000 0000 ffff ffff ffff ffff"));
  // The counts announce 4 * 65535 = 262140 entries with no byte behind them. The error must come
  // from the first read past the end, before the counts are taken as a size.
  ASSERT_FALSE(msg);
  EXPECT_EQ(msg.error().Message(), "dns: message truncated");
}

// ---- encoding ----

Message SampleReply() {
  // Shared by the compression, size-limit and text-output tests. Its id and flags match those of
  // Head, and a change here also changes the expected bytes in CompressesRepeatedSuffixes and the
  // expected text in NamesAndCodes.
  Message m;
  m.header.id = 0x1234;
  m.header.response = true;
  m.header.recursion_desired = true;
  m.header.recursion_available = true;
  m.questions.push_back({"example.test.", kTypeA, kClassINET});
  m.answers.push_back({"example.test.", kTypeCNAME, kClassINET, 1, CNAME{"www.example.test."}});
  m.answers.push_back({"www.example.test.", kTypeA, kClassINET, 60, A{{192, 0, 2, 1}}});
  return m;
}

// Shows that a name first written inside record data can serve later owners. The answer starts at
// 30 and its owner pointer, type, class, TTL and length take 12 bytes, so the CNAME target starts
// at 42, or 2a, and the second answer's owner becomes c02a.
TEST(PackTest, CompressesRepeatedSuffixes) {
  auto wire = Pack(SampleReply());
  ASSERT_TRUE(wire) << wire.error().Message();
  EXPECT_EQ(*wire, Hex(Head(1, 2, 0, 0) + std::string(kExample) + "0001 0001" +
                       "c00c 0005 0001 00000001 0006 03777777 c00c" +
                       "c02a 0001 0001 0000003c 0004 c0000201"));
}

// DNS compares names without regard to case, but sharing bytes between different spellings would
// change the text of one of them, and the final comparison with the original message would fail.
// The pointer c014 is offset 20: 12 for the header plus 8 for the "Example" label.
TEST(PackTest, CompressionKeepsCase) {
  Message m;
  m.questions.push_back({"Example.test.", kTypeA, kClassINET});
  m.answers.push_back({"example.test.", kTypeA, kClassINET, 1, A{{1, 2, 3, 4}}});
  auto wire = Pack(m);
  ASSERT_TRUE(wire);
  // Only "test." is shared; "example" is written again in its own case.
  EXPECT_EQ(*wire, Hex("0000 0000 0001 0001 0000 0000 07 4578616d706c65 04 74657374 00 0001 0001"
                       "07 6578616d706c65 c014 0001 0001 00000001 0004 01020304"));
  auto back = Unpack(*wire);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
}

// The owners are still compressed to c00c; only the SRV and HTTPS targets are spelled out. That
// gives data lengths of 6 + 14 = 20 (0014) for SRV and 2 + 14 = 16 (0010) for HTTPS.
TEST(PackTest, TargetsThatMustNotBeCompressedAreWrittenInFull) {
  Message m;
  m.questions.push_back({"example.test.", kTypeSRV, kClassINET});
  m.answers.push_back({"example.test.", kTypeSRV, kClassINET, 1, SRV{1, 2, 3, "example.test."}});
  m.answers.push_back({"example.test.", kTypeHTTPS, kClassINET, 1, SVCB{1, "example.test.", {}}});
  auto wire = Pack(m);
  ASSERT_TRUE(wire);
  // The first 9 characters of the header text are "1234 8180". They are replaced because this
  // message keeps the default id and flags, both zero.
  EXPECT_EQ(*wire, Hex(Head(1, 2, 0, 0).replace(0, 9, "0000 0000") + std::string(kExample) +
                       "0021 0001" + "c00c 0021 0001 00000001 0014 0001 0002 0003" + kExample +
                       "c00c 0041 0001 00000001 0010 0001" + kExample));
}

// Tests the text-to-wire direction of names. An escaped dot is a byte of its label, so "a\.b." is
// one label of three bytes. A number escape is decimal and needs three digits up to 255: "\065"
// gives 41, while "\25" and "\256" are refused. The spelling without a final dot must give the
// same bytes as the absolute one.
TEST(PackTest, NameSpellings) {
  struct Case {
    const char* name;
    std::string wire;  // empty: Pack fails
    const char* error;
  };
  const std::string l63(63, 'a');
  const std::string l64(64, 'a');
  const Case cases[] = {
      {"example.test.", "076578616d706c65 0474657374 00", ""},
      {"example.test", "076578616d706c65 0474657374 00", ""},
      {".", "00", ""},
      {"a\\.b.", "03 612e62 00", ""},
      {"a\\065\\\\.", "03 61415c 00", ""},
      {"", "", "dns: empty name"},
      {"a..b.", "", "dns: empty label in name \"a..b.\""},
      {".a.", "", "dns: empty label in name \".a.\""},
      {"a\\", "", "dns: bad escape in name \"a\\\\\""},
      {"a\\25", "", "dns: bad escape in name \"a\\\\25\""},
      {"a\\256.", "", "dns: bad escape in name \"a\\\\256.\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Message m;
    m.questions.push_back({c.name, kTypeA, kClassINET});
    auto wire = Pack(m);
    // An empty expectation cannot clash with a success, since even the root name encodes to the
    // byte 00.
    if (c.wire.empty()) {
      ASSERT_FALSE(wire);
      EXPECT_EQ(wire.error().Message(), c.error);
    } else {
      ASSERT_TRUE(wire) << wire.error().Message();
      EXPECT_EQ(*wire, Hex("0000 0000 0001 0000 0000 0000" + c.wire + "0001 0001"));
    }
  }
  // Length bounds: 63-byte labels pass, 64 fail; 255 wire bytes pass, 256 fail.
  auto pack_name = [](const std::string& n) {
    Message m;
    m.questions.push_back({n, kTypeA, kClassINET});
    return Pack(m);
  };
  EXPECT_TRUE(pack_name(l63 + "."));
  EXPECT_FALSE(pack_name(l64 + "."));
  // Counts 3 * 64 + 62 + 1 = 255 wire bytes; one more character in the last label makes 256. The
  // limit is on the encoded length, not on the length of the text.
  std::string n255 = l63 + "." + l63 + "." + l63 + "." + std::string(61, 'b') + ".";
  EXPECT_TRUE(pack_name(n255));
  EXPECT_FALSE(pack_name(l63 + "." + l63 + "." + l63 + "." + std::string(62, 'b') + "."));
}

// These messages can be built in memory although they have no valid wire form, so the encoder has
// to catch them. The oversized values are one past what their length fields hold: 256 for the
// one-byte TXT length and 65536 for the two-byte data length.
TEST(PackTest, RefusesInconsistentRecords) {
  struct Case {
    const char* name;
    RR rr;
    const char* error;
  };
  const Case cases[] = {
      {"A data on an AAAA record",
       {"a.", kTypeAAAA, kClassINET, 1, A{}},
       "dns: record data does not match its type AAAA"},
      {"SVCB data on an OPT record",
       {".", kTypeOPT, 512, 0, SVCB{}},
       "dns: record data does not match its type OPT"},
      {"TXT string of 256 bytes",
       {"a.", kTypeTXT, kClassINET, 1, TXT{{std::string(256, 'x')}}},
       "dns: TXT string longer than 255 bytes"},
      {"bad name in data",
       {"a.", kTypeCNAME, kClassINET, 1, CNAME{"x..y"}},
       "dns: empty label in name \"x..y\""},
      {"record data above 65535 bytes",
       {"a.", 999, kClassINET, 1, Raw{std::vector<uint8_t>(65536)}},
       "dns: record data longer than 65535 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Message m;
    m.answers.push_back(c.rr);
    auto wire = Pack(m);
    ASSERT_FALSE(wire);
    EXPECT_EQ(wire.error().Message(), c.error);
  }
  // Any type may carry raw data, which goes out as it is.
  Message raw;
  raw.answers.push_back({"a.", kTypeA, kClassINET, 1, Raw{{1, 2, 3, 4}}});
  auto wire = Pack(raw);
  ASSERT_TRUE(wire);
  auto back = Unpack(*wire);
  ASSERT_TRUE(back);
  // Only the data is compared, because the kind changes on the way: raw bytes go out under type A,
  // and the decoder, which sees just the type and four bytes, returns them as typed A data. The
  // whole message would therefore not compare equal.
  EXPECT_EQ(back->answers[0].data, RData(A{{1, 2, 3, 4}}));
}

TEST(PackTest, SizeLimits) {
  Message big;
  for (int i = 0; i < 300; ++i) {
    // Each record is well within its own limits, but the data alone adds up to 300 * 250 = 75000
    // bytes, above the 65535 allowed for a message.
    big.answers.push_back({"a.", 999, kClassINET, 1, Raw{std::vector<uint8_t>(250, 7)}});
  }
  auto wire = Pack(big);
  ASSERT_FALSE(wire);
  EXPECT_EQ(wire.error().Message(), "dns: message too large");

  Message m = SampleReply();
  auto full = Pack(m);
  ASSERT_TRUE(full);
  // A buffer of exactly the encoded size must be enough, and one byte less must fail, which pins
  // the boundary on both sides.
  std::vector<uint8_t> out(full->size());
  auto n = PackInto(m, out);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, full->size());
  EXPECT_EQ(out, *full);
  std::vector<uint8_t> small(full->size() - 1);
  auto fail = PackInto(m, small);
  ASSERT_FALSE(fail);
  EXPECT_EQ(fail.error().Message(), "dns: message too large");
}

TEST(PackTest, RoundTripsEveryRecordKind) {
  Message m;
  // The flags are all set, including the reserved Z bit, and the opcode and rcode are nonzero, so
  // a field lost on either side breaks the comparison.
  m.header = Header{.id = 7,
                    .response = true,
                    .opcode = 2,
                    .authoritative = true,
                    .truncated = true,
                    .recursion_desired = true,
                    .recursion_available = true,
                    .zero = true,
                    .authenticated_data = true,
                    .checking_disabled = true,
                    .rcode = 5};
  m.questions.push_back({"Example.Test.", kTypeANY, kClassINET});
  m.questions.push_back({".", kTypeNS, kClassCHAOS});
  // Some values are chosen to be awkward. The TXT string is built with an explicit length because
  // it starts with a zero byte, which would end a C string. The raw data c0 0c looks like a
  // compression pointer and must come back untouched. The HTTPS parameters are listed in ascending
  // key order, since the decoder refuses another order.
  m.answers = {
      {"example.test.", kTypeA, kClassINET, 1, A{{10, 0, 0, 1}}},
      {"example.test.", kTypeAAAA, kClassINET, 2, AAAA{{0xfe, 0x80, 15, 1}}},
      {"example.test.", kTypeCNAME, kClassINET, 3, CNAME{"b.example.test."}},
      {"example.test.", kTypeNS, kClassINET, 4, NS{"ns1.example.test."}},
      {"1.0.0.10.in-addr.arpa.", kTypePTR, kClassINET, 5, PTR{"example.test."}},
      {"example.test.", kTypeMX, kClassINET, 6, MX{5, "mx.example.test."}},
      {"example.test.", kTypeTXT, kClassINET, 7,
       TXT{{"v=spf1 -all", "", std::string("\0\xff", 2)}}},
      {"example.test.", kTypeSRV, kClassINET, 8, SRV{1, 2, 443, "srv.example.test."}},
      {"example.test.", kTypeHTTPS, kClassINET, 9,
       SVCB{1, ".", {{kSvcAlpn, {2, 'h', '2'}}, {kSvcECH, {1, 2, 3}}, {0x1234, {}}}}},
      {"a\\.b\\ c\\009.example.test.", 4242, 42, 10, Raw{{0xc0, 0x0c}}},
  };
  m.authorities = {{"example.test.", kTypeSOA, kClassINET, 11,
                    SOA{"ns1.example.test.", "h\\.m.example.test.", 1, 2, 3, 4, 5}}};
  m.additionals = {
      MakeOPT({.udp_size = 4096, .version = 0, .dnssec_ok = true},
              {ClientSubnet::ForAddress(std::vector<uint8_t>{192, 0, 2, 77}, 24)->ToOption(),
               {65001, {9, 9}}})};
  auto wire = Pack(m);
  ASSERT_TRUE(wire) << wire.error().Message();
  auto back = Unpack(*wire);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, m) << ToString(*back);
  // And once more: the second encoding is byte for byte the first.
  auto again = Pack(*back);
  ASSERT_TRUE(again);
  // Equal messages must encode to equal bytes, so the compression choices may depend only on the
  // message content.
  EXPECT_EQ(*again, *wire);
}

// ---- zone-file text ----

TEST(ParseRRTest, Records) {
  struct Case {
    const char* text;
    const char* want;  // RR::String of the result
  };
  // The expected text is the normal form, not an echo of the input: the default TTL is filled in,
  // class and type are upper case, names get their final dot and SvcParams are sorted by key, so
  // mandatory (0) moves from near the end to the front. Generic data for a known type becomes
  // typed, so "\# 4 01020304" prints as 1.2.3.4. An escaped comma stays inside one alpn value,
  // making "a\,b,c" two values.
  const Case cases[] = {
      {"example.test. 300 IN A 1.2.3.4", "example.test.\t300\tIN\tA\t1.2.3.4"},
      {"example.test 300 IN A 1.2.3.4", "example.test.\t300\tIN\tA\t1.2.3.4"},
      {"example.test. IN 300 A 1.2.3.4", "example.test.\t300\tIN\tA\t1.2.3.4"},
      {"example.test. A 1.2.3.4", "example.test.\t3600\tIN\tA\t1.2.3.4"},
      {"  example.test.\t60\tin\ta\t1.2.3.4  ; note", "example.test.\t60\tIN\tA\t1.2.3.4"},
      {"@ 1 IN A 1.2.3.4", ".\t1\tIN\tA\t1.2.3.4"},
      {"example.test. 3600 IN AAAA ::ffff:1.2.3.4",
       "example.test.\t3600\tIN\tAAAA\t::ffff:1.2.3.4"},
      {"example.test. 3600 IN CNAME proxied.test", "example.test.\t3600\tIN\tCNAME\tproxied.test."},
      {"example.test. 1 IN NS ns.test.", "example.test.\t1\tIN\tNS\tns.test."},
      {"4.3.2.1.in-addr.arpa. 1 IN PTR host.test.",
       "4.3.2.1.in-addr.arpa.\t1\tIN\tPTR\thost.test."},
      {"example.test. 1 IN MX 10 mail.test.", "example.test.\t1\tIN\tMX\t10 mail.test."},
      {"example.test. 1 IN TXT \"a b\" c \"d\\\"e\" \"\\065\\255\"",
       "example.test.\t1\tIN\tTXT\t\"a b\" \"c\" \"d\\\"e\" \"A\\255\""},
      {"example.test. 1 IN SOA ns.test. host\\.master.test. (\n 1 ; serial\n 2 3 4 5 )",
       "example.test.\t1\tIN\tSOA\tns.test. host\\.master.test. 1 2 3 4 5"},
      {"_sip._udp.example.test. 1 IN SRV 1 2 5060 sip.test.",
       "_sip._udp.example.test.\t1\tIN\tSRV\t1 2 5060 sip.test."},
      {"example.test. 1 IN HTTPS 1 . ech=\"AQID\" alpn=h3,h2 port=8443 ipv4hint=1.2.3.4,5.6.7.8 "
       "ipv6hint=::1 no-default-alpn mandatory=alpn,port key9999=\"x y\"",
       "example.test.\t1\tIN\tHTTPS\t1 . mandatory=alpn,port alpn=\"h3,h2\" no-default-alpn "
       "port=8443 ipv4hint=1.2.3.4,5.6.7.8 ech=\"AQID\" ipv6hint=::1 key9999=\"x y\""},
      {"example.test. 1 IN HTTPS 1 . alpn=\"a\\,b,c\"",
       "example.test.\t1\tIN\tHTTPS\t1 . alpn=\"a\\,b,c\""},
      {"example.test. 1 IN SVCB 0 svc.test.", "example.test.\t1\tIN\tSVCB\t0 svc.test."},
      {"example.test. 1 IN HTTPS 1 . key5=\"\"", "example.test.\t1\tIN\tHTTPS\t1 . key5"},
      // The reserved key comes from the wire as it is, so its text must read back too.
      {"example.test. 1 IN HTTPS 1 . key65535=\"\\254\"",
       "example.test.\t1\tIN\tHTTPS\t1 . key65535=\"\\254\""},
      {"example.test. 1 CH TYPE999 \\# 3 0a0B 0c", "example.test.\t1\tCH\tTYPE999\t\\# 3 0a0b0c"},
      {"example.test. 1 IN A \\# 4 01020304", "example.test.\t1\tIN\tA\t1.2.3.4"},
      {"example.test. 1 IN CAA \\# 0", "example.test.\t1\tIN\tCAA\t\\# 0"},
      {"example.test. 4294967295 CLASS9 A 1.2.3.4",
       "example.test.\t4294967295\tCLASS9\tA\t1.2.3.4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto rr = ParseRR(c.text);
    ASSERT_TRUE(rr) << rr.error().Message();
    // The result has two layers: the outer one tells success from error, the inner one whether the
    // text held a record. Both are checked before the double dereference.
    ASSERT_TRUE(rr->has_value());
    EXPECT_EQ((*rr)->String(), c.want);
    // The text form parses back to the same record.
    auto again = ParseRR((*rr)->String());
    ASSERT_TRUE(again && *again) << (*rr)->String();
    EXPECT_EQ(**again, **rr);
  }
}

// Looks at the parsed fields directly, since text comparisons alone would miss an error that
// parser and printer share. The owner keeps its mixed case.
TEST(ParseRRTest, TypedFields) {
  auto rr = ParseRR("Static.Test. 3600 IN A 10.1.2.3");
  ASSERT_TRUE(rr && *rr);
  EXPECT_EQ((*rr)->name, "Static.Test.");
  EXPECT_EQ((*rr)->type, kTypeA);
  EXPECT_EQ((*rr)->rrclass, kClassINET);
  EXPECT_EQ((*rr)->ttl, 3600u);
  EXPECT_EQ((*rr)->data, RData(A{{10, 1, 2, 3}}));

  auto https = ParseRR("example.test. 60 IN HTTPS 1 . alpn=h2 ech=AEX+DQBB");
  ASSERT_TRUE(https && *https) << https.error().Message();
  auto ech = std::get<SVCB>((*https)->data).ECH();
  ASSERT_TRUE(ech);
  // The base64 text decodes in groups of four characters: "AEX+" gives 00 45 fe and "DQBB" gives
  // 0d 00 41. The "+" also shows that the standard alphabet is used, and the value is accepted
  // without quotes.
  EXPECT_EQ(*ech, Hex("0045fe0d0041"));
  EXPECT_FALSE(SVCB{}.ECH());
}

// Blank and comment-only texts are a success without a record, so a caller can tell them from
// malformed input.
TEST(ParseRRTest, TextsWithoutARecord) {
  for (const char* text : {"", "   ", "; only a comment", "\n\t\n"}) {
    SCOPED_TRACE(text);
    auto rr = ParseRR(text);
    ASSERT_TRUE(rr) << rr.error().Message();
    EXPECT_FALSE(rr->has_value());
  }
}

TEST(ParseRRTest, Errors) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The messages show which stage stops a text. "30x" is reported as a TTL because of its place
  // and leading digit, while "BOGUS" is reported as a type. Generic data for a known type is still
  // checked against that type's layout: three bytes for an A record end in the wire decoder's
  // "message truncated". OPT is refused even in generic form.
  const Case cases[] = {
      {"example.test.", "dns: zone-file record has no type"},
      {"example.test. 300 IN", "dns: zone-file record has no type"},
      {"example.test. 300 IN BOGUS 1", "dns: unknown record type \"BOGUS\""},
      {"example.test. 30x IN A 1.2.3.4", "dns: bad TTL \"30x\""},
      {"example.test. 1 IN A", "dns: A record misses data"},
      {"example.test. 1 IN A 1.2.3", "dns: bad IPv4 address \"1.2.3\""},
      {"example.test. 1 IN A 1.2.3.4 5.6.7.8", "dns: extra data \"5.6.7.8\" in A record"},
      {"example.test. 1 IN AAAA 1.2.3.4", "dns: bad IPv6 address \"1.2.3.4\""},
      {"example.test. 1 IN MX x mail.test.", "dns: bad number \"x\" in MX record"},
      {"example.test. 1 IN MX 65536 mail.test.", "dns: bad number \"65536\" in MX record"},
      {"example.test. 1 IN CNAME a..b.", "dns: empty label in name \"a..b.\""},
      {"example.test. 1 IN TXT", "dns: TXT record misses data"},
      {"example.test. 1 IN TXT \"unterminated", "dns: unterminated quote in zone-file text"},
      {"example.test. 1 IN TXT ( a", "dns: unbalanced parentheses in zone-file text"},
      {"example.test. 1 IN TXT a )", "dns: unbalanced parentheses in zone-file text"},
      {"example.test. 1 IN A 1.2.3.4\nother.test. 1 IN A 1.2.3.4",
       "dns: more than one record in zone-file text"},
      {"$ORIGIN example.test.", "dns: zone-file directive \"$ORIGIN\" is not a record"},
      {"example.test. 1 IN OPT \\# 0", "dns: OPT is not a zone-file record"},
      {"example.test. 1 IN CAA 0 issue \"ca.test\"",
       "dns: type CAA has no zone-file form here; use \\# <length> <hex>"},
      {"example.test. 1 IN TYPE999 \\# 2 01", "dns: generic record data length does not match"},
      {"example.test. 1 IN TYPE999 \\# 1 zz", "dns: bad hex in generic record data"},
      {"example.test. 1 IN A \\# 3 010203", "dns: message truncated"},
      {"example.test. 1 IN HTTPS 1 . port=99999", "dns: bad port \"99999\""},
      {"example.test. 1 IN HTTPS 1 . alpn", "dns: SvcParam alpn needs a value"},
      {"example.test. 1 IN HTTPS 1 . ech=!!!!", "dns: bad base64 in ech"},
      {"example.test. 1 IN HTTPS 1 . port=1 port=2", "dns: SvcParam port given twice"},
      {"example.test. 1 IN HTTPS 1 . bogus=1", "dns: unknown SvcParam key \"bogus\""},
      {"example.test. 1 IN HTTPS 1 . no-default-alpn=x", "dns: no-default-alpn takes no value"},
      {"example.test. 1 IN HTTPS 1 . ipv4hint=::1", "dns: bad IPv4 address \"::1\""},
      {"example.test. 1 IN TXT \\", "dns: zone-file text ends in an escape"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto rr = ParseRR(c.text);
    ASSERT_FALSE(rr);
    EXPECT_EQ(rr.error().Message(), c.error);
  }
}

// ---- EDNS ----

TEST(ClientSubnetTest, ForAddress) {
  struct Case {
    std::vector<uint8_t> ip;
    uint8_t prefix;
    std::string option;  // hex of the option data; empty: fails
  };
  // The data is family, source prefix, scope prefix and ceil(prefix / 8) address bytes. For /20
  // (hex 14) that is three bytes; the third, 02, keeps only its upper four bits and becomes 00. A
  // /0 sends no address bytes and is still valid, unlike /33 on a 4-byte address.
  const Case cases[] = {
      {{192, 0, 2, 77}, 24, "0001 18 00 c00002"},
      {{192, 0, 2, 77}, 20, "0001 14 00 c00000"},
      {{192, 0, 2, 77}, 0, "0001 00 00"},
      {{192, 0, 2, 77}, 32, "0001 20 00 c000024d"},
      {{192, 0, 2, 77}, 33, ""},
      {{0x20, 0x01, 0x0d, 0xb8, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 1, 2, 3, 4, 5, 6},
       64,
       "0002 40 00 20010db8aabbccdd"},
      {{1, 2, 3}, 8, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    auto cs = ClientSubnet::ForAddress(c.ip, c.prefix);
    // The refused rows end here, because there is no value to encode.
    if (c.option.empty()) {
      EXPECT_FALSE(cs);
      continue;
    }
    ASSERT_TRUE(cs) << cs.error().Message();
    EdnsOption opt = cs->ToOption();
    EXPECT_EQ(opt.code, kEdnsClientSubnet);
    EXPECT_EQ(opt.data, Hex(c.option));
    auto back = ClientSubnet::FromOption(opt);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, *cs);
  }
}

// The decoder is strict where ForAddress would cut: a /24 must bring exactly three address bytes,
// neither two nor four, and a /20 whose third byte is 01 is refused because that bit lies past the
// prefix.
TEST(ClientSubnetTest, FromOptionRefusesBadLayouts) {
  const std::pair<std::string, const char*> cases[] = {
      {"0001 18", "dns: client subnet option too short"},
      {"0003 00 00", "dns: client subnet family 3 unknown"},
      {"0001 21 00 01020304 05", "dns: client subnet prefix too long"},
      {"0001 18 00 c000", "dns: client subnet address length does not match its prefix"},
      {"0001 18 00 c0000201", "dns: client subnet address length does not match its prefix"},
      {"0001 14 00 c00001", "dns: client subnet address has bits beyond its prefix"},
  };
  for (const auto& [hex, error] : cases) {
    SCOPED_TRACE(hex);
    auto cs = ClientSubnet::FromOption({kEdnsClientSubnet, Hex(hex)});
    ASSERT_FALSE(cs);
    EXPECT_EQ(cs.error().Message(), error);
  }
  // The data is a valid subnet, so only the option code 10 can cause the refusal.
  EXPECT_FALSE(ClientSubnet::FromOption({10, Hex("0001 18 00 c00002")}));
}

TEST(EdnsTest, HeaderFieldsRoundTrip) {
  RR opt =
      MakeOPT({.udp_size = 1232, .extended_rcode = 3, .version = 1, .dnssec_ok = true, .z = 5}, {});
  EXPECT_EQ(opt.name, ".");
  EXPECT_EQ(opt.type, kTypeOPT);
  EXPECT_EQ(opt.rrclass, 1232);
  // Composed as 03 for the extended rcode, 01 for the version, then 8000 for the DO bit joined
  // with 0005 for the remaining flags.
  EXPECT_EQ(opt.ttl, 0x03018005u);
  EdnsHeader h = EdnsHeaderOf(opt);
  EXPECT_EQ(h.udp_size, 1232);
  EXPECT_EQ(h.extended_rcode, 3);
  EXPECT_EQ(h.version, 1);
  EXPECT_TRUE(h.dnssec_ok);
  EXPECT_EQ(h.z, 5);
}

// ---- helpers ----

TEST(HelpersTest, NamesAndCodes) {
  EXPECT_EQ(Fqdn("example.test"), "example.test.");
  EXPECT_EQ(Fqdn("example.test."), "example.test.");
  EXPECT_EQ(Fqdn(""), ".");
  // In these literals the compiler removes one level of backslashes. The text "a\." ends in an
  // escaped dot, which belongs to the label, so a real final dot is added. In "a\\." the first
  // backslash escapes the second, leaving the dot as a true terminator.
  EXPECT_EQ(Fqdn("a\\."), "a\\..");
  EXPECT_TRUE(IsFqdn("a\\\\."));
  EXPECT_FALSE(IsFqdn("a\\."));
  EXPECT_EQ(TypeToString(kTypeHTTPS), "HTTPS");
  EXPECT_EQ(TypeToString(12345), "TYPE12345");
  EXPECT_EQ(ClassToString(kClassINET), "IN");
  EXPECT_EQ(ClassToString(7), "CLASS7");
  EXPECT_EQ(RcodeToString(kRcodeNameError), "NXDOMAIN");
  EXPECT_EQ(RcodeToString(15), "RCODE15");
  // The id is printed in decimal, 0x1234 = 4660. The two empty sections appear in the counts but
  // get no heading of their own.
  EXPECT_EQ(ToString(SampleReply()),
            ";; opcode: QUERY, status: NOERROR, id: 4660\n"
            ";; flags: qr rd ra; QUERY: 1, ANSWER: 2, AUTHORITY: 0, ADDITIONAL: 0\n"
            "\n;; QUESTION SECTION:\n;example.test.\tIN\tA\n"
            "\n;; ANSWER SECTION:\n"
            "example.test.\t1\tIN\tCNAME\twww.example.test.\n"
            "www.example.test.\t60\tIN\tA\t192.0.2.1\n");
}

}  // namespace
}  // namespace quarl::dnsmsg
