#include "app/sniff/sniff.h"
#include "common/protocol/quic/test_packets.h"
#include "common/protocol/tls/tls_test_util.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "common/buf/rw.h"
#include "common/bytespool/bytespool.h"
#include "common/context/context.h"
#include "common/log/log.h"
#include "common/pipe/link.h"
#include "common/session/session.h"
#include "common/testutil/buffers.h"
#include "common/testutil/testutil.h"
#include "common/udp/link.h"
#include "common/udp/rw.h"

namespace quarl::sniff {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testutil::FromText;
using testutil::Ready;
using testutil::Start;
using testutil::Text;

constexpr clock::Duration kInterval = 10ms;

// ---- fake sniffers ----

class FakeResult final : public protocol::SniffResult {
 public:
  FakeResult(std::string protocol, std::string domain)
      : protocol_(std::move(protocol)), domain_(std::move(domain)) {}
  std::string Protocol() const override { return protocol_; }
  std::string Domain() const override { return domain_; }

 private:
  std::string protocol_;
  std::string domain_;
};

// One scripted answer of a fake sniffer.
struct Reply {
  enum Kind { kResult, kNoClue, kNeedMore, kReject } kind;
  std::string protocol;  // kResult
  std::string text;      // kResult: the domain; kReject: the error
};
Reply Found(std::string protocol, std::string domain) {
  return {Reply::kResult, std::move(protocol), std::move(domain)};
}
Reply NoClue() { return {Reply::kNoClue, "", ""}; }
Reply NeedMore() { return {Reply::kNeedMore, "", ""}; }
Reply Reject(std::string text) { return {Reply::kReject, "", std::move(text)}; }

using Answer = Result<std::unique_ptr<protocol::SniffResult>>;

Answer AnswerOf(const Reply& r) {
  switch (r.kind) {
    case Reply::kResult:
      return std::make_unique<FakeResult>(r.protocol, r.text);
    case Reply::kNoClue:
      return Err(protocol::ErrNoClue());
    case Reply::kNeedMore:
      return Err(protocol::ErrProtoNeedMoreData());
    case Reply::kReject:
      break;
  }
  return Err(errors::New(r.text));
}

// A ClientHello-like record: "HELLO:<server name>;". Before the ";" it cannot tell yet; anything
// that is not such a record is not its protocol.
Answer SniffHello(std::span<const std::byte> data) {
  std::string_view s(reinterpret_cast<const char*>(data.data()), data.size());
  constexpr std::string_view kHead = "HELLO:";
  if (s.size() < kHead.size()) {
    if (kHead.starts_with(s)) return Err(protocol::ErrNoClue());
    return Err(errors::New("not a hello"));
  }
  if (!s.starts_with(kHead)) return Err(errors::New("not a hello"));
  size_t end = s.find(';');
  if (end == std::string_view::npos) return Err(protocol::ErrNoClue());
  return std::make_unique<FakeResult>("tls", std::string(s.substr(kHead.size(), end - 6)));
}

// A fake sniffer: the hello sniffer, or scripted replies given in turn (the last one again once
// they run out). It records the data of every call.
struct Spec {
  net::Network network = net::Network::TCP;
  std::string name;
  std::vector<Reply> replies;  // empty: the hello sniffer
};

struct Probe {
  std::mutex mu;
  std::vector<std::string> seen;
  size_t Calls() {
    std::lock_guard l(mu);
    return seen.size();
  }
  std::string Last() {
    std::lock_guard l(mu);
    return seen.empty() ? "" : seen.back();
  }
};

struct Fakes {
  std::vector<ProtocolSnifferWithNetwork> sniffers;
  std::vector<std::shared_ptr<Probe>> probes;

  std::vector<size_t> Calls() const {
    std::vector<size_t> v;
    for (auto& p : probes) v.push_back(p->Calls());
    return v;
  }
};

Fakes MakeFakes(const std::vector<Spec>& specs) {
  Fakes f;
  for (const Spec& spec : specs) {
    auto probe = std::make_shared<Probe>();
    f.probes.push_back(probe);
    auto fn = [probe, replies = spec.replies](const Context&,
                                              std::span<const std::byte> data) -> Answer {
      size_t call;
      {
        std::lock_guard l(probe->mu);
        call = probe->seen.size();
        probe->seen.emplace_back(reinterpret_cast<const char*>(data.data()), data.size());
      }
      if (replies.empty()) return SniffHello(data);
      return AnswerOf(replies[std::min(call, replies.size() - 1)]);
    };
    f.sniffers.push_back(ProtocolSnifferWithNetwork{fn, spec.network, spec.name});
  }
  return f;
}

Spec Hello() { return Spec{net::Network::TCP, "tls", {}}; }
Spec Tcp(std::string name, std::vector<Reply> replies) {
  return Spec{net::Network::TCP, std::move(name), std::move(replies)};
}
Spec Udp(std::string name, std::vector<Reply> replies) {
  return Spec{net::Network::UDP, std::move(name), std::move(replies)};
}

void SetTarget(session::Info& info, net::Network network) {
  info.target.address = net::ParseAddress("192.0.2.1");
  info.target.port = 443;
  info.target.network = network;
}

// Checks that every pooled buffer and the scratch block went back.
class SniffTest : public testutil::LeakCheck {
 protected:
  void SetUp() override {
    LeakCheck::SetUp();
    blocks_ = bytespool::GetStats().live;
  }
  void TearDown() override {
    EXPECT_EQ(bytespool::GetStats().live, blocks_) << "byte-pool blocks leaked";
    LeakCheck::TearDown();
  }
  int64_t blocks_ = 0;
};

// ---- the passes, over a stream with scripted reads ----

using Step = std::variant<std::string, Error>;

// A stream with a read deadline whose reads are scripted: each read takes the next step, a chunk or
// an error; once the steps run out every read meets its deadline, as with a silent client.
class ScriptedStream final : public buf::DdlReaderWriter {
 public:
  explicit ScriptedStream(std::vector<Step> steps) : steps_(steps.begin(), steps.end()) {}

  asio::awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override {
    ++reads;
    if (steps_.empty()) co_return Err(buf::ErrTimeout());
    Step s = std::move(steps_.front());
    steps_.pop_front();
    if (auto* e = std::get_if<Error>(&s)) co_return Err(*e);
    co_return FromText(std::get<std::string>(s));
  }
  asio::awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override {
    mb.Release();
    co_return Error();
  }
  asio::awaitable<Error> CloseWrite() override { co_return Error(); }
  Error SetReadDeadline(clock::TimePoint t) override {
    deadlines.push_back(t);
    return deadline_err;
  }

  int reads = 0;
  std::vector<clock::TimePoint> deadlines;
  Error deadline_err;

 private:
  std::deque<Step> steps_;
};

// Everything the reader-writer gives until its first error.
std::string Drain(buf::ReaderWriter& rw) {
  return testutil::RunCo([&]() -> asio::awaitable<std::string> {
    std::string all;
    for (;;) {
      auto r = co_await rw.ReadMultiBuffer();
      if (!r) co_return all;
      all += Text(*r);
    }
  });
}

struct PassCase {
  std::string name;
  std::vector<Step> reads;
  std::vector<Spec> sniffers;
  net::Network network;
  std::string err;  // text; empty: none
  std::string protocol;
  std::string domain;
  int reads_taken;
  std::vector<size_t> calls;
  size_t last_seen = 0;  // length of the data of the last call to a sniffer; 0: not checked
};

Error Reset() {
  static const Error e = errors::New("connection reset by peer");
  return e;
}

const std::vector<PassCase>& PassCases() {
  static const std::vector<PassCase> cases = {
      {"result on the first bytes",
       {"GET / HTTP/1.1\r\nHost: Example.COM\r\n"},
       {Tcp("tls", {Reject("not tls")}), Tcp("http1", {Found("http", "Example.COM")})},
       net::Network::TCP,
       "",
       "http",
       "example.com",
       1,
       {1, 1}},
      {"hello split over two reads: no decision, then the result",
       {"HELLO:Exa", "mple.COM;"},
       {Hello(), Tcp("http1", {Reject("not http")})},
       net::Network::TCP,
       "",
       "tls",
       "example.com",
       2,
       {2, 1}},
      {"needs more data locks that sniffer; the others are not asked again",
       {"p1", "p2"},
       {Tcp("tls", {NoClue()}), Tcp("bittorrent", {NeedMore(), Found("bittorrent", "")})},
       net::Network::TCP,
       "",
       "bittorrent",
       "",
       2,
       {1, 2}},
      {"a locked sniffer that rejects ends the sniff with its error",
       {"p1", "p2"},
       {Tcp("http1", {NoClue()}), Tcp("tls", {NeedMore(), Reject("bad handshake")})},
       net::Network::TCP,
       "bad handshake",
       "tls",
       "",
       2,
       {1, 2}},
      {"needs more data is no fruitless pass",
       {"p1"},
       {Tcp("tls", {NeedMore()})},
       net::Network::TCP,
       "timeout on sniffing",
       "tls",
       "",
       3,
       {1}},
      {"every candidate rejects",
       {"zzz"},
       {Tcp("tls", {Reject("a")}), Tcp("http1", {Reject("b")})},
       net::Network::TCP,
       "unknown content",
       "",
       "",
       1,
       {1, 1}},
      {"8192 bytes without a decision",
       {std::string(5000, 'a'), std::string(5000, 'b')},
       {Tcp("tls", {NoClue()})},
       net::Network::TCP,
       "unknown content",
       "",
       "",
       2,
       {2},
       8192},
      {"exactly 8192 bytes in one read",
       {std::string(8192, 'a')},
       {Tcp("tls", {NoClue()})},
       net::Network::TCP,
       "unknown content",
       "",
       "",
       1,
       {1},
       8192},
      {"two silent reads",
       {},
       {Tcp("tls", {Found("tls", "a.com")})},
       net::Network::TCP,
       "timeout on sniffing",
       "",
       "",
       2,
       {0}},
      {"silence, then data without a decision",
       {buf::ErrTimeout(), "x"},
       {Tcp("tls", {NoClue()})},
       net::Network::TCP,
       "timeout on sniffing",
       "",
       "",
       2,
       {1}},
      {"a wrapped time-out is silence too",
       {errors::Wrap("read tcp 192.0.2.1:443: {}", buf::ErrTimeout()), "x"},
       {Tcp("tls", {Found("tls", "a.com")})},
       net::Network::TCP,
       "",
       "tls",
       "a.com",
       2,
       {1}},
      {"read error",
       {Reset()},
       {Tcp("tls", {NoClue()})},
       net::Network::TCP,
       "connection reset by peer",
       "",
       "",
       1,
       {0}},
      {"read error after data",
       {"abc", Reset()},
       {Tcp("tls", {NoClue()})},
       net::Network::TCP,
       "connection reset by peer",
       "",
       "",
       2,
       {1}},
      {"sniffers of the other network drop out",
       {"x"},
       {Tcp("tls", {Found("tls", "a.com")}), Udp("quic", {NoClue()})},
       net::Network::UDP,
       "timeout on sniffing",
       "",
       "",
       2,
       {0, 1}},
      {"no sniffer serves the network",
       {"x"},
       {Tcp("tls", {Found("tls", "a.com")})},
       net::Network::UDP,
       "unknown content",
       "",
       "",
       1,
       {0}},
      {"only the first eight sniffers take part",
       {"x"},
       {Tcp("s1", {Reject("1")}), Tcp("s2", {Reject("2")}), Tcp("s3", {Reject("3")}),
        Tcp("s4", {Reject("4")}), Tcp("s5", {Reject("5")}), Tcp("s6", {Reject("6")}),
        Tcp("s7", {Reject("7")}), Tcp("s8", {Reject("8")}), Tcp("s9", {Found("s9", "a.com")})},
       net::Network::TCP,
       "unknown content",
       "",
       "",
       1,
       {1, 1, 1, 1, 1, 1, 1, 1, 0}},
  };
  return cases;
}

TEST_F(SniffTest, PassesOverScriptedReads) {
  for (const PassCase& c : PassCases()) {
    SCOPED_TRACE(c.name);
    Fakes fakes = MakeFakes(c.sniffers);
    Sniffer sniffer(fakes.sniffers, kInterval);
    auto stream = std::make_shared<ScriptedStream>(c.reads);
    session::Info info;
    SetTarget(info, c.network);

    Sniffer::Sniffed out = testutil::RunCo(sniffer.Sniff(Context(), info, i::StreamPtr(stream)));

    EXPECT_EQ(out.err.Message(), c.err);
    EXPECT_TRUE(info.sniffed);
    EXPECT_EQ(info.protocol, c.protocol);
    EXPECT_EQ(info.sniffed_domain, c.domain);
    EXPECT_EQ(stream->reads, c.reads_taken);
    EXPECT_EQ(fakes.Calls(), c.calls);
    if (c.last_seen) {
      size_t last = 0;
      for (auto& p : fakes.probes) last = std::max(last, p->Last().size());
      EXPECT_EQ(last, c.last_seen);
    }
    // Each read had its own deadline, one interval ahead, cleared after the read.
    ASSERT_EQ(stream->deadlines.size(), size_t(2 * stream->reads));
    for (size_t i = 0; i < stream->deadlines.size(); i += 2) {
      EXPECT_NE(stream->deadlines[i], clock::TimePoint{});
      EXPECT_EQ(stream->deadlines[i + 1], clock::TimePoint{});
    }

    // Every byte read comes back first, in order, then the stream itself is read.
    std::string read_before;
    for (int i = 0; i < c.reads_taken && i < int(c.reads.size()); ++i) {
      if (auto* s = std::get_if<std::string>(&c.reads[i])) read_before += *s;
    }
    auto* rw = std::get_if<i::StreamPtr>(&out.rw);
    ASSERT_TRUE(rw && *rw);
    if (read_before.empty()) {
      EXPECT_EQ(rw->get(), stream.get());
    } else {
      EXPECT_EQ(Drain(**rw), read_before);
    }
  }
}

TEST_F(SniffTest, SentinelsAreReturnedByIdentity) {
  Fakes fakes = MakeFakes({Tcp("tls", {Reject("no")})});
  Sniffer sniffer(fakes.sniffers, kInterval);
  session::Info info;
  SetTarget(info, net::Network::TCP);
  auto out = testutil::RunCo(sniffer.Sniff(
      Context(), info, i::StreamPtr(std::make_shared<ScriptedStream>(std::vector<Step>{"x"}))));
  EXPECT_EQ(out.err, ErrUnknownContent());
  out = testutil::RunCo(sniffer.Sniff(
      Context(), info, i::StreamPtr(std::make_shared<ScriptedStream>(std::vector<Step>{}))));
  EXPECT_EQ(out.err, ErrTimeoutOnSniffing());
}

TEST_F(SniffTest, FailureToSetTheDeadlineIsTheReadError) {
  Fakes fakes = MakeFakes({Tcp("tls", {NoClue()})});
  Sniffer sniffer(fakes.sniffers, kInterval);
  auto stream = std::make_shared<ScriptedStream>(std::vector<Step>{"x"});
  stream->deadline_err = errors::New("use of closed network connection");
  session::Info info;
  SetTarget(info, net::Network::TCP);
  auto out = testutil::RunCo(sniffer.Sniff(Context(), info, i::StreamPtr(stream)));
  EXPECT_EQ(out.err, stream->deadline_err);
  EXPECT_EQ(stream->reads, 0);
  EXPECT_EQ(std::get<i::StreamPtr>(out.rw).get(), stream.get());
}

TEST_F(SniffTest, EndedContextEndsTheSniffBeforeAnyRead) {
  Fakes fakes = MakeFakes({Tcp("tls", {NoClue()})});
  Sniffer sniffer(fakes.sniffers, kInterval);
  auto stream = std::make_shared<ScriptedStream>(std::vector<Step>{"x"});
  auto [ctx, cancel] = context::WithCancel(Context());
  cancel(errors::New("session closed"));
  session::Info info;
  SetTarget(info, net::Network::TCP);
  auto out = testutil::RunCo(sniffer.Sniff(ctx, info, i::StreamPtr(stream)));
  EXPECT_EQ(out.err, context::Canceled());
  EXPECT_EQ(stream->reads, 0);
  EXPECT_TRUE(info.sniffed);
}

TEST_F(SniffTest, ContextEndingBetweenPassesEndsTheSniff) {
  auto [ctx, cancel] = context::WithCancel(Context());
  auto probe_cancel = cancel;
  ProtocolSnifferWithNetwork canceling{
      [probe_cancel](const Context&, std::span<const std::byte>) -> Answer {
        probe_cancel(errors::New("session closed"));
        return Err(protocol::ErrNoClue());
      },
      net::Network::TCP, "tls"};
  Sniffer sniffer({canceling}, kInterval);
  auto stream = std::make_shared<ScriptedStream>(std::vector<Step>{"ab", "cd"});
  session::Info info;
  SetTarget(info, net::Network::TCP);
  auto out = testutil::RunCo(sniffer.Sniff(ctx, info, i::StreamPtr(stream)));
  EXPECT_EQ(out.err, context::Canceled());
  EXPECT_EQ(stream->reads, 1);
  EXPECT_EQ(Drain(*std::get<i::StreamPtr>(out.rw)), "abcd");  // replay, then the rest
}

TEST_F(SniffTest, UnsupportedTypeKeepsTheCallersReaderWriter) {
  Fakes fakes = MakeFakes({Hello()});
  Sniffer sniffer(fakes.sniffers, kInterval);
  for (i::SessionStream rw :
       {i::SessionStream(i::StreamPtr()), i::SessionStream(i::PacketStreamPtr())}) {
    session::Info info;
    auto out = testutil::RunCo(sniffer.Sniff(Context(), info, rw));
    EXPECT_EQ(out.err, ErrUnsupportedType());
    EXPECT_EQ(out.err.Message(), "unsupported type");
    EXPECT_EQ(out.rw.index(), rw.index());
    EXPECT_TRUE(info.sniffed);
  }
}

TEST_F(SniffTest, DomainThatDoesNotNormaliseIsLoggedAndLeftOut) {
  Fakes fakes = MakeFakes({Tcp("tls", {Found("tls", "bad domain!")})});
  Sniffer sniffer(fakes.sniffers, kInterval);
  session::Info info;
  SetTarget(info, net::Network::TCP);
  info.sniffed_domain = "earlier.example";
  log::Capture capture(log::Level::kDebug);
  auto out = testutil::RunCo(sniffer.Sniff(
      Context(), info, i::StreamPtr(std::make_shared<ScriptedStream>(std::vector<Step>{"x"}))));
  EXPECT_FALSE(out.err);
  EXPECT_EQ(info.protocol, "tls");
  EXPECT_EQ(info.sniffed_domain, "earlier.example");
  auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("\"strmatcher.ToDomain failed\""));
  EXPECT_THAT(lines[0], HasSubstr("\"domain\":\"bad domain!\""));
  EXPECT_THAT(lines[0], HasSubstr("\"error\""));
  EXPECT_THAT(lines[1], HasSubstr("\"SniffFlow\""));
}

// ---- over pipe links, with the manual clock ----

// Sessions over links that count the read deadlines a sniff sets. A link's deadline wait may
// resume its reader only after the manual clock's Advance has returned, so a test waits for the
// sniff to set its next deadline before it moves time again.
class WatchedStream final : public buf::DdlReaderWriter {
 public:
  explicit WatchedStream(std::shared_ptr<pipe::Link> link) : link_(std::move(link)) {}
  asio::awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override {
    return link_->ReadMultiBuffer();
  }
  asio::awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override {
    return link_->WriteMultiBuffer(std::move(mb));
  }
  asio::awaitable<Error> CloseWrite() override { return link_->CloseWrite(); }
  Error SetReadDeadline(clock::TimePoint t) override {
    if (t != clock::TimePoint{}) armed.fetch_add(1);
    return link_->SetReadDeadline(t);
  }
  std::atomic<int> armed{0};

 private:
  std::shared_ptr<pipe::Link> link_;
};

class WatchedPackets final : public udp::DdlPacketReaderWriter {
 public:
  explicit WatchedPackets(std::shared_ptr<udp::PacketLink> link) : link_(std::move(link)) {}
  asio::awaitable<Result<udp::Packet>> ReadPacket() override { return link_->ReadPacket(); }
  asio::awaitable<Error> WritePacket(udp::Packet p) override {
    return link_->WritePacket(std::move(p));
  }
  Error SetReadDeadline(clock::TimePoint t) override {
    if (t != clock::TimePoint{}) armed.fetch_add(1);
    return link_->SetReadDeadline(t);
  }
  Error SetWriteDeadline(clock::TimePoint t) override { return link_->SetWriteDeadline(t); }
  std::atomic<int> armed{0};

 private:
  std::shared_ptr<udp::PacketLink> link_;
};

class WatchedConn final : public buf::Conn {
 public:
  explicit WatchedConn(std::shared_ptr<pipe::LinkConn> conn) : conn_(std::move(conn)) {}
  asio::awaitable<Result<size_t>> Read(std::span<std::byte> dst) override {
    return conn_->Read(dst);
  }
  asio::awaitable<Result<size_t>> Write(std::span<const std::byte> src) override {
    return conn_->Write(src);
  }
  asio::awaitable<Error> CloseWrite() override { return conn_->CloseWrite(); }
  Error SetReadDeadline(clock::TimePoint t) override {
    if (t != clock::TimePoint{}) armed.fetch_add(1);
    return conn_->SetReadDeadline(t);
  }
  Error SetWriteDeadline(clock::TimePoint t) override { return conn_->SetWriteDeadline(t); }
  Error Close() override { return conn_->Close(); }
  std::atomic<int> armed{0};

 private:
  std::shared_ptr<pipe::LinkConn> conn_;
};

class LinkSniffTest : public testutil::IoThreadTest {
 protected:
  void SetUp() override {
    IoThreadTest::SetUp();
    blocks_ = bytespool::GetStats().live;
  }
  void TearDown() override {
    IoThreadTest::TearDown();
    EXPECT_EQ(bytespool::GetStats().live, blocks_) << "byte-pool blocks leaked";
  }
  void Write(pipe::Link& client, const std::string& text) {
    EXPECT_FALSE(io.Run(client.WriteMultiBuffer(FromText(text))));
  }
  template <class T>
  T Await(std::future<T>& f) {
    EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
    return f.get();
  }
  // Moves time by `d` once the sniff has set its `read`-th deadline (when `armed` counts them).
  void AdvanceAt(const std::atomic<int>* armed, int read, clock::Duration d = kInterval) {
    if (armed) {
      ASSERT_TRUE(io.RunUntilIdle());
      ASSERT_GE(armed->load(), read);
    }
    testutil::Advance(io, d);
  }

  clock::ManualTime time_;
  int64_t blocks_ = 0;
};

// The session side of a link: with read deadlines, or a stream without them.
i::StreamPtr SessionSide(const std::shared_ptr<pipe::Link>& link, bool deadline) {
  if (deadline) return std::make_shared<WatchedStream>(link);
  return std::make_shared<buf::RW>(link, link);
}

const std::atomic<int>* ArmedOf(const i::StreamPtr& rw) {
  auto* w = dynamic_cast<WatchedStream*>(rw.get());
  return w ? &w->armed : nullptr;
}

std::string RandomBytes(size_t n) {
  std::mt19937_64 gen(20261217);
  std::string s(n, '\0');
  for (char& c : s) c = char(gen());
  return s;
}

asio::awaitable<Error> WriteAll(std::shared_ptr<pipe::Link> to, std::string data) {
  for (size_t off = 0; off < data.size(); off += 16 * 1024) {
    std::string_view part = std::string_view(data).substr(off, 16 * 1024);
    if (Error err = co_await to->WriteMultiBuffer(FromText(part))) co_return err;
  }
  co_return Error();
}

asio::awaitable<std::string> ReadAtLeast(i::StreamPtr rw, size_t n) {
  std::string all;
  while (all.size() < n) {
    auto r = co_await rw->ReadMultiBuffer();
    if (!r) break;
    all += Text(*r);
  }
  co_return all;
}

struct SilentCase {
  std::string name;
  bool deadline;
  std::string late;  // sent during the second pass; empty: the client stays silent
};

// A client that sends nothing decisive is held back two intervals at most; nothing it sent is
// lost, and a large transfer afterwards comes through byte for byte.
TEST_F(LinkSniffTest, SilentClientTimesOutAndLosesNothing) {
  const std::vector<SilentCase> cases = {
      {"read deadline, silent", true, ""},
      {"read deadline, bytes without a decision", true, "HELLO"},
      {"background read, silent", false, ""},
      {"background read, bytes without a decision", false, "HELLO"},
  };
  for (const SilentCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = pipe::NewLinks(64 * 1024, false);
    Fakes fakes = MakeFakes({Hello()});
    Sniffer sniffer(fakes.sniffers, kInterval);
    session::Info info;
    SetTarget(info, net::Network::TCP);
    log::Capture capture(log::Level::kDebug);

    i::StreamPtr session = SessionSide(a, c.deadline);
    const std::atomic<int>* armed = ArmedOf(session);
    auto f = Start(io.NewStrand(), sniffer.Sniff(Context(), info, session));
    AdvanceAt(armed, 1);
    io.Drain();
    ASSERT_FALSE(Ready(f));
    if (c.late.empty()) {
      AdvanceAt(armed, 2, kInterval - 1ns);
      io.Drain();
      ASSERT_FALSE(Ready(f));
      AdvanceAt(armed, 2, 1ns);
    } else {
      // Sent once the second read waits, so that it is the second pass that gets it.
      if (armed) {
        ASSERT_TRUE(io.RunUntilIdle());
        ASSERT_GE(armed->load(), 2);
      }
      Write(*b, c.late);
    }
    Sniffer::Sniffed out = Await(f);
    EXPECT_EQ(out.err, ErrTimeoutOnSniffing());
    EXPECT_EQ(info.protocol, "");
    EXPECT_EQ(fakes.probes[0]->Calls(), c.late.empty() ? 0u : 1u);
    auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr("\"SniffFlow\""));
    EXPECT_THAT(lines[0],
                HasSubstr(c.late.empty() ? "\"elapsed\":\"20ms\"" : "\"elapsed\":\"10ms\""));

    i::StreamPtr rw = std::get<i::StreamPtr>(out.rw);
    ASSERT_TRUE(rw);
    auto* cached = dynamic_cast<CachedReadRw*>(rw.get());
    if (c.deadline) {
      if (c.late.empty()) {
        EXPECT_EQ(rw, session);
      } else {
        EXPECT_NE(dynamic_cast<buf::SecondDdlReaderWriter*>(rw.get()), nullptr);
      }
      EXPECT_EQ(cached, nullptr);
    } else {
      ASSERT_NE(cached, nullptr);
      EXPECT_EQ(cached->OkayToUnwrapReader(), buf::Unwrap::kNotYet);
      EXPECT_EQ(cached->OkayToUnwrapWriter(), buf::Unwrap::kNow);
    }

    const std::string big = RandomBytes(1 << 20);
    auto writer = Start(io.NewStrand(), WriteAll(b, big));
    std::string got = io.Run(ReadAtLeast(rw, c.late.size() + big.size()));
    EXPECT_FALSE(Await(writer));
    ASSERT_EQ(got.size(), c.late.size() + big.size());
    EXPECT_TRUE(got == c.late + big) << "replayed bytes differ";
    if (cached) {
      EXPECT_EQ(cached->OkayToUnwrapReader(), buf::Unwrap::kNow);
      EXPECT_EQ(cached->InnerReader(), static_cast<buf::Reader*>(cached->Inner().get()));
    }
    // Writes go straight through.
    EXPECT_FALSE(io.Run(rw->WriteMultiBuffer(FromText("reply"))));
    EXPECT_EQ(Text(*io.Run(b->ReadMultiBuffer())), "reply");
  }
}

TEST_F(LinkSniffTest, HelloSplitOverTwoSegments) {
  for (bool deadline : {true, false}) {
    SCOPED_TRACE(deadline ? "read deadline" : "background read");
    auto [a, b] = pipe::NewLinks(64 * 1024, false);
    Fakes fakes = MakeFakes({Hello(), Tcp("http1", {Reject("not http")})});
    Sniffer sniffer(fakes.sniffers, kInterval);
    session::Info info;
    SetTarget(info, net::Network::TCP);

    Write(*b, "HELLO:Sub.Exa");
    auto f = Start(io.NewStrand(), sniffer.Sniff(Context(), info, SessionSide(a, deadline)));
    ASSERT_TRUE(io.RunUntilIdle());
    ASSERT_EQ(fakes.probes[0]->Calls(), 1u);
    Write(*b, "mple.COM;");
    Sniffer::Sniffed out = Await(f);
    EXPECT_FALSE(out.err);
    EXPECT_EQ(info.protocol, "tls");
    EXPECT_EQ(info.sniffed_domain, "sub.example.com");
    EXPECT_EQ(fakes.probes[0]->Last(), "HELLO:Sub.Example.COM;");
    EXPECT_EQ(fakes.probes[1]->Calls(), 1u);

    i::StreamPtr rw = std::get<i::StreamPtr>(out.rw);
    Write(*b, "+live");
    const std::string want = "HELLO:Sub.Example.COM;+live";
    EXPECT_EQ(io.Run(ReadAtLeast(rw, want.size())), want);
  }
}

// A router condition sniffs first, the rewrite hook second: the second call reuses the wrapper and
// sees every byte the first one read.
TEST_F(LinkSniffTest, SecondSniffReusesTheBackgroundWrapper) {
  auto [a, b] = pipe::NewLinks(64 * 1024, false);
  Fakes fakes = MakeFakes({Hello()});
  Sniffer sniffer(fakes.sniffers, kInterval);
  session::Info info;
  SetTarget(info, net::Network::TCP);

  Write(*b, "HELLO:a.");
  auto first = Start(io.NewStrand(), sniffer.Sniff(Context(), info, SessionSide(a, false)));
  testutil::Advance(io, kInterval);
  Sniffer::Sniffed one = Await(first);
  EXPECT_EQ(one.err, ErrTimeoutOnSniffing());
  i::StreamPtr wrapper = std::get<i::StreamPtr>(one.rw);
  ASSERT_NE(dynamic_cast<CachedReadRw*>(wrapper.get()), nullptr);

  auto second = Start(io.NewStrand(), sniffer.Sniff(Context(), info, wrapper));
  Write(*b, "example;");
  Sniffer::Sniffed two = Await(second);
  EXPECT_FALSE(two.err);
  EXPECT_EQ(std::get<i::StreamPtr>(two.rw), wrapper);
  EXPECT_EQ(info.sniffed_domain, "a.example");
  EXPECT_EQ(fakes.probes[0]->Last(), "HELLO:a.example;");
  EXPECT_EQ(io.Run(ReadAtLeast(wrapper, 16)), "HELLO:a.example;");
}

TEST_F(LinkSniffTest, SniffConnReplaysTheBytesRead) {
  Fakes fakes = MakeFakes({Hello(), Udp("quic", {Found("quic", "never.asked")})});
  Sniffer sniffer(fakes.sniffers, kInterval);
  {
    auto [a, b] = pipe::NewLinks(64 * 1024, false);
    auto conn = std::make_shared<pipe::LinkConn>(a, net::Destination{}, net::Destination{}, false);
    Write(*b, "HELLO:Conn.Example;");
    auto out = io.Run(sniffer.SniffConn(Context(), conn));
    EXPECT_FALSE(out.err);
    ASSERT_TRUE(out.result);
    EXPECT_EQ(out.result->Protocol(), "tls");
    EXPECT_EQ(out.result->Domain(), "Conn.Example");
    EXPECT_EQ(fakes.probes[1]->Calls(), 0u);
    auto* mb_conn = dynamic_cast<buf::MbConn*>(out.conn.get());
    ASSERT_NE(mb_conn, nullptr);
    EXPECT_EQ(mb_conn->Inner(), conn);
    Write(*b, "+live");
    std::string got;
    while (got.size() < 24) {
      std::array<std::byte, 64> room;
      auto n = io.Run(out.conn->Read(room));
      ASSERT_TRUE(n);
      got.append(reinterpret_cast<const char*>(room.data()), *n);
    }
    EXPECT_EQ(got, "HELLO:Conn.Example;+live");
  }
  {
    auto [a, b] = pipe::NewLinks(64 * 1024, false);
    auto conn = std::make_shared<WatchedConn>(
        std::make_shared<pipe::LinkConn>(a, net::Destination{}, net::Destination{}, false));
    auto f = Start(io.NewStrand(), sniffer.SniffConn(Context(), conn));
    AdvanceAt(&conn->armed, 1);
    AdvanceAt(&conn->armed, 2);
    auto out = Await(f);
    EXPECT_EQ(out.err, ErrTimeoutOnSniffing());
    EXPECT_FALSE(out.result);
    EXPECT_EQ(out.conn, conn);
  }
}

// ---- packet sessions ----

udp::Packet PacketOf(const std::string& payload) {
  return udp::Packet{testutil::BufferOf(payload),
                     net::UDPDestination(net::ParseAddress("198.51.100.7"), 50000),
                     net::UDPDestination(net::ParseAddress("192.0.2.1"), 443)};
}

i::PacketStreamPtr PacketSide(const std::shared_ptr<udp::PacketLink>& link, bool deadline) {
  if (deadline) return std::make_shared<WatchedPackets>(link);
  return std::make_shared<udp::PacketRW>(link, link);
}

struct PacketCase {
  std::string name;
  std::vector<std::string> sent;  // queued before the sniff
  Spec quic;
  Spec utp;
  int intervals;  // moved before the sniff ends
  std::string err;
  std::string protocol;
  std::string domain;
  std::vector<size_t> calls;  // tls, quic, utp
};

TEST_F(LinkSniffTest, PacketsAreKeptAndReplayedInOrder) {
  const std::vector<PacketCase> cases = {
      {"quic hello over two datagrams",
       {"initial-1", "initial-2"},
       Udp("quic", {NeedMore(), Found("quic", "Q.Example")}),
       Udp("bittorrent", {NoClue()}),
       0,
       "",
       "quic",
       "q.example",
       {0, 2, 0}},
      {"utp rejects the first datagram and drops out",
       {"d1", "d2"},
       Udp("quic", {NoClue(), Found("quic", "q.example")}),
       Udp("bittorrent", {Reject("not utp")}),
       0,
       "",
       "quic",
       "q.example",
       {0, 2, 1}},
      {"silent packet session",
       {},
       Udp("quic", {NoClue()}),
       Udp("bittorrent", {NoClue()}),
       2,
       "timeout on sniffing",
       "",
       "",
       {0, 0, 0}},
  };
  for (bool deadline : {true, false}) {
    for (const PacketCase& c : cases) {
      SCOPED_TRACE(c.name + (deadline ? ", read deadline" : ", background read"));
      auto [a, b] = udp::NewLink(16);
      Fakes fakes = MakeFakes({Hello(), c.quic, c.utp});
      Sniffer sniffer(fakes.sniffers, kInterval);
      session::Info info;
      SetTarget(info, net::Network::UDP);
      for (const std::string& p : c.sent) EXPECT_FALSE(io.Run(b->WritePacket(PacketOf(p))));

      i::PacketStreamPtr session = PacketSide(a, deadline);
      auto* watched = dynamic_cast<WatchedPackets*>(session.get());
      auto f = Start(io.NewStrand(), sniffer.Sniff(Context(), info, session));
      for (int i = 0; i < c.intervals; ++i) AdvanceAt(watched ? &watched->armed : nullptr, i + 1);
      Sniffer::Sniffed out = Await(f);
      EXPECT_EQ(out.err.Message(), c.err);
      EXPECT_EQ(info.protocol, c.protocol);
      EXPECT_EQ(info.sniffed_domain, c.domain);
      EXPECT_EQ(fakes.Calls(), c.calls);
      if (c.sent.size() == 2) {
        EXPECT_EQ(fakes.probes[1]->Last(), c.sent[0] + c.sent[1]);
      }

      i::PacketStreamPtr rw = std::get<i::PacketStreamPtr>(out.rw);
      ASSERT_TRUE(rw);
      EXPECT_FALSE(io.Run(b->WritePacket(PacketOf("live"))));
      std::vector<std::string> want = c.sent;
      want.push_back("live");
      for (const std::string& w : want) {
        auto p = io.Run(rw->ReadPacket());
        ASSERT_TRUE(p);
        EXPECT_EQ(Text(p->payload), w);
        EXPECT_EQ(p->source.port, net::Port(50000));
      }
      // Writes go straight to the session.
      EXPECT_FALSE(io.Run(rw->WritePacket(PacketOf("reply"))));
      auto back = io.Run(b->ReadPacket());
      ASSERT_TRUE(back);
      EXPECT_EQ(Text(back->payload), "reply");
    }
  }
}

TEST_F(LinkSniffTest, LargeDatagramsAreCutAtTheScratchEnd) {
  auto [a, b] = udp::NewLink(16);
  Fakes fakes = MakeFakes({Udp("quic", {NoClue()})});
  Sniffer sniffer(fakes.sniffers, kInterval);
  session::Info info;
  SetTarget(info, net::Network::UDP);
  const std::string big(5000, 'q');
  EXPECT_FALSE(io.Run(b->WritePacket(PacketOf(big))));
  EXPECT_FALSE(io.Run(b->WritePacket(PacketOf(big))));
  auto out = io.Run(sniffer.Sniff(Context(), info, PacketSide(a, false)));
  EXPECT_EQ(out.err, ErrUnknownContent());
  EXPECT_EQ(fakes.probes[0]->Last().size(), kScratchSize);
  auto rw = std::get<i::PacketStreamPtr>(out.rw);
  for (int i = 0; i < 2; ++i) {
    auto p = io.Run(rw->ReadPacket());
    ASSERT_TRUE(p);
    EXPECT_EQ(p->payload.Len(), 5000);
  }
}

}  // namespace
}  // namespace quarl::sniff

namespace quarl::sniff {
namespace {

std::string AsText(std::span<const std::byte> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// The client's own table, in its order, over real first bytes of each protocol.
TEST(DefaultSniffers, RecogniseRealFirstBytes) {
  std::string bt(1, '\x13');
  bt.append("BitTorrent protocol").append(48, '\0');
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    std::string protocol, domain;
  } cases[] = {
      {"tls", {AsText(tls::testing::Record(tls::testing::Hello{}))}, "tls", "a.test"},
      {"tls in two segments",
       {AsText(tls::testing::Record(tls::testing::Hello{})).substr(0, 40),
        AsText(tls::testing::Record(tls::testing::Hello{})).substr(40)},
       "tls",
       "a.test"},
      {"http", {"GET / HTTP/1.1\r\nHost: Example.Test:8080\r\n\r\n"}, "http", "example.test"},
      {"bittorrent", {bt}, "bittorrent", ""},
  };
  Sniffer sniffer(DefaultSniffers(), kInterval);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Step> steps(c.reads.begin(), c.reads.end());
    auto stream = std::make_shared<ScriptedStream>(steps);
    session::Info info;
    SetTarget(info, net::Network::TCP);
    Sniffer::Sniffed out = testutil::RunCo(sniffer.Sniff(Context(), info, i::StreamPtr(stream)));
    EXPECT_FALSE(out.err) << out.err.Message();
    EXPECT_EQ(info.protocol, c.protocol);
    EXPECT_EQ(info.sniffed_domain, c.domain);
  }
  // The QUIC entry on the published client Initial.
  auto quic = DefaultSniffers()[2];
  EXPECT_EQ(quic.network, net::Network::UDP);
  auto r = quic.sniffer(Context(), quicsniff::testing::AsBytes(quicsniff::testing::kRfcInitial));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)->Protocol(), "quic");
  EXPECT_EQ((*r)->Domain(), "example.com");
}

}  // namespace
}  // namespace quarl::sniff
