/*
 * Pins the Mux.Cool frame layout byte by byte and checks how MuxWriter splits data. Metadata is
 * written, compared with literal hex and read back; writer tests send through a RecordWriter and
 * inspect `writes`, where each entry is one complete frame. Malformed input goes through both the
 * stream reader and the in-memory reader, which must agree on acceptance. A MuxWriter remembers
 * whether New has gone out, so each scenario builds its own writer and recorder.
 */
#include "common/mux/frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/buf/reader.h"
#include "common/buf/test_util.h"

namespace quarl::mux {
namespace {

using buf::testing::BufferOf;
using buf::testing::RecordWriter;
using buf::testing::RunCo;
using buf::testing::TextReader;
using testutil::TextOfHex;

class FrameTest : public testutil::LeakCheck {};

std::string Hex(std::string_view h) { return TextOfHex(h); }

TEST_F(FrameTest, MetadataOnTheWire) {
  struct Case {
    std::string name;
    FrameMetadata meta;
    std::string want;
  };
  // kOptionData only sets the option byte here. WriteTo does not append a data length;
  // WriteMetaWithFrame does that.
  FrameMetadata new_tcp{1, SessionStatus::kNew, kOptionData,
                        net::TCPDestination(net::ParseAddress("10.0.0.1"), net::Port(80))};
  FrameMetadata end_err{5, SessionStatus::kEnd, kOptionError, {}};
  FrameMetadata end_ok{5, SessionStatus::kEnd, 0, {}};
  FrameMetadata keep{5, SessionStatus::kKeep, kOptionData, {}};
  FrameMetadata new_udp_domain{7, SessionStatus::kNew, 0,
                               net::UDPDestination(net::Address::Domain("ab.cd"), net::Port(53))};
  // The first length, 0C, is 12: 4 fixed bytes, 1 network, 2 port (00 50 is 80), 1 address type
  // and 4 address. The domain case has 14, because a length byte and the 5 letters of "ab.cd"
  // replace the 4 address bytes. Frames other than New stop after the 4 fixed bytes.
  const std::vector<Case> cases = {
      {"new tcp", new_tcp, Hex("00 0C 00 01 01 01 01 00 50 01 0A 00 00 01")},
      {"end after failure", end_err, Hex("00 04 00 05 03 02")},
      {"end", end_ok, Hex("00 04 00 05 03 00")},
      {"keep", keep, Hex("00 04 00 05 02 01")},
      {"new udp domain", new_udp_domain, Hex("00 0E 00 07 01 00 02 00 35 02 05") + "ab.cd"},
  };
  for (const auto& c : cases) {
    buf::Buffer b = buf::Buffer::New();
    ASSERT_FALSE(c.meta.WriteTo(b)) << c.name;
    EXPECT_EQ(testutil::Text(b), c.want) << c.name;
    FrameMetadata back;
    TextReader r(c.want);
    ASSERT_FALSE(RunCo(back.Unmarshal(r))) << c.name;
    EXPECT_EQ(back.session_id, c.meta.session_id) << c.name;
    EXPECT_EQ(back.session_status, c.meta.session_status) << c.name;
    EXPECT_EQ(back.option, c.meta.option) << c.name;
    if (c.meta.session_status == SessionStatus::kNew) {
      EXPECT_EQ(back.target, c.meta.target) << c.name;
    } else {
      // The target is not on the wire for these frames, so the reader must leave it unset.
      EXPECT_EQ(back.target.network, net::Network::Unknown) << c.name;
    }
  }
}

TEST_F(FrameTest, WriterFrames) {
  const auto dst = net::TCPDestination(net::ParseAddress("10.0.0.1"), net::Port(80));
  const std::string new_head = Hex("00 0C 00 01 01 01 01 00 50 01 0A 00 00 01");
  {
    auto rec = std::make_shared<RecordWriter>();
    auto w = MuxWriter::New(1, dst, rec, protocol::TransferType::kStream);
    ASSERT_FALSE(RunCo(w->WriteMultiBuffer(testutil::MbOf({"abc"}))));
    // The second write on the same writer must switch to Keep and drop the target, which shrinks
    // the metadata from 14 bytes to 6.
    ASSERT_FALSE(RunCo(w->WriteMultiBuffer(testutil::MbOf({"de"}))));
    ASSERT_EQ(rec->writes.size(), 2u);
    EXPECT_EQ(rec->writes[0], new_head + Hex("00 03") + "abc");
    EXPECT_EQ(rec->writes[1], Hex("00 04 00 01 02 01 00 02") + "de");
  }
  {
    // 20000 bytes in one block: New with 8192, then Keep with 8192 and 3616, each one write.
    auto rec = std::make_shared<RecordWriter>();
    auto w = MuxWriter::New(1, dst, rec, protocol::TransferType::kStream);
    // One buffer larger than a chunk forces the split to happen inside a buffer, not just between
    // buffers.
    buf::Buffer big = buf::Buffer::NewForMinWritable(20000);
    std::memset(big.Extend(20000).data(), 'x', 20000);
    ASSERT_FALSE(RunCo(w->WriteMultiBuffer(buf::MultiBuffer(std::move(big)))));
    ASSERT_EQ(rec->writes.size(), 3u);
    EXPECT_EQ(rec->writes[0].substr(0, 14), new_head);
    EXPECT_EQ(rec->writes[0].substr(14, 2), Hex("20 00"));
    EXPECT_EQ(rec->writes[0].size(), 16u + 8192);
    EXPECT_EQ(rec->writes[1].substr(0, 8), Hex("00 04 00 01 02 01 20 00"));
    // 0E 20 is 3616, the rest of 20000 after two chunks of 8192.
    EXPECT_EQ(rec->writes[2].substr(0, 8), Hex("00 04 00 01 02 01 0E 20"));
    EXPECT_EQ(rec->writes[2].size(), 8u + 3616);
  }
  {
    // The same bytes in pooled buffers: whole buffers per frame, none above 8192.
    auto rec = std::make_shared<RecordWriter>();
    auto w = MuxWriter::New(1, dst, rec, protocol::TransferType::kStream);
    ASSERT_FALSE(RunCo(w->WriteMultiBuffer(testutil::Bytes(20000))));
    size_t total = 0;
    for (size_t i = 0; i < rec->writes.size(); ++i) {
      // New takes 14 bytes of metadata plus 2 of data length, Keep takes 6 plus 2. If a write were
      // shorter than its head, the unsigned subtraction would wrap and fail the limit check below.
      const size_t head = i == 0 ? 16 : 8;
      ASSERT_LE(rec->writes[i].size() - head, 8192u);
      total += rec->writes[i].size() - head;
    }
    // The number of frames is left open, since whole buffers need not add up to exactly 8192; only
    // the limit and the total are fixed.
    EXPECT_EQ(total, 20000u);
  }
  {
    // Packets: one frame per datagram.
    auto rec = std::make_shared<RecordWriter>();
    auto w = MuxWriter::New(2, net::UDPDestination(net::ParseAddress("1.2.3.4"), net::Port(53)),
                            rec, protocol::TransferType::kPacket);
    ASSERT_FALSE(RunCo(w->WriteMultiBuffer(testutil::MbOf({"a", "bb", "ccc"}))));
    ASSERT_EQ(rec->writes.size(), 3u);
    // The three payloads have different sizes, so a merged or reordered datagram would show in the
    // data length. Only the first frame carries the UDP target.
    EXPECT_EQ(rec->writes[0], Hex("00 0C 00 02 01 01 02 00 35 01 01 02 03 04 00 01") + "a");
    EXPECT_EQ(rec->writes[1], Hex("00 04 00 02 02 01 00 02") + "bb");
    EXPECT_EQ(rec->writes[2], Hex("00 04 00 02 02 01 00 03") + "ccc");
  }
  {
    // Empty writes: New without data, then Keep without data; End once at the close.
    auto rec = std::make_shared<RecordWriter>();
    auto w = MuxWriter::New(1, dst, rec, protocol::TransferType::kStream);
    ASSERT_FALSE(RunCo(w->WriteMultiBuffer(buf::MultiBuffer())));
    ASSERT_FALSE(RunCo(w->WriteMultiBuffer(buf::MultiBuffer())));
    // Must come before SendSessionStatusEnd, which reads the flag while building the frame.
    w->SetError(true);
    ASSERT_FALSE(RunCo(w->SendSessionStatusEnd()));
    ASSERT_EQ(rec->writes.size(), 3u);
    // Option 00 means no data length follows, so the frame ends with the address. Even without
    // data it uses up the New frame, and the next one is Keep.
    EXPECT_EQ(rec->writes[0], Hex("00 0C 00 01 01 00 01 00 50 01 0A 00 00 01"));
    EXPECT_EQ(rec->writes[1], Hex("00 04 00 01 02 00"));
    EXPECT_EQ(rec->writes[2], Hex("00 04 00 01 03 02"));
  }
  {
    // A server writer never sends New.
    auto rec = std::make_shared<RecordWriter>();
    auto w = MuxWriter::NewResponse(9, rec, protocol::TransferType::kStream);
    ASSERT_FALSE(RunCo(w->WriteMultiBuffer(testutil::MbOf({"x"}))));
    EXPECT_EQ(rec->writes[0], Hex("00 04 00 09 02 01 00 01") + "x");
  }
  {
    // A failed write releases everything and is returned.
    auto rec = std::make_shared<RecordWriter>();
    rec->fail_at = 1;
    auto w = MuxWriter::New(1, dst, rec, protocol::TransferType::kStream);
    // 30000 bytes need at least four frames of up to 8192, so an early failure leaves unsent
    // buffers that WriteMultiBuffer has to release itself.
    Error e = RunCo(w->WriteMultiBuffer(testutil::Bytes(30000)));
    EXPECT_EQ(e, rec->err);
  }
}

TEST_F(FrameTest, ReaderEdges) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string err;  // empty: accepted
  };
  // Each case stops at a different check. 513 is refused on the length alone. The accepted case
  // announces 20 bytes, 12 of real metadata and 8 extra. The 7-byte New is one short of the
  // minimum of 8. Network byte 3 is reported only because its address parses. The cut case
  // announces 12 bytes but brings 3.
  const std::vector<Case> cases = {
      {"metalen 513", Hex("02 01") + std::string(513, '\0'), "invalid metalen 513"},
      {"extra bytes after the address are ignored",
       Hex("00 14 00 01 01 00 01 00 50 01 0A 00 00 01 01 02 03 04 05 06 07 08"), ""},
      {"network byte 3", Hex("00 0C 00 01 01 00 03 00 50 01 0A 00 00 01"),
       "unknown network type: 3"},
      {"short metadata", Hex("00 03 00 01 02"), "insufficient buffer: 3"},
      {"short new", Hex("00 07 00 01 01 00 01 00 50"), "insufficient buffer: 7"},
      {"bad address type", Hex("00 0C 00 01 01 00 01 00 50 09 0A 00 00 01"),
       "failed to parse target address and port"},
      {"cut in the metadata", Hex("00 0C 00 01 01"), "unexpected EOF"},
      {"nothing", "", "EOF"},
  };
  for (const auto& c : cases) {
    FrameMetadata m;
    TextReader r(c.bytes, 3);
    Error e = RunCo(m.Unmarshal(r));
    if (c.err.empty()) {
      EXPECT_FALSE(e) << c.name << ": " << e.Message();
    } else {
      ASSERT_TRUE(e) << c.name;
      EXPECT_EQ(e.Message(), c.err) << c.name;
    }
    // Only acceptance is compared for the in-memory reader; the error texts are checked on the
    // stream reader alone.
    auto n = m.UnmarshalBytes(testutil::BytesOf(c.bytes));
    EXPECT_EQ(bool(n), c.err.empty()) << c.name;
  }
}

// A 250-letter domain is long but still within the limit, so WriteTo has to accept it.
TEST_F(FrameTest, MetadataTooLong) {
  FrameMetadata m{1, SessionStatus::kNew, 0,
                  net::TCPDestination(net::Address::Domain(std::string(250, 'a')), net::Port(1))};
  buf::Buffer b = buf::Buffer::New();
  EXPECT_FALSE(m.WriteTo(b));  // 5 + 1 + 2 + 1 + 1 + 250 = 260, within 512
  // Len also counts the two length bytes: 259 bytes of body make 261 in the buffer.
  EXPECT_EQ(b.Len(), 2 + 4 + 1 + 2 + 1 + 1 + 250);
}

}  // namespace
}  // namespace quarl::mux
