#include "proxy/relay.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <deque>
#include <fstream>
#include <future>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "common/buf/reader.h"
#include "common/buf/socket_conn.h"
#include "common/clock/clock.h"
#include "common/session/session.h"
#include "common/task/task.h"
#include "common/testutil/buffers.h"
#include "common/testutil/testutil.h"

namespace quarl::proxy {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Switches KIVO_ENABLE_SPLICE for one test and puts the old value back, each time telling the relay
// to read it again.
class SpliceEnv {
 public:
  explicit SpliceEnv(std::optional<std::string> value) {
    if (const char* v = getenv(kName)) old_ = v;
    if (value) {
      setenv(kName, value->c_str(), 1);
    } else {
      unsetenv(kName);
    }
    proxy::ReloadSpliceSwitch();
  }
  ~SpliceEnv() {
    if (old_) {
      setenv(kName, old_->c_str(), 1);
    } else {
      unsetenv(kName);
    }
    proxy::ReloadSpliceSwitch();
  }

 private:
  static constexpr const char* kName = "KIVO_ENABLE_SPLICE";
  std::optional<std::string> old_;
};

TEST(UseSpliceCopyTest, ReadsTheSwitch) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  const Case cases[] = {
      {std::nullopt, false}, {" Yes ", true}, {"ON", true},          {"1", true},  {"true", true},
      {"\tTrUe\n", true},    {"2", false},    {"enable", false},     {"y", false}, {"", false},
      {"0", false},          {"off", false},  {"yes please", false},
  };
  for (const auto& c : cases) {
    SpliceEnv env(c.value);
    EXPECT_EQ(UseSpliceCopy(), c.on) << (c.value ? "\"" + *c.value + "\"" : "unset");
  }
}

// The relay reads the switch once: a later change to the environment counts only after a reload.
TEST(UseSpliceCopyTest, HoldsTheSwitchUntilReloaded) {
  SpliceEnv env(std::string("on"));
  ASSERT_TRUE(UseSpliceCopy());
  unsetenv("KIVO_ENABLE_SPLICE");
  EXPECT_TRUE(UseSpliceCopy());
  EXPECT_FALSE(ReloadSpliceSwitch());
  EXPECT_FALSE(UseSpliceCopy());
  setenv("KIVO_ENABLE_SPLICE", "yes", 1);
  EXPECT_FALSE(UseSpliceCopy());
  EXPECT_TRUE(ReloadSpliceSwitch());
  EXPECT_TRUE(UseSpliceCopy());
}

std::string Sha256(const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}

std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = char(rng());
  return s;
}

// One TCP connection over loopback: the end the relay uses (on the relay's io_context) and the
// test's own end, driven with blocking calls from the test's threads.
struct TcpPair {
  std::shared_ptr<buf::TcpConn> relay_end;
  std::unique_ptr<tcp::socket> peer;
};

class RelayFixture : public ::testing::Test {
 protected:
  TcpPair MakePair() {
    tcp::acceptor acc(peer_io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    auto peer = std::make_unique<tcp::socket>(peer_io_);
    peer->connect(acc.local_endpoint());
    tcp::socket s(io_.Context());
    acc.accept(s);
    return {std::make_shared<buf::TcpConn>(std::move(s)), std::move(peer)};
  }

  static std::string ReadAll(tcp::socket& s) {
    std::string out;
    char chunk[65536];
    for (;;) {
      boost::system::error_code ec;
      size_t n = s.read_some(asio::buffer(chunk), ec);
      out.append(chunk, n);
      if (ec) return out;
    }
  }

  static void WriteAll(tcp::socket& s, const std::string& data) {
    boost::system::error_code ec;
    asio::write(s, asio::buffer(data), ec);
    ASSERT_FALSE(ec) << ec.message();
  }

  void TearDown() override { io_.Join(); }

  asio::io_context peer_io_;
  testutil::IoThread io_{2};
};

// The modes every stream case runs in: the plain buffer copy and the kernel copy.
class RelayModeTest : public RelayFixture, public ::testing::WithParamInterface<bool> {
 protected:
  RelayModeTest() : env_(GetParam() ? std::optional<std::string>("1") : std::nullopt) {}
  SpliceEnv env_;
};

INSTANTIATE_TEST_SUITE_P(Modes, RelayModeTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Splice" : "Copy"; });

std::shared_ptr<session::Info> NewInfo(std::shared_ptr<std::atomic<uint64_t>> up,
                                       std::shared_ptr<std::atomic<uint64_t>> down) {
  auto info = std::make_shared<session::Info>();
  info->up_counter.members.push_back(std::make_shared<session::AtomicCounter>(up));
  info->down_counter.members.push_back(std::make_shared<session::AtomicCounter>(down));
  return info;
}

TEST_P(RelayModeTest, LargeTransfersBothWaysArriveIntact) {
  auto left = MakePair();
  auto right = MakePair();
  auto up = std::make_shared<std::atomic<uint64_t>>(0);
  auto down = std::make_shared<std::atomic<uint64_t>>(0);
  Context ctx = session::ContextWithInfo(Context(), NewInfo(up, down));
  auto relay = testutil::Start(io_.NewStrand(), Relay(ctx, *left.relay_end, *left.relay_end,
                                                      *right.relay_end, *right.relay_end));

  const std::string to_right = RandomBytes(24 << 20, 1);
  const std::string to_left = RandomBytes(9 << 20, 2);
  auto send = [](tcp::socket& s, const std::string& data) {
    WriteAll(s, data);
    s.shutdown(tcp::socket::shutdown_send);
  };
  std::thread t1(send, std::ref(*left.peer), std::cref(to_right));
  std::thread t2(send, std::ref(*right.peer), std::cref(to_left));
  auto got_right = std::async(std::launch::async, [&] { return ReadAll(*right.peer); });
  auto got_left = std::async(std::launch::async, [&] { return ReadAll(*left.peer); });
  t1.join();
  t2.join();
  std::string r = got_right.get();
  std::string l = got_left.get();
  ASSERT_EQ(r.size(), to_right.size());
  ASSERT_EQ(l.size(), to_left.size());
  EXPECT_EQ(Sha256(r), Sha256(to_right));
  EXPECT_EQ(Sha256(l), Sha256(to_left));
  EXPECT_FALSE(relay.get());
  if (GetParam()) {
    // The kernel copy counts what it moved; the first chunk went through the buffers.
    EXPECT_GT(up->load(), 0u);
    EXPECT_LE(up->load(), to_right.size());
    EXPECT_GT(down->load(), 0u);
    EXPECT_LE(down->load(), to_left.size());
  } else {
    EXPECT_EQ(up->load(), 0u);
    EXPECT_EQ(down->load(), 0u);
  }
}

// A layer that counts what passes through it and lets a relay look beneath it, as the
// dispatcher's idle and statistics wrappers do.
class CountingLayer : public buf::Reader,
                      public buf::Writer,
                      public buf::UnwrapReader,
                      public buf::UnwrapWriter,
                      public buf::Watcher {
 public:
  explicit CountingLayer(buf::TcpConn& inner) : inner_(inner) {}
  asio::awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override {
    auto r = co_await inner_.ReadMultiBuffer();
    WatchRead(r);
    co_return r;
  }
  asio::awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override {
    WatchWrite(mb);
    co_return co_await inner_.WriteMultiBuffer(std::move(mb));
  }
  asio::awaitable<Error> CloseWrite() override {
    WatchCloseWrite();
    co_return co_await inner_.CloseWrite();
  }
  buf::UnwrapReader* AsUnwrapReader() override { return this; }
  buf::Unwrap OkayToUnwrapReader() override { return buf::Unwrap::kNow; }
  buf::Reader* InnerReader() override { return &inner_; }
  buf::UnwrapWriter* AsUnwrapWriter() override { return this; }
  buf::Unwrap OkayToUnwrapWriter() override { return buf::Unwrap::kNow; }
  buf::Writer* InnerWriter() override { return &inner_; }
  buf::Watcher* AsWatcher() override { return this; }
  void WatchRead(const Result<buf::MultiBuffer>& r) override {
    if (r) read += r->Len();
  }
  void WatchWrite(const buf::MultiBuffer& mb) override { written += mb.Len(); }
  void WatchCloseWrite() override { ++close_writes; }
  void WatchPulled(int64_t n, bool read_side) override { (read_side ? read : written) += n; }

  std::atomic<int64_t> read{0};
  std::atomic<int64_t> written{0};
  std::atomic<int> close_writes{0};

 private:
  buf::TcpConn& inner_;
};

// A relay that moves data beneath a watching layer, by buffers or by the kernel copy, still tells
// it every byte in each direction and the half close.
TEST_P(RelayModeTest, WatchingLayersSeeEveryByteBeneathThem) {
  auto left = MakePair();
  auto right = MakePair();
  CountingLayer layer(*left.relay_end);
  auto relay = testutil::Start(io_.NewStrand(),
                               Relay(Context(), layer, layer, *right.relay_end, *right.relay_end));
  const std::string to_right = RandomBytes(5 << 20, 3);
  const std::string to_left = RandomBytes(3 << 20, 4);
  auto send = [](tcp::socket& s, const std::string& data) {
    WriteAll(s, data);
    s.shutdown(tcp::socket::shutdown_send);
  };
  std::thread t1(send, std::ref(*left.peer), std::cref(to_right));
  std::thread t2(send, std::ref(*right.peer), std::cref(to_left));
  auto got_right = std::async(std::launch::async, [&] { return ReadAll(*right.peer); });
  auto got_left = std::async(std::launch::async, [&] { return ReadAll(*left.peer); });
  t1.join();
  t2.join();
  EXPECT_EQ(Sha256(got_right.get()), Sha256(to_right));
  EXPECT_EQ(Sha256(got_left.get()), Sha256(to_left));
  EXPECT_FALSE(relay.get());
  EXPECT_EQ(layer.read.load(), int64_t(to_right.size()));
  EXPECT_EQ(layer.written.load(), int64_t(to_left.size()));
  EXPECT_EQ(layer.close_writes.load(), 1);
}

TEST_P(RelayModeTest, HalfCloseTravelsAndRelayWaitsForTheOtherSide) {
  auto left = MakePair();
  auto right = MakePair();
  auto relay = testutil::Start(io_.NewStrand(), Relay(Context(), *left.relay_end, *left.relay_end,
                                                      *right.relay_end, *right.relay_end));
  // The left side finishes without sending anything: the right side reads the end at once.
  left.peer->shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(ReadAll(*right.peer), "");
  // The other way stays open and carries data.
  const std::string reply = RandomBytes(3 << 20, 3);
  auto got = std::async(std::launch::async, [&] { return ReadAll(*left.peer); });
  WriteAll(*right.peer, reply);
  EXPECT_FALSE(testutil::Ready(relay));
  right.peer->shutdown(tcp::socket::shutdown_send);
  std::string l = got.get();
  EXPECT_EQ(l.size(), reply.size());
  EXPECT_EQ(Sha256(l), Sha256(reply));
  EXPECT_FALSE(relay.get());
}

TEST_P(RelayModeTest, BufferedHeadIsSentBeforeTheSocketIsBypassed) {
  auto left = MakePair();
  auto right = MakePair();
  // A layer that still holds bytes read ahead answers "not yet" until they are gone.
  auto held = testutil::FromText("HEAD-");
  auto layered = std::make_shared<buf::BufferedReader>(left.relay_end, std::move(held));
  auto up = std::make_shared<std::atomic<uint64_t>>(0);
  Context ctx = session::ContextWithInfo(Context(), NewInfo(up, up));
  auto relay = testutil::Start(
      io_.NewStrand(), Relay(ctx, *layered, *left.relay_end, *right.relay_end, *right.relay_end));
  const std::string body = RandomBytes(5 << 20, 4);
  auto got = std::async(std::launch::async, [&] { return ReadAll(*right.peer); });
  WriteAll(*left.peer, body);
  left.peer->shutdown(tcp::socket::shutdown_send);
  std::string r = got.get();
  ASSERT_EQ(r.size(), body.size() + 5);
  EXPECT_EQ(r.substr(0, 5), "HEAD-");
  EXPECT_EQ(Sha256(r.substr(5)), Sha256(body));
  right.peer->shutdown(tcp::socket::shutdown_send);
  EXPECT_FALSE(relay.get());
  if (GetParam()) {
    EXPECT_GT(up->load(), 0u);
  }
}

TEST_P(RelayModeTest, ContextEndStopsBothDirections) {
  auto left = MakePair();
  auto right = MakePair();
  auto [ctx, cancel] = context::WithCancel(Context());
  auto relay = testutil::Start(io_.NewStrand(), Relay(ctx, *left.relay_end, *left.relay_end,
                                                      *right.relay_end, *right.relay_end));
  io_.Drain();
  cancel(errors::New("stop"));
  Error err = relay.get();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "context canceled:stop");
}

// ---- the kernel copy's pacing of its source ----

int SockOpt(int fd, int opt) {
  int v = 0;
  socklen_t len = sizeof v;
  if (::getsockopt(fd, SOL_SOCKET, opt, &v, &len) != 0) return -1;
  return v;
}

// The largest receive buffer a process may ask for (net.core.rmem_max); 0 when unknown.
int RmemMax() {
  std::ifstream f("/proc/sys/net/core/rmem_max");
  int v = 0;
  f >> v;
  return v;
}

std::string ReadExactly(tcp::socket& s, size_t n) {
  std::string out(n, '\0');
  boost::system::error_code ec;
  size_t got = asio::read(s, asio::buffer(out), ec);
  out.resize(got);
  return out;
}

// Whether `s` has bytes to read within `limit` (an absence check: a present byte answers at once).
bool ReadableWithin(tcp::socket& s, std::chrono::milliseconds limit) {
  pollfd p{s.native_handle(), POLLIN, 0};
  return ::poll(&p, 1, int(limit.count())) > 0;
}

class SplicePacingTest : public RelayFixture {
 protected:
  SpliceEnv env_{std::optional<std::string>("1")};
};

// The receive buffer a pacing case asks for, in batches (the kernel doubles what it is asked for).
struct PacingCase {
  const char* name;
  int buffer;
  friend void PrintTo(const PacingCase& c, std::ostream* os) { *os << c.name; }
};

class SplicePacingBatchTest : public SplicePacingTest,
                              public ::testing::WithParamInterface<PacingCase> {};

// A fast flow's next wait asks for a batch, or for a quarter of the receive buffer when that is
// less; a tail that stays below it is held for no longer than the batch wait, after which the flow
// counts as slow again and small writes pass at once.
TEST_P(SplicePacingBatchTest, TailBelowTheBatchArrivesWhenTheBatchWaitRunsOut) {
  clock::ManualTime time;
  auto left = MakePair();
  auto right = MakePair();
  const int source = right.relay_end->NativeHandle();
  // The buffer where the system allows one that large; otherwise, for a buffer of four batches,
  // the buffer's own growth during the bursts makes it.
  const int want = GetParam().buffer;
  if (RmemMax() * 2 >= want) {
    ::setsockopt(source, SOL_SOCKET, SO_RCVBUF, &want, sizeof want);
  } else if (want < 4 * kSpliceBatch) {
    GTEST_SKIP() << "net.core.rmem_max (" << RmemMax() << ") is below half of " << want;
  }
  // What the mark asks for once batching: the batch, or a quarter of the buffer when less.
  auto batch = [&] { return std::min(kSpliceBatch, SockOpt(source, SO_RCVBUF) / 4); };
  auto relay = testutil::Start(io_.NewStrand(), Relay(Context(), *left.relay_end, *left.relay_end,
                                                      *right.relay_end, *right.relay_end));
  // Bursts until the splice waits with the batch asked for. A burst's last bytes may wait for a
  // batch until the batch wait passes; a short last piece ends the batching, and the next burst
  // starts it again.
  auto burst = [&](size_t n, uint32_t seed) {
    const std::string data = RandomBytes(n, seed);
    auto got = std::async(std::launch::async, [&] { return ReadExactly(*left.peer, n); });
    WriteAll(*right.peer, data);
    for (int i = 0;
         i < 10000 && got.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready;
         ++i) {
      testutil::Advance(io_, kSpliceBatchWait);
    }
    return Sha256(got.get()) == Sha256(data);
  };
  bool batching = false;
  for (int round = 0; round < 20 && !batching; ++round) {
    ASSERT_TRUE(burst(round == 0 ? 8 << 20 : 1 << 20, 7 + round));
    batching = testutil::Eventually([&] { return SockOpt(source, SO_RCVLOWAT) == batch(); },
                                    std::chrono::milliseconds(500));
  }
  if (!batching && SockOpt(source, SO_RCVBUF) < 4 * kSpliceFastRun) {
    GTEST_SKIP() << "the receive buffer stayed below four fast runs (" << SockOpt(source, SO_RCVBUF)
                 << " bytes), too small to batch in";
  }
  ASSERT_TRUE(batching);
  // Never above a quarter of the receive buffer, where the kernel would shrink the window to it.
  EXPECT_LE(SockOpt(source, SO_RCVLOWAT), SockOpt(source, SO_RCVBUF) / 4);
  EXPECT_GE(SockOpt(source, SO_RCVLOWAT), kSpliceFastRun);
  if (SockOpt(source, SO_RCVBUF) >= 4 * kSpliceBatch) {
    EXPECT_EQ(SockOpt(source, SO_RCVLOWAT), kSpliceBatch);
  }

  WriteAll(*right.peer, "tail");
  EXPECT_FALSE(ReadableWithin(*left.peer, std::chrono::milliseconds(50)));
  testutil::Advance(io_, kSpliceBatchWait);
  ASSERT_TRUE(ReadableWithin(*left.peer, std::chrono::seconds(10)));
  EXPECT_EQ(ReadExactly(*left.peer, 4), "tail");
  EXPECT_TRUE(testutil::Eventually([&] { return SockOpt(source, SO_RCVLOWAT) == 1; }));
  // Slow now: the next small write is not held.
  WriteAll(*right.peer, "more");
  ASSERT_TRUE(ReadableWithin(*left.peer, std::chrono::seconds(10)));
  EXPECT_EQ(ReadExactly(*left.peer, 4), "more");

  right.peer->shutdown(tcp::socket::shutdown_send);
  left.peer->shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(ReadAll(*left.peer), "");
  EXPECT_EQ(ReadAll(*right.peer), "");
  EXPECT_FALSE(relay.get());
  EXPECT_EQ(SockOpt(source, SO_RCVLOWAT), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Buffers, SplicePacingBatchTest,
    ::testing::Values(PacingCase{"RoomForFourBatches", 4 * kSpliceBatch},
                      // Doubled by the kernel: a quarter of it is half a batch.
                      PacingCase{"RoomForTwoBatches", kSpliceBatch}),
    [](const ::testing::TestParamInfo<PacingCase>& i) { return std::string(i.param.name); });

// The highest wake-up mark the kernel gives a socket: half of a receive buffer the user fixed, else
// half of the largest one it grows a buffer to (net.ipv4.tcp_rmem's last field); 0 when unknown.
int HighestMark(int fixed_buffer) {
  if (fixed_buffer > 0) return fixed_buffer / 2;
  std::ifstream f("/proc/sys/net/ipv4/tcp_rmem");
  int low = 0, def = 0, max = 0;
  f >> low >> def >> max;
  return max / 2;
}

// The source's receive buffer in a quiet case: left to the kernel (0), or fixed by the user.
struct QuietCase {
  const char* name;
  int buffer;
  friend void PrintTo(const QuietCase& c, std::ostream* os) { *os << c.name; }
};

class SpliceQuietTest : public SplicePacingTest, public ::testing::WithParamInterface<QuietCase> {};

// While the destination takes nothing, arrivals at the source do not wake the splice: the source's
// mark stands as high as the kernel allows (a fraction of the buffer would not do, as the queue of
// a source faster than its destination grows past it), every byte still arrives in order, and the
// source is read on as soon as the destination drains, with no wait for the mark.
TEST_P(SpliceQuietTest, SourceIsQuietWhileTheDestinationIsFull) {
  auto left = MakePair();
  auto right = MakePair();
  const int source = right.relay_end->NativeHandle();
  int fixed = 0;
  if (GetParam().buffer > 0) {
    ::setsockopt(source, SOL_SOCKET, SO_RCVBUF, &GetParam().buffer, sizeof(int));
    fixed = SockOpt(source, SO_RCVBUF);  // as the kernel doubled it
  }
  const int highest = HighestMark(fixed);
  ASSERT_GT(highest, 1);
  auto relay = testutil::Start(io_.NewStrand(), Relay(Context(), *left.relay_end, *left.relay_end,
                                                      *right.relay_end, *right.relay_end));
  const std::string data = RandomBytes(24 << 20, 8);
  std::thread sender([&] {
    WriteAll(*right.peer, data);
    right.peer->shutdown(tcp::socket::shutdown_send);
  });
  // Nobody reads the left peer yet: the splice fills it and waits for room.
  EXPECT_TRUE(testutil::Eventually([&] { return SockOpt(source, SO_RCVLOWAT) == highest; }));
  if (fixed > 0) {
    EXPECT_EQ(SockOpt(source, SO_RCVBUF), fixed);
  }
  std::string got = ReadAll(*left.peer);
  sender.join();
  ASSERT_EQ(got.size(), data.size());
  EXPECT_EQ(Sha256(got), Sha256(data));
  left.peer->shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(ReadAll(*right.peer), "");
  EXPECT_FALSE(relay.get());
  EXPECT_EQ(SockOpt(source, SO_RCVLOWAT), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Buffers, SpliceQuietTest,
    ::testing::Values(QuietCase{"GrownByTheKernel", 0},
                      // Doubled by the kernel to 2 MiB, and never grown past it.
                      QuietCase{"FixedByTheUser", 1 << 20}),
    [](const ::testing::TestParamInfo<QuietCase>& i) { return std::string(i.param.name); });

// ---- scripted buffer streams, for failures that sockets do not produce on demand ----

// Returns its script in order, then waits until cancelled.
class ScriptReader : public buf::Reader {
 public:
  explicit ScriptReader(std::deque<Result<buf::MultiBuffer>> script) : script_(std::move(script)) {}
  asio::awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override {
    if (!script_.empty()) {
      auto r = std::move(script_.front());
      script_.pop_front();
      co_return r;
    }
    asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return Err(task::ErrCanceled());
  }

 private:
  std::deque<Result<buf::MultiBuffer>> script_;
};

class RecordWriter : public buf::Writer {
 public:
  asio::awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override {
    data += testutil::Text(mb);
    mb.Release();
    co_return Error();
  }
  asio::awaitable<Error> CloseWrite() override {
    ++close_writes;
    co_return close_write_err;
  }
  std::string data;
  int close_writes = 0;
  Error close_write_err;
};

std::deque<Result<buf::MultiBuffer>> Script(std::initializer_list<std::string_view> chunks,
                                            Error end) {
  std::deque<Result<buf::MultiBuffer>> s;
  for (auto c : chunks) s.emplace_back(testutil::FromText(c));
  if (end) s.emplace_back(Err(end));
  return s;
}

TEST_P(RelayModeTest, DirectionFailures) {
  const Error boom = errors::New("boom");
  struct Case {
    const char* name;
    bool fail_left;  // which reader fails with `boom` after its data
    std::string want;
    const errors::Kind* kind;
  };
  const Case cases[] = {
      {"left read error", true, "relay leftToRight: readError: boom", &errors::LeftToRightError},
      {"right read error", false, "relay rightToLeft: readError: boom", &errors::RightToLeftError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptReader lr(Script({"a", "b"}, c.fail_left ? boom : Error()));
    ScriptReader rr(Script({"x"}, c.fail_left ? Error() : boom));
    RecordWriter lw, rw;
    Error err = io_.Run(Relay(Context(), lr, lw, rr, rw));
    ASSERT_TRUE(err);
    EXPECT_TRUE(c.kind->Of(err));
    EXPECT_TRUE(errors::Is(err, boom));
    EXPECT_EQ(err.Message(), c.want);
    // What came before the failure was delivered, and the failing direction's destination was not
    // half-closed.
    EXPECT_EQ(rw.data, "ab");
    EXPECT_EQ(lw.data, "x");
    EXPECT_EQ((c.fail_left ? rw : lw).close_writes, 0);
  }
}

TEST_P(RelayModeTest, CloseWriteFailureEndsTheDirection) {
  struct Case {
    bool left_ends;
    std::string want;
  };
  const Case cases[] = {
      {true, "failed to close write to right: shutdown failed"},
      {false, "failed to close write to left: shutdown failed"},
  };
  for (const auto& c : cases) {
    ScriptReader lr(Script({"a"}, c.left_ends ? errors::Eof() : Error()));
    ScriptReader rr(Script({"b"}, c.left_ends ? Error() : errors::Eof()));
    RecordWriter lw, rw;
    (c.left_ends ? rw : lw).close_write_err = errors::New("shutdown failed");
    Error err = io_.Run(Relay(Context(), lr, lw, rr, rw));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
  }
}

TEST_P(RelayModeTest, EmptySourceEndsWithHalfCloseOnly) {
  ScriptReader lr(Script({}, errors::Eof()));
  ScriptReader rr(Script({}, errors::Eof()));
  RecordWriter lw, rw;
  EXPECT_FALSE(io_.Run(Relay(Context(), lr, lw, rr, rw)));
  EXPECT_EQ(lw.close_writes, 1);
  EXPECT_EQ(rw.close_writes, 1);
  EXPECT_EQ(lw.data, "");
  EXPECT_EQ(rw.data, "");
}

// ---- datagram relay ----

class ScriptPackets : public udp::PacketReaderWriter {
 public:
  explicit ScriptPackets(std::deque<Result<std::string>> reads) : reads_(std::move(reads)) {}
  asio::awaitable<Result<udp::Packet>> ReadPacket() override {
    if (reads_.empty()) {
      asio::steady_timer t(co_await asio::this_coro::executor,
                           asio::steady_timer::time_point::max());
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return Err(task::ErrCanceled());
    }
    auto r = std::move(reads_.front());
    reads_.pop_front();
    if (!r) co_return Err(r.error());
    udp::Packet p;
    p.payload = testutil::BufferOf(*r);
    co_return p;
  }
  asio::awaitable<Error> WritePacket(udp::Packet p) override {
    written.push_back(testutil::Text(p.payload));
    p.payload.Release();
    co_return write_err;
  }
  std::vector<std::string> written;
  Error write_err;

 private:
  std::deque<Result<std::string>> reads_;
};

TEST_F(RelayFixture, DatagramRelayEndsWithTheFirstError) {
  const Error refused = errors::New("refused");
  struct Case {
    const char* name;
    std::deque<Result<std::string>> left, right;
    Error right_write_err;
    std::string want;
  };
  Case cases[] = {
      {"left ends", {"p1", "p2", Err(errors::Eof())}, {}, {}, "failed to read from left: EOF"},
      {"right ends", {}, {"q1", Err(errors::Eof())}, {}, "failed to read from right: EOF"},
      {"right refuses", {"p1"}, {}, refused, "failed to write to right: refused"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptPackets l(std::move(c.left)), r(std::move(c.right));
    r.write_err = c.right_write_err;
    Error err = io_.Run(RelayUDPPacketConn(Context(), l, r));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
  }
  ScriptPackets l({"p1", "p2", Err(errors::Eof())}), r({});
  io_.Run(RelayUDPPacketConn(Context(), l, r));
  EXPECT_EQ(r.written, (std::vector<std::string>{"p1", "p2"}));
}

}  // namespace
}  // namespace quarl::proxy
