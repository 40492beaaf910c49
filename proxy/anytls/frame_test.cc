#include "proxy/anytls/frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/testutil/buffers.h"

namespace quarl::anytls {
namespace {

std::string Hex(const buf::MultiBuffer& mb) {
  std::string s(size_t(mb.Len()), '\0');
  mb.Copy(std::as_writable_bytes(std::span(s.data(), s.size())));
  return s;
}

buf::MultiBuffer Of(const std::string& s) {
  return buf::MergeBytes(buf::MultiBuffer(), std::as_bytes(std::span(s.data(), s.size())));
}

std::string Header(uint8_t cmd, uint32_t id, uint16_t len) {
  std::string h(7, '\0');
  PutFrameHeader(std::as_writable_bytes(std::span(h.data(), h.size())).first<7>(), cmd, id, len);
  return h;
}

TEST(FrameTest, HeaderLayout) {
  EXPECT_EQ(Header(kCmdPsh, 0x01020304, 0x0506), std::string("\x02\x01\x02\x03\x04\x05\x06", 7));
  buf::Buffer f = NewFrame(kCmdSettings, 0, "v=2");
  EXPECT_EQ(testutil::Text(f), Header(kCmdSettings, 0, 3) + "v=2");
  f.Release();
  buf::Buffer w = NewWasteFrame(20);
  EXPECT_EQ(testutil::Text(w), Header(kCmdWaste, 0, 13) + std::string(13, '\0'));
  w.Release();
  buf::Buffer bare = NewWasteFrame(kFrameHeaderSize);
  EXPECT_EQ(bare.Len(), kFrameHeaderSize);
  bare.Release();
}

// The same byte stream cut at every step size gives the same frames.
TEST(FrameReaderTest, FramesSurviveAnyCut) {
  const std::string big(kMaxFrameData, 'b');
  const std::string stream = Header(kCmdPsh, 7, 5) + "hello" + Header(kCmdSynAck, 7, 0) +
                             Header(kCmdPsh, 9, uint16_t(big.size())) + big + Header(kCmdFin, 7, 0);
  struct Want {
    uint8_t cmd;
    uint32_t id;
    std::string data;
  };
  const std::vector<Want> want = {
      {kCmdPsh, 7, "hello"}, {kCmdSynAck, 7, ""}, {kCmdPsh, 9, big}, {kCmdFin, 7, ""}};
  for (size_t step : {size_t(1), size_t(2), size_t(6), size_t(7), size_t(8), size_t(4096),
                      size_t(8132), stream.size()}) {
    SCOPED_TRACE(step);
    FrameReader r;
    std::vector<Want> got;
    for (size_t pos = 0; pos < stream.size(); pos += step) {
      r.Push(Of(stream.substr(pos, step)));
      while (auto f = r.Next()) {
        got.push_back({f->command, f->stream_id, Hex(f->data)});
        f->data.Release();
      }
    }
    EXPECT_EQ(r.Buffered(), 0);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got[i].cmd, want[i].cmd);
      EXPECT_EQ(got[i].id, want[i].id);
      EXPECT_TRUE(got[i].data == want[i].data) << i;
    }
  }
}

TEST(FrameReaderTest, HalfFramesWait) {
  struct Case {
    std::string name;
    std::string bytes;
    int32_t buffered;
  };
  const std::vector<Case> cases = {
      {"nothing", "", 0},
      {"part of a header", std::string("\x02\x00\x00", 3), 3},
      {"header without its data", Header(kCmdPsh, 1, 4) + "ab", 9},
      {"whole frame then part", Header(kCmdWaste, 0, 1) + "z" + std::string("\x01", 1), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameReader r;
    r.Push(Of(c.bytes));
    while (auto f = r.Next()) f->data.Release();
    EXPECT_EQ(r.Buffered(), c.buffered);
  }
}

TEST(TakeFrontTest, ExactCuts) {
  for (int32_t n : {0, 1, 7, 8131, 8132, 8133, 20000, 30000}) {
    SCOPED_TRACE(n);
    buf::MultiBuffer mb = Of(std::string(25000, 'q'));
    buf::MultiBuffer front = TakeFront(mb, n);
    EXPECT_EQ(front.Len(), std::min(n, 25000));
    EXPECT_EQ(mb.Len(), 25000 - std::min(n, 25000));
    front.Release();
    mb.Release();
  }
}

}  // namespace
}  // namespace quarl::anytls
