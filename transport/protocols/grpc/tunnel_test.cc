/*
 * Tests the tunnel connection against a scripted call, and the message parser and codec against
 * bytes built by hand. FakeCall stands under the connection: tests queue encoded messages or
 * errors in it, run one coroutine at a time with RunCo, and compare the buffers read or the exact
 * bytes sent. The small encoders at the top are written apart from the code under test, so an
 * error in its framing cannot cancel itself out. Table-driven suites cover delivery, fetch errors,
 * addresses and parsing; single tests cover writing, closing and the codec's edge cases.
 */
#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "common/pipe/pipe.h"
#include "common/testutil/buffers.h"
#include "common/testutil/testutil.h"
#include "transport/protocols/grpc/message.h"
#include "transport/protocols/grpc/tunnel.h"

namespace quarl::grpctransport {
namespace {

namespace asio = boost::asio;
using testutil::LeakCheck;
using testutil::RunCo;

std::string Text(std::span<const std::byte> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// Writes seven bits per byte, lowest first, with the top bit set on all but the last. 300 gives
// 0xAC (its low bits 0x2C plus 0x80) and then 0x02.
std::string Varint(uint64_t v) {
  std::string s;
  while (v >= 0x80) {
    s.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  s.push_back(static_cast<char>(v));
  return s;
}
// An empty item still takes two bytes, the tag and a zero length, which is how a MultiHunk keeps
// it.
std::string Field1(std::string_view data) {
  return "\x0A" + Varint(data.size()) + std::string(data);
}
// Empty data gives an empty message, since a Hunk leaves the field out then.
std::string HunkBytes(std::string_view data) { return data.empty() ? "" : Field1(data); }
std::string MultiHunkBytes(std::initializer_list<std::string_view> items) {
  std::string s;
  for (auto i : items) s += Field1(i);
  return s;
}
// The first byte stays zero for "not compressed"; the length follows with its highest byte first.
std::string Framed(std::string_view msg) {
  std::string s(5, '\0');
  uint32_t n = static_cast<uint32_t>(msg.size());
  s[1] = static_cast<char>(n >> 24);
  s[2] = static_cast<char>(n >> 16);
  s[3] = static_cast<char>(n >> 8);
  s[4] = static_cast<char>(n);
  return s + std::string(msg);
}

Message MessageOf(std::string_view bytes) {
  // Allocates at least one byte, so an empty message also has a real block behind its span.
  auto block = std::make_shared_for_overwrite<std::byte[]>(std::max<size_t>(bytes.size(), 1));
  std::memcpy(block.get(), bytes.data(), bytes.size());
  return Message{block, std::span<std::byte>(block.get(), bytes.size())};
}

// A call that hands out scripted messages and records what is sent.
class FakeCall final : public Call {
 public:
  std::deque<Result<std::string>> incoming;  // encoded messages or errors; Eof after them
  std::string sent;                          // the framed bytes sent
  Error send_error;
  // Chooses the side: true lets Close end only the sending direction, false makes it end the
  // connection both ways.
  bool client = true;
  int close_sends = 0;
  int cancels = 0;
  net::Destination peer;
  std::map<std::string, std::string> metadata;

  asio::awaitable<Result<Message>> Recv() override {
    // An exhausted script reads as a normal end of the stream, so tests need not queue one.
    if (incoming.empty()) co_return Err(errors::Eof());
    auto r = std::move(incoming.front());
    incoming.pop_front();
    if (!r) co_return Err(r.error());
    co_return MessageOf(*r);
  }
  // With `buffered`, queued messages count as already received.
  bool buffered = false;
  std::optional<Message> TryRecv() override {
    // An error at the front is left in the queue for Recv to report, as this function has no way
    // to return one.
    if (!buffered || incoming.empty() || !incoming.front()) return std::nullopt;
    auto m = MessageOf(*incoming.front());
    incoming.pop_front();
    return m;
  }
  asio::awaitable<Error> Send(buf::MultiBuffer framed) override {
    // A failed send records nothing, so `sent` holds only what was accepted.
    if (send_error) co_return send_error;
    sent += testutil::Text(framed);
    co_return Error();
  }
  bool CanCloseSend() const override { return client; }
  Error CloseSend() override {
    ++close_sends;
    return {};
  }
  void Cancel() override { ++cancels; }
  void SetReadDeadline(clock::TimePoint) override {}
  void SetWriteDeadline(clock::TimePoint) override {}
  net::Destination Peer() const override { return peer; }
  const std::string* Metadata(std::string_view key) const override {
    auto it = metadata.find(std::string(key));
    return it == metadata.end() ? nullptr : &it->second;
  }
};

class GrpcTunnel : public LeakCheck {};

// What one ReadMultiBuffer gave: each buffer's text and whether it was pooled.
struct Chunk {
  // The `pooled` flag beside it tells the two ways of delivery apart: true for data copied into a
  // pooled buffer, false for data that borrows the message.
  std::string text;
  bool pooled;
  bool operator==(const Chunk&) const = default;
};
std::vector<Chunk> ChunksOf(buf::MultiBuffer& mb) {
  std::vector<Chunk> out;
  for (auto& b : mb) out.push_back({Text(b.Bytes()), b.IsPooled()});
  return out;
}

struct HunkCase {
  std::string name;
  std::vector<std::string> hunks;            // data of the Hunks received, in order
  std::vector<std::vector<Chunk>> expected;  // what each ReadMultiBuffer gives before the end
};

class HunkDelivery : public GrpcTunnel, public ::testing::WithParamInterface<HunkCase> {};

TEST_P(HunkDelivery, DeliversEachHunk) {
  // `buffered` stays false here, so TakeBuffered finds nothing and one read cannot join several
  // Hunks. That makes the expected list exact, read by read.
  auto call = std::make_shared<FakeCall>();
  for (auto& h : GetParam().hunks) call->incoming.push_back(HunkBytes(h));
  auto conn = NewHunkConn(call, nullptr);
  // NewHunkConn returns a buf::Conn; the buffer-wise read is reached through the Reader base of
  // the object behind it.
  auto* reader = dynamic_cast<buf::Reader*>(conn.get());
  ASSERT_NE(reader, nullptr);
  for (const auto& want : GetParam().expected) {
    auto mb = RunCo(reader->ReadMultiBuffer());
    ASSERT_TRUE(mb.has_value()) << mb.error().Message();
    EXPECT_EQ(ChunksOf(*mb), want);
  }
  auto end = RunCo(reader->ReadMultiBuffer());
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(errors::Is(end.error(), errors::Eof()));
}

const std::string k10000(10000, 'x');
const std::string k100(100, 'y');

// In empty_then_large the read has already moved past the borrow check when the 10000 bytes
// arrive, so it copies the first 8132 into a pooled buffer. The next read finds a Hunk over the
// threshold and borrows the remaining 1868. The last two cases hold the threshold from both sides:
// 8132 bytes are borrowed and 8131 are copied.
INSTANTIATE_TEST_SUITE_P(
    Cases, HunkDelivery,
    ::testing::Values(
        HunkCase{"large_is_borrowed", {k10000}, {{{k10000, false}}}},
        HunkCase{"small_is_pooled", {k100}, {{{k100, true}}}},
        HunkCase{"empty_is_skipped", {"", k100}, {{{k100, true}}}},
        HunkCase{"empty_then_large",
                 {"", k10000},
                 {{{k10000.substr(0, 8132), true}}, {{k10000.substr(8132), false}}}},
        HunkCase{"exactly_the_borrow_size",
                 {std::string(8132, 'z')},
                 {{{std::string(8132, 'z'), false}}}},
        HunkCase{"one_below", {std::string(8131, 'z')}, {{{std::string(8131, 'z'), true}}}}),
    [](const auto& info) { return info.param.name; });

struct MultiCase {
  std::string name;
  std::vector<std::string> items;
  std::vector<Chunk> expected;
};

class MultiHunkDelivery : public GrpcTunnel, public ::testing::WithParamInterface<MultiCase> {};

TEST_P(MultiHunkDelivery, ReadsOneMessage) {
  auto call = std::make_shared<FakeCall>();
  std::string msg;
  // Uses Field1 rather than HunkBytes, because empty items must be present in the encoded message.
  for (auto& i : GetParam().items) msg += Field1(i);
  call->incoming.push_back(msg);
  auto conn = NewMultiHunkConn(call, nullptr);
  auto* reader = dynamic_cast<buf::Reader*>(conn.get());
  auto mb = RunCo(reader->ReadMultiBuffer());
  ASSERT_TRUE(mb.has_value()) << mb.error().Message();
  EXPECT_EQ(ChunksOf(*mb), GetParam().expected);
}

// The cases only_empty and none expect a successful read without buffers, not the end of the
// stream. In large_and_small the choice between borrowing and copying is made per item, within one
// message.
INSTANTIATE_TEST_SUITE_P(
    Cases, MultiHunkDelivery,
    ::testing::Values(MultiCase{"empty_ab_empty", {"", "ab", ""}, {{"ab", true}}},
                      MultiCase{"only_empty", {"", ""}, {}}, MultiCase{"none", {}, {}},
                      MultiCase{
                          "large_and_small", {k10000, "cd"}, {{k10000, false}, {"cd", true}}}),
    [](const auto& info) { return info.param.name; });

struct EndCase {
  std::string name;
  Error cause;
  bool multi;
  std::string text;  // empty: the end of the stream itself
};

class FetchErrors : public GrpcTunnel, public ::testing::WithParamInterface<EndCase> {};

TEST_P(FetchErrors, AreReported) {
  auto call = std::make_shared<FakeCall>();
  call->incoming.push_back(Err(GetParam().cause));
  auto conn = GetParam().multi ? NewMultiHunkConn(call, nullptr) : NewHunkConn(call, nullptr);
  auto r = RunCo(dynamic_cast<buf::Reader*>(conn.get())->ReadMultiBuffer());
  ASSERT_FALSE(r.has_value());
  if (GetParam().text.empty()) {
    // Equality is stricter here than errors::Is: the end of the stream must come through without
    // the fetch text joined to it.
    EXPECT_EQ(r.error(), errors::Eof());
  } else {
    EXPECT_EQ(r.error().Message(), GetParam().text);
    // The added text must not hide the cause from callers that look for it.
    EXPECT_TRUE(errors::Is(r.error(), GetParam().cause));
  }
}

const Error kReset = errors::New("http2: stream reset: 8");

INSTANTIATE_TEST_SUITE_P(
    Cases, FetchErrors,
    ::testing::Values(EndCase{"eof_single", errors::Eof(), false, ""},
                      EndCase{"eof_multi", errors::Eof(), true, ""},
                      EndCase{"reset_single", kReset, false,
                              "failed to fetch hunk from gRPC tunnel\nhttp2: stream reset: 8"},
                      EndCase{"reset_multi", kReset, true,
                              "failed to fetch hunk from gRPC tunnel\nhttp2: stream reset: 8"}),
    [](const auto& info) { return info.param.name; });

// What has already arrived goes on in one read: each Hunk borrowed or copied as a single read
// would, empty ones skipped; a bad Hunk among them is reported by the next read, after the good
// ones.
TEST_F(GrpcTunnel, ReadTakesWhatHasArrived) {
  auto call = std::make_shared<FakeCall>();
  // Lets TryRecv hand out the queue, as if all of it had arrived before the first read.
  call->buffered = true;
  for (auto h : {k100, k10000, std::string(), std::string("c")})
    call->incoming.push_back(HunkBytes(h));
  // The field announces five bytes and none follow. The good Hunk behind it shows that a bad one
  // does not end the reading.
  call->incoming.push_back(std::string("\x0A\x05", 2));
  call->incoming.push_back(HunkBytes("after"));
  auto conn = NewHunkConn(call, nullptr);
  auto* reader = dynamic_cast<buf::Reader*>(conn.get());
  auto mb = RunCo(reader->ReadMultiBuffer());
  ASSERT_TRUE(mb.has_value());
  // The first Hunk comes through Recv and the others through TryRecv. Together they hold 10101
  // bytes, well below kReadBatchBytes, so it is the bad Hunk that stops the batch and not the
  // limit.
  EXPECT_EQ(ChunksOf(*mb), (std::vector<Chunk>{{k100, true}, {k10000, false}, {"c", true}}));
  auto bad = RunCo(reader->ReadMultiBuffer());
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Message().starts_with("failed to fetch hunk from gRPC tunnel\n"));
  auto next = RunCo(reader->ReadMultiBuffer());
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(ChunksOf(*next), (std::vector<Chunk>{{"after", true}}));
}

TEST_F(GrpcTunnel, MalformedHunkIsAFetchError) {
  auto call = std::make_shared<FakeCall>();
  // Announces five bytes but holds two. The literal is split because a hexadecimal escape takes as
  // many digits as follow: "\x05ab" would be read as a single escape. The explicit length is that
  // of all four bytes.
  call->incoming.push_back(
      std::string("\x0A\x05"
                  "ab",
                  4));
  auto conn = NewHunkConn(call, nullptr);
  std::byte b[16];
  auto r = RunCo(conn->Read(b));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message().starts_with("failed to fetch hunk from gRPC tunnel\n"))
      << r.error().Message();
}

TEST_F(GrpcTunnel, WritesOneHunkPerBuffer) {
  auto call = std::make_shared<FakeCall>();
  auto conn = NewHunkConn(call, nullptr);
  auto* writer = dynamic_cast<buf::Writer*>(conn.get());
  Error e = RunCo(writer->WriteMultiBuffer(testutil::MbOf({"ab", "", "cde"})));
  ASSERT_FALSE(e) << e.Message();
  // Two messages, of 4 and 5 bytes, each behind its own prefix; the empty buffer leaves no trace.
  EXPECT_EQ(call->sent, Framed(HunkBytes("ab")) + Framed(HunkBytes("cde")));
  // A byte write longer than one buffer is still one Hunk.
  call->sent.clear();
  // The length 20000 takes a three-byte varint (A0 9C 01), so the message is 20004 bytes and 20009
  // with the prefix.
  std::string big(20000, 'q');
  auto n = RunCo(conn->Write(testutil::BytesOf(big)));
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, big.size());
  EXPECT_EQ(call->sent, Framed(HunkBytes(big)));
}

TEST_F(GrpcTunnel, WritesOneMultiHunk) {
  auto call = std::make_shared<FakeCall>();
  auto conn = NewMultiHunkConn(call, nullptr);
  auto* writer = dynamic_cast<buf::Writer*>(conn.get());
  Error e = RunCo(writer->WriteMultiBuffer(testutil::MbOf({"ab", "", "cde"})));
  ASSERT_FALSE(e) << e.Message();
  // The same input as in the single mode, but both items stand behind one prefix, which announces
  // 4 + 5 = 9 bytes. The empty buffer is dropped and not sent as an empty item.
  EXPECT_EQ(call->sent, Framed(MultiHunkBytes({"ab", "cde"})));
}

TEST_F(GrpcTunnel, SendErrors) {
  auto call = std::make_shared<FakeCall>();
  call->send_error = errors::New("boom");
  auto single = NewHunkConn(call, nullptr);
  auto n = RunCo(single->Write(testutil::BytesOf("x")));
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().Message(), "failed to send data over gRPC tunnel: boom");
  EXPECT_TRUE(errors::Is(n.error(), call->send_error));
  auto multi = NewMultiHunkConn(call, nullptr);
  Error e = RunCo(dynamic_cast<buf::Writer*>(multi.get())->WriteMultiBuffer(testutil::MbOf({"x"})));
  // Equality, since the multi mode passes the send error on without the text the single mode adds.
  EXPECT_EQ(e, call->send_error);
}

TEST_F(GrpcTunnel, ClientCloseOnlyEndsSending) {
  auto call = std::make_shared<FakeCall>();
  call->incoming.push_back(HunkBytes("late"));
  int released = 0;
  auto conn = NewHunkConn(call, nullptr, [&released] { ++released; });
  EXPECT_FALSE(conn->Close());
  EXPECT_FALSE(conn->Close());
  // A second Close reaches the call again, while the release callback runs at the first one only.
  EXPECT_EQ(call->close_sends, 2);
  EXPECT_EQ(released, 1);
  std::byte b[16];
  // The queued Hunk is still delivered after Close, because a client keeps its receiving
  // direction.
  auto r = RunCo(conn->Read(b));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(Text(std::span(b, *r)), "late");
  // Destroying the connection must not run the callback again after Close has taken it.
  conn.reset();
  EXPECT_EQ(released, 1);
}

TEST_F(GrpcTunnel, ReleaseRunsAtDestructionWithoutClose) {
  int released = 0;
  {
    // The inner scope destroys the connection without a Close, so the destructor is what runs the
    // callback.
    auto conn = NewMultiHunkConn(std::make_shared<FakeCall>(), nullptr, [&] { ++released; });
  }
  EXPECT_EQ(released, 1);
}

TEST_F(GrpcTunnel, ServerCloseEndsBothWays) {
  for (bool multi : {false, true}) {
    auto call = std::make_shared<FakeCall>();
    call->client = false;
    // Queued but never delivered: after Close a read gives the end of the stream without asking
    // the call, even though a message is waiting.
    call->incoming.push_back(multi ? MultiHunkBytes({"x"}) : HunkBytes("x"));
    int cancels = 0;
    auto cancel = [&cancels] { ++cancels; };
    auto conn = multi ? NewMultiHunkConn(call, cancel) : NewHunkConn(call, cancel);
    EXPECT_FALSE(conn->Close());
    EXPECT_EQ(cancels, 1);
    // A server call has no sending side to end, so Close must go through the cancel function
    // instead.
    EXPECT_EQ(call->close_sends, 0);
    auto r = RunCo(dynamic_cast<buf::Reader*>(conn.get())->ReadMultiBuffer());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), errors::Eof());
    Error e =
        RunCo(dynamic_cast<buf::Writer*>(conn.get())->WriteMultiBuffer(testutil::MbOf({"y"})));
    EXPECT_EQ(e, pipe::ErrClosedPipe());
    // The byte-wise write takes a different path through the connection from the buffer-wise one
    // and has to refuse as well.
    auto w = RunCo(conn->Write(testutil::BytesOf("z")));
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error(), pipe::ErrClosedPipe());
  }
}

struct AddrCase {
  std::string name;
  net::Destination peer;
  std::map<std::string, std::string> metadata;
  // The address as text with its port; an IPv6 address stands in brackets.
  std::string want;
};

class RemoteAddr : public GrpcTunnel, public ::testing::WithParamInterface<AddrCase> {};

TEST_P(RemoteAddr, FromPeerAndRealIp) {
  auto call = std::make_shared<FakeCall>();
  call->peer = GetParam().peer;
  call->metadata = GetParam().metadata;
  EXPECT_EQ(NewHunkConn(call, nullptr)->RemoteAddr().NetAddr(), GetParam().want);
}

const net::Destination kPeer =
    net::TCPDestination(net::ParseIPFromString("198.51.100.2"), net::Port(4321));

// An address from the metadata comes with port 0, so the peer's 4321 must not be carried over to
// it. A host name is not an IP literal and leaves the peer in place, and so does another header.
INSTANTIATE_TEST_SUITE_P(
    Cases, RemoteAddr,
    ::testing::Values(
        AddrCase{"no_peer", {}, {}, "0.0.0.0:0"}, AddrCase{"peer", kPeer, {}, "198.51.100.2:4321"},
        AddrCase{"real_ip", kPeer, {{"x-real-ip", "203.0.113.7"}}, "203.0.113.7:0"},
        AddrCase{"real_ip6", kPeer, {{"x-real-ip", "2001:db8::7"}}, "[2001:db8::7]:0"},
        AddrCase{"host_name", kPeer, {{"x-real-ip", "example.com"}}, "198.51.100.2:4321"},
        AddrCase{"other_key", kPeer, {{"x-forwarded-for", "203.0.113.7"}}, "198.51.100.2:4321"}),
    [](const auto& info) { return info.param.name; });

// ---- the message prefix ----

struct ParseCase {
  std::string name;
  std::string input;
  std::vector<std::string> messages;
  std::string error;  // empty: none
  // Compared only when no error is expected.
  bool partial = false;
};

class Parser : public ::testing::TestWithParam<ParseCase> {};

TEST_P(Parser, SplitsMessages) {
  // Fed whole and one byte at a time, the result is the same.
  for (size_t step : {size_t{1 << 30}, size_t{1}, size_t{3}}) {
    // A limit of 64 keeps the boundary cases short.
    MessageParser p(64);
    std::vector<std::string> got;
    std::string err;
    std::string_view in = GetParam().input;
    while (!in.empty() && err.empty()) {
      auto chunk = testutil::BytesOf(in.substr(0, std::min(step, in.size())));
      auto n = p.Feed(chunk);
      if (!n) {
        err = n.error().Message();
        break;
      }
      // Feed stops at the end of a message and may take less than it was given, so the loop
      // advances by its count and collects the message before feeding the rest.
      in.remove_prefix(*n);
      while (auto m = p.Take()) got.push_back(Text(m->bytes));
    }
    // Compared even when parsing fails: messages completed before the error must have been
    // delivered.
    EXPECT_EQ(got, GetParam().messages) << step;
    EXPECT_EQ(err, GetParam().error) << step;
    if (err.empty()) {
      EXPECT_EQ(p.Partial(), GetParam().partial) << step;
    }
  }
}

// The limit is inclusive: 64 bytes pass and 65 fail. The huge case has no body at all, so the
// length must be refused from the prefix alone. In partial_body the six bytes are the whole prefix
// and one of three body bytes; in partial_prefix two of the five prefix bytes have arrived.
INSTANTIATE_TEST_SUITE_P(
    Cases, Parser,
    ::testing::Values(
        ParseCase{"two", Framed("ab") + Framed(""), {"ab", ""}},
        ParseCase{"partial_prefix", Framed("ab") + std::string("\0\0", 2), {"ab"}, "", true},
        ParseCase{"partial_body", Framed("abc").substr(0, 6), {}, "", true},
        ParseCase{"at_limit", Framed(std::string(64, 'm')), {std::string(64, 'm')}},
        ParseCase{"over_limit",
                  Framed("ok") + Framed(std::string(65, 'm')),
                  {"ok"},
                  "grpc: received message larger than max (65 vs. 64)"},
        ParseCase{"huge",
                  std::string("\0\xFF\xFF\xFF\xFF", 5),
                  {},
                  "grpc: received message larger than max (4294967295 vs. 64)"},
        ParseCase{"compressed",
                  std::string("\x01\0\0\0\x01z", 6),
                  {},
                  "grpc: compressed message received, but no compression was agreed"},
        ParseCase{"bad_flag",
                  std::string("\x07\0\0\0\0", 5),
                  {},
                  "grpc: received unexpected payload format 7"}),
    [](const auto& info) { return info.param.name; });

// The tag 0x10 is field 2 as a varint, here 96 01 for 150, and 0x1D is field 3 with four fixed
// bytes. Both must be stepped over by their exact size, or the tags behind them would be misread.
// Of the two data fields a Hunk keeps the last, while a MultiHunk keeps both in order.
TEST(HunkCodec, SkipsUnknownFieldsAndKeepsTheLastData) {
  // Field 2 varint, field 3 fixed32, field 1 twice.
  std::string msg =
      std::string("\x10\x96\x01\x1D\x01\x02\x03\x04", 8) + Field1("old") + Field1("new");
  auto bytes = MessageOf(msg);
  auto h = ParseHunk(bytes.bytes);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(Text(*h), "new");
  auto m = ParseMultiHunk(bytes.bytes);
  ASSERT_TRUE(m.has_value());
  ASSERT_EQ(m->size(), 2u);
  EXPECT_EQ(Text((*m)[0]), "old");
}

TEST(HunkCodec, RefusesBrokenMessages) {
  // In turn: a length beyond the end, a tag without a length, a group start, field number 0, a
  // fixed64 with one byte instead of eight, and a length varint whose ten bytes all announce
  // another.
  for (std::string bad : {std::string("\x0A\x05"
                                      "ab",
                                      4),
                          std::string("\x0A", 1), std::string("\x0B", 1), std::string("\x00", 1),
                          std::string("\x09\x01", 2),
                          std::string("\x0A\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 11)}) {
    auto bytes = MessageOf(bad);
    EXPECT_FALSE(ParseHunk(bytes.bytes).has_value()) << bad.size();
  }
}

TEST(HunkCodec, MatchesProtobufEncoding) {
  // The framing of a 300-byte Hunk: a two-byte varint.
  std::string data(300, 'p');
  auto framed = testutil::Text(FrameHunkCopy(testutil::BytesOf(data)));
  // The message is 1 + 2 + 300 = 303 bytes, so the prefix ends in 01 2F.
  EXPECT_EQ(framed, Framed(std::string("\x0A\xAC\x02", 3) + data));
  // Empty data gives no message at all, not even a bare prefix.
  EXPECT_EQ(testutil::Text(FrameHunkCopy({})), "");
}

}  // namespace
}  // namespace quarl::grpctransport
