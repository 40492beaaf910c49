// The published byte layouts of this client's wire formats in one table, each made through the
// code that sends it: VLESS request headers, Mux.Cool frames, XUDP frames, Vision's padded blocks
// (whose padding length is random within a range) and the split points of large buffers.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/buf/test_util.h"
#include "common/mux/frame.h"
#include "common/uuid/uuid.h"
#include "proxy/vless/account.h"
#include "proxy/vless/encoding.h"
#include "proxy/vless/vision.h"
#include "proxy/vless/xudp/xudp.h"

namespace quarl::vless {
namespace {

using buf::testing::RecordWriter;
using buf::testing::RunCo;
using testutil::TextOfHex;

const std::string kIdBytes = TextOfHex("b831381d63244d53ad4f8cda48b30811");

protocol::RequestHeader Request(protocol::RequestCommand cmd, net::Address a, uint16_t port,
                                const std::string& flow) {
  protocol::RequestHeader h;
  h.command = cmd;
  h.address = std::move(a);
  h.port = net::Port(port);
  h.account = std::make_shared<MemoryAccount>(
      protocol::NewID(*uuid::ParseString("b831381d-6324-4d53-ad4f-8cda48b30811")), flow, "none");
  return h;
}

std::string RequestBytes(const protocol::RequestHeader& h, const std::string& flow) {
  RecordWriter w;
  Addons addons;
  addons.set_flow(flow);
  if (Error e = RunCo(EncodeRequestHeader(w, h, addons))) return "error: " + e.Message();
  return w.All();
}

// Every write of a fresh client sub-session writer: the given writes, then End (after a failure
// when `failed`).
std::string MuxWrites(std::shared_ptr<mux::MuxWriter> w, const std::shared_ptr<RecordWriter>& rec,
                      const std::vector<std::string>& writes, bool end, bool failed) {
  for (const auto& s : writes) {
    if (Error e = RunCo(w->WriteMultiBuffer(testutil::MbOf({s})))) return "error: " + e.Message();
  }
  if (end) {
    if (failed) w->SetError(true);
    if (Error e = RunCo(w->SendSessionStatusEnd())) return "error: " + e.Message();
  }
  return rec->All();
}

std::string XudpWrites(int count, size_t size) {
  const auto dns = net::UDPDestination(net::ParseAddress("1.2.3.4"), net::Port(53));
  auto rec = std::make_shared<RecordWriter>();
  xudp::PacketWriter w(rec, dns, xudp::GlobalID{1, 2, 3, 4, 5, 6, 7, 8});
  for (int i = 0; i < count; ++i) {
    udp::Packet p;
    p.payload = buf::Buffer::New();
    std::memset(p.payload.Extend(int32_t(size)).data(), 'd', size);
    p.target = dns;
    if (Error e = RunCo(w.WritePacket(std::move(p)))) return "error: " + e.Message();
  }
  return rec->All();
}

// A padded block with its random padding length written as "<P>" when it lies in [lo, hi] and
// its padding as "<zeros>" when it is that many zero bytes; otherwise the block as it is.
std::string PaddedBlock(int32_t content, bool long_padding, int lo, int hi) {
  UserIdHolder holder(kIdBytes.begin(), kIdBytes.end());
  buf::Buffer b;
  if (content > 0) {
    b = buf::Buffer::New();
    std::memset(b.Extend(content).data(), 'c', size_t(content));
  }
  const std::string s =
      testutil::Text(XtlsPadding(std::move(b), VisionCommand::kContinue, holder, long_padding));
  if (s.size() < 21) return s;
  const int p = uint8_t(s[19]) << 8 | uint8_t(s[20]);
  const std::string tail = s.substr(21 + size_t(content));
  if (p < lo || p > hi || tail != std::string(size_t(p), '\0')) return s;
  return s.substr(0, 19) + "<P>" + s.substr(21, size_t(content)) + "<zeros>";
}

// The sizes a buffer of `len` bytes, with 17 03 03 at `marker` (or none), is split into.
std::string SplitSizes(int32_t len, int32_t marker) {
  buf::Buffer b = buf::Buffer::NewForMinWritable(len);
  std::memset(b.Extend(len).data(), 'a', size_t(len));
  if (marker >= 0) std::memcpy(b.Bytes().data() + marker, "\x17\x03\x03", 3);
  buf::MultiBuffer out = ReshapeMultiBuffer(buf::MultiBuffer(std::move(b)));
  std::string sizes;
  for (auto& piece : out) sizes += (sizes.empty() ? "" : " ") + std::to_string(piece.Len());
  out.Release();
  return sizes;
}

// Bytes as hex, the marks left as they are, so that a mismatch reads byte by byte.
std::string Hex(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s.compare(i, 3, "<P>") == 0 || s.compare(i, 7, "<zeros>") == 0) {
      const size_t n = s[i + 1] == 'P' ? 3 : 7;
      out += s.substr(i, n) + " ";
      i += n - 1;
      continue;
    }
    out += fmt::format("{:02x} ", uint8_t(s[i]));
  }
  return out;
}

class WireVectorsTest : public testutil::LeakCheck {};

TEST_F(WireVectorsTest, PublishedLayouts) {
  struct Case {
    std::string name;
    std::function<std::string()> make;
    std::string want;
  };
  const auto tcp80 = net::TCPDestination(net::ParseAddress("10.0.0.1"), net::Port(80));
  const std::string d30(30, 'd');
  const std::vector<Case> cases = {
      {"VLESS request, Vision, TCP to 1.2.3.4:443",
       [] {
         return RequestBytes(Request(protocol::RequestCommand::TCP, net::ParseAddress("1.2.3.4"),
                                     443, std::string(kXRV)),
                             std::string(kXRV));
       },
       TextOfHex("00") + kIdBytes + TextOfHex("12 0A 10") + "xtls-rprx-vision" +
           TextOfHex("01 01 BB 01 01 02 03 04")},
      {"VLESS request, no flow, UDP to a 7-letter domain on port 53",
       [] {
         return RequestBytes(
             Request(protocol::RequestCommand::UDP, net::Address::Domain("example"), 53, ""), "");
       },
       TextOfHex("00") + kIdBytes + TextOfHex("00 02 00 35 02 07") + "example"},
      {"VLESS request, command 3 ends after the command",
       [] {
         return RequestBytes(
             Request(protocol::RequestCommand::Mux, net::Address::Domain("v1.mux.cool"), 666, ""),
             "");
       },
       TextOfHex("00") + kIdBytes + TextOfHex("00 03")},
      {"Mux.Cool New, TCP to 10.0.0.1:80, session 1, 3 bytes",
       [&] {
         auto rec = std::make_shared<RecordWriter>();
         return MuxWrites(mux::MuxWriter::New(1, tcp80, rec, protocol::TransferType::kStream), rec,
                          {"abc"}, false, false);
       },
       TextOfHex("00 0C 00 01 01 01 01 00 50 01 0A 00 00 01 00 03") + "abc"},
      {"Mux.Cool Keep, session 5, 2 bytes, then End",
       [] {
         auto rec = std::make_shared<RecordWriter>();
         return MuxWrites(mux::MuxWriter::NewResponse(5, rec, protocol::TransferType::kStream), rec,
                          {"de"}, true, false);
       },
       TextOfHex("00 04 00 05 02 01 00 02") + "de" + TextOfHex("00 04 00 05 03 00")},
      {"Mux.Cool End after a failure, session 5",
       [] {
         auto rec = std::make_shared<RecordWriter>();
         return MuxWrites(mux::MuxWriter::NewResponse(5, rec, protocol::TransferType::kStream), rec,
                          {}, true, true);
       },
       TextOfHex("00 04 00 05 03 02")},
      {"XUDP first and second datagram of 30 bytes to 1.2.3.4:53", [] { return XudpWrites(2, 30); },
       TextOfHex("00 14 00 00 01 01 02 00 35 01 01 02 03 04 01 02 03 04 05 06 07 08 00 1E") + d30 +
           TextOfHex("00 0C 00 00 02 01 02 00 35 01 01 02 03 04 00 1E") + d30},
      {"Vision block, 5 bytes, long padding: P in 895..1394",
       [] { return PaddedBlock(5, true, 895, 1394); },
       kIdBytes + TextOfHex("00 00 05") + "<P>" + "ccccc<zeros>"},
      {"Vision block, 1000 bytes, long padding: P below 256",
       [] { return PaddedBlock(1000, true, 0, 255); },
       kIdBytes + TextOfHex("00 03 E8") + "<P>" + std::string(1000, 'c') + "<zeros>"},
      {"Vision block, 8111 bytes: P = 0", [] { return PaddedBlock(8111, true, 0, 0); },
       kIdBytes + TextOfHex("00 1F AF") + "<P>" + std::string(8111, 'c') + "<zeros>"},
      {"split, 8132 bytes, 17 03 03 at 100", [] { return SplitSizes(8132, 100); }, "100 8032"},
      {"split, 8132 bytes, no marker", [] { return SplitSizes(8132, -1); }, "4066 4066"},
      {"split, 8110 bytes", [] { return SplitSizes(8110, -1); }, "8110"},
      {"split, 20000 bytes, until every piece fits", [] { return SplitSizes(20000, -1); },
       "4066 4066 4066 7802"},
  };
  for (const auto& c : cases) {
    // The random padding lengths are drawn afresh each round.
    for (int round = 0; round < 20; ++round) {
      const std::string got = c.make();
      EXPECT_EQ(Hex(got), Hex(c.want)) << c.name;
      if (got != c.want) break;
    }
  }
}

}  // namespace
}  // namespace quarl::vless
