#include "hysteria/extras/obfs/salamander.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <array>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/testutil/testutil.h"

namespace quarl::obfs {
namespace {

namespace asio = boost::asio;
using quic::endpoint::PacketConn;
using quic::endpoint::PeerAddress;
using Bytes = std::vector<uint8_t>;

Bytes FromHex(const std::string& hex) {
  Bytes out;
  if (hex == "-") return out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::vector<std::vector<std::string>> ReadVectors(const std::string& name) {
  std::ifstream f("testdata/" + name);
  std::vector<std::vector<std::string>> out;
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::vector<std::string> fields;
    for (std::string w; in >> w;) fields.push_back(w);
    out.push_back(std::move(fields));
  }
  return out;
}

Bytes Text(std::string_view s) { return {s.begin(), s.end()}; }

std::unique_ptr<SalamanderObfuscator> Make(std::string_view psk) {
  Bytes b = Text(psk);
  auto o = SalamanderObfuscator::New(b);
  EXPECT_TRUE(o);
  return o ? std::move(*o) : nullptr;
}

// Digests written by testdata/make_vectors.py with Python's hashlib.blake2b(digest_size=32).
TEST(Blake2b256Test, MatchesPythonOverAThousandInputs) {
  auto vectors = ReadVectors("blake2b256.txt");
  ASSERT_EQ(vectors.size(), 1000u);
  for (const auto& v : vectors) {
    ASSERT_EQ(v.size(), 2u);
    auto got = Blake2b256(FromHex(v[0]));
    ASSERT_TRUE(got);
    EXPECT_EQ(Bytes(got->begin(), got->end()), FromHex(v[1])) << v[0];
  }
}

// Datagrams obfuscated by testdata/make_vectors.py: the key is BLAKE2b-256 of password || salt.
TEST(SalamanderTest, DeobfuscatesDatagramsMadeElsewhere) {
  auto vectors = ReadVectors("salamander.txt");
  ASSERT_FALSE(vectors.empty());
  for (const auto& v : vectors) {
    Bytes psk = FromHex(v[0]), plain = FromHex(v[1]), wire = FromHex(v[2]);
    auto o = SalamanderObfuscator::New(psk);
    ASSERT_TRUE(o);
    Bytes out(wire.size());
    ASSERT_EQ((*o)->Deobfuscate(wire, out), plain.size());
    out.resize(plain.size());
    EXPECT_EQ(out, plain);
  }
}

TEST(SalamanderTest, PasswordLength) {
  struct Case {
    std::string psk;
    bool ok;
  };
  for (const auto& c : {Case{"abc", false}, Case{"a", false}, Case{"abcd", true},
                        Case{std::string(100, 'p'), true}}) {
    Bytes b = Text(c.psk);
    auto o = SalamanderObfuscator::New(b);
    EXPECT_EQ(bool(o), c.ok) << c.psk;
    if (!o) {
      EXPECT_EQ(o.error().Message(), "PSK must be at least 4 bytes");
    }
  }
}

TEST(SalamanderTest, Sizes) {
  auto o = Make("secret");
  struct Case {
    size_t in;
    size_t out_room;
    size_t want_obfs;    // Obfuscate's result
    size_t want_deobfs;  // Deobfuscate's result on `in` bytes
  };
  const Case cases[] = {
      {9, 100, 17, 1},  // 9 bytes on the wire carry a 1-byte payload
      {8, 100, 16, 0},  // 8 bytes carry nothing: dropped
      {0, 100, 8, 0},  {100, 108, 108, 92}, {100, 107, 0, 92},  // out shorter than in + 8
      {100, 91, 0, 0},                                          // out shorter than in - 8
  };
  for (const auto& c : cases) {
    Bytes in(c.in, 0x33), out(c.out_room);
    EXPECT_EQ(o->Obfuscate(in, out), c.want_obfs) << c.in << "/" << c.out_room;
    EXPECT_EQ(o->Deobfuscate(in, out), c.want_deobfs) << c.in << "/" << c.out_room;
  }
}

TEST(SalamanderTest, EqualPayloadsDifferOnTheWire) {
  auto a = Make("pass"), b = Make("pass");
  Bytes plain(200, 'x');
  Bytes w1(208), w2(208), w3(208);
  ASSERT_EQ(a->Obfuscate(plain, w1), 208u);
  ASSERT_EQ(a->Obfuscate(plain, w2), 208u);
  ASSERT_EQ(b->Obfuscate(plain, w3), 208u);
  EXPECT_NE(w1, w2);
  EXPECT_NE(w1, w3);  // two wrappers do not share a salt sequence
  for (const Bytes* w : {&w1, &w2, &w3}) {
    Bytes back(200);
    ASSERT_EQ(b->Deobfuscate(*w, back), 200u);
    EXPECT_EQ(back, plain);
  }
  auto other = Make("another");
  Bytes garbled(200);
  other->Deobfuscate(w1, garbled);
  EXPECT_NE(garbled, plain);
}

// A socket of datagrams queued by the test; reads end with an error once the queue is empty.
class QueueConn : public PacketConn {
 public:
  std::deque<Bytes> incoming;
  std::vector<Bytes> sent;
  Error write_err;
  bool closed = false;

  asio::awaitable<Result<size_t>> ReadFrom(quic::wire::MutableBytes buf,
                                           PeerAddress& from) override {
    if (incoming.empty()) co_return Err(errors::New("queue closed"));
    Bytes d = std::move(incoming.front());
    incoming.pop_front();
    size_t n = std::min(d.size(), buf.size());
    std::copy_n(d.begin(), n, buf.begin());
    from = PeerAddress(asio::ip::make_address("127.0.0.1"), 4000);
    co_return n;
  }
  asio::awaitable<Error> WriteTo(quic::wire::Bytes data, const PeerAddress&) override {
    if (write_err) co_return write_err;
    sent.emplace_back(data.begin(), data.end());
    co_return Error();
  }
  // Up to bufs.size() queued datagrams, each cut to its buffer as the kernel cuts them; the
  // sender of the i-th is port 4000 + i.
  asio::awaitable<Result<size_t>> ReadBatch(std::span<const quic::wire::MutableBytes> bufs,
                                            std::span<size_t> lens,
                                            std::span<PeerAddress> from) override {
    if (incoming.empty()) co_return Err(errors::New("queue closed"));
    ++read_batches;
    size_t n = 0;
    for (; n < bufs.size() && !incoming.empty(); ++n) {
      Bytes d = std::move(incoming.front());
      incoming.pop_front();
      lens[n] = std::min(d.size(), bufs[n].size());
      std::copy_n(d.begin(), lens[n], bufs[n].begin());
      from[n] = PeerAddress(asio::ip::make_address("127.0.0.1"), uint16_t(4000 + n));
    }
    co_return n;
  }
  asio::awaitable<Error> WriteBatch(std::span<const quic::wire::Bytes> datagrams,
                                    const PeerAddress& to) override {
    ++write_batches;
    for (const auto& d : datagrams) {
      Error err = co_await WriteTo(d, to);
      if (err) co_return err;
    }
    co_return Error();
  }
  size_t read_batches = 0;
  size_t write_batches = 0;
  void Close() override { closed = true; }
  PeerAddress LocalAddress() const override {
    return PeerAddress(asio::ip::make_address("127.0.0.1"), 5000);
  }
};

struct Wrapped {
  std::shared_ptr<QueueConn> raw = std::make_shared<QueueConn>();
  std::shared_ptr<PacketConn> conn;
  std::unique_ptr<SalamanderObfuscator> peer = Make("hunter2");  // the other end's

  Wrapped() {
    Bytes psk = Text("hunter2");
    conn = *WrapPacketConnSalamander(raw, psk);
  }
  void Arrive(const Bytes& plain) {
    Bytes w(plain.size() + 8);
    peer->Obfuscate(plain, w);
    raw->incoming.push_back(w);
  }
  Result<Bytes> Read(size_t room) {
    Bytes buf(room);
    PeerAddress from;
    auto n = testutil::RunCo(conn->ReadFrom(buf, from));
    if (!n) return Err(n.error());
    buf.resize(*n);
    return buf;
  }
};

TEST(SalamanderConnTest, ReadSkipsWhatCannotBeDeobfuscated) {
  Wrapped w;
  w.raw->incoming.push_back(Bytes(8, 1));  // a salt alone
  w.Arrive(Bytes(50, 'L'));                // larger than the reader's buffer
  w.Arrive(Text("ok"));
  auto got = w.Read(10);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, Text("ok"));
  auto end = w.Read(10);  // the socket's own error, unchanged
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().Message(), "queue closed");
}

// A batch read takes what the socket queued in one call to it; what cannot be deobfuscated into
// its buffer (a salt alone, a datagram larger than the buffer, even by one byte) is left out and
// the rest keep their senders.
TEST(SalamanderConnTest, BatchReadSkipsWhatCannotBeDeobfuscated) {
  Wrapped w;
  w.raw->incoming.push_back(Bytes(8, 1));  // port 4000
  w.Arrive(Text("ok"));                    // 4001
  w.Arrive(Bytes(11, 'L'));                // 4002: one byte too many
  w.Arrive(Bytes(10, 'F'));                // 4003: fills the buffer
  w.Arrive(Bytes(50, 'L'));                // 4004
  w.Arrive(Text("last"));                  // 4005
  std::array<Bytes, 8> space;
  std::array<quic::wire::MutableBytes, 8> bufs;
  for (size_t i = 0; i < space.size(); ++i) {
    space[i].resize(10);
    bufs[i] = space[i];
  }
  std::array<size_t, 8> lens{};
  std::array<PeerAddress, 8> from;
  auto n = testutil::RunCo(w.conn->ReadBatch(bufs, lens, from));
  ASSERT_TRUE(n) << n.error().Message();
  ASSERT_EQ(*n, 3u);
  EXPECT_EQ(w.raw->read_batches, 1u);
  struct Want {
    Bytes data;
    uint16_t port;
  };
  std::vector<Want> want = {{Text("ok"), 4001}, {Bytes(10, 'F'), 4003}, {Text("last"), 4005}};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(Bytes(space[i].begin(), space[i].begin() + lens[i]), want[i].data) << i;
    EXPECT_EQ(from[i].port(), want[i].port) << i;
  }
  // A batch of nothing usable is not an answer: the wrapper reads on.
  w.raw->incoming.push_back(Bytes(3, 1));
  w.Arrive(Bytes(40, 'L'));
  auto end = testutil::RunCo(w.conn->ReadBatch(bufs, lens, from));
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().Message(), "queue closed");
  EXPECT_EQ(w.raw->read_batches, 2u);
}

// A batch write goes to the socket as batches of at most 64; a datagram too large to carry ends
// it with an error after the ones before it are sent.
TEST(SalamanderConnTest, BatchWrites) {
  PeerAddress to(asio::ip::make_address("127.0.0.1"), 4000);
  struct Case {
    std::vector<size_t> sizes;
    size_t want_sent;
    size_t want_batches;
    bool want_err;
  };
  std::vector<Case> cases = {
      {{1, 1200, kMaxPlainDatagram}, 3, 1, false},
      {std::vector<size_t>(100, 1252), 100, 2, false},
      {{1, 2041, kMaxPlainDatagram + 1, 5}, 2, 1, true},
      {{kMaxPlainDatagram + 1}, 0, 0, true},
  };
  for (const Case& c : cases) {
    Wrapped w;
    std::vector<Bytes> plain;
    for (size_t i = 0; i < c.sizes.size(); ++i) plain.emplace_back(c.sizes[i], uint8_t(i));
    std::vector<quic::wire::Bytes> views(plain.begin(), plain.end());
    Error err = testutil::RunCo(w.conn->WriteBatch(views, to));
    EXPECT_EQ(bool(err), c.want_err) << c.sizes.size();
    ASSERT_EQ(w.raw->sent.size(), c.want_sent) << c.sizes.size();
    EXPECT_EQ(w.raw->write_batches, c.want_batches) << c.sizes.size();
    for (size_t i = 0; i < c.want_sent; ++i) {
      Bytes back(plain[i].size());
      ASSERT_EQ(w.peer->Deobfuscate(w.raw->sent[i], back), plain[i].size()) << i;
      EXPECT_EQ(back, plain[i]) << i;
    }
  }
}

TEST(SalamanderConnTest, WritesCarryUpToTheLargestDatagram) {
  Wrapped w;
  PeerAddress to(asio::ip::make_address("127.0.0.1"), 4000);
  for (size_t n : {size_t{1}, size_t{2040}, size_t{2041}, kMaxPlainDatagram}) {
    Bytes plain(n, 'z');
    EXPECT_FALSE(testutil::RunCo(w.conn->WriteTo(plain, to))) << n;
    ASSERT_EQ(w.raw->sent.back().size(), n + 8) << n;
    Bytes back(n);
    EXPECT_EQ(w.peer->Deobfuscate(w.raw->sent.back(), back), n);
    EXPECT_EQ(back, plain);
  }
  // Beyond that nothing goes out and the write says so.
  size_t sent = w.raw->sent.size();
  Bytes too_big(kMaxPlainDatagram + 1);
  EXPECT_TRUE(testutil::RunCo(w.conn->WriteTo(too_big, to)));
  EXPECT_EQ(w.raw->sent.size(), sent);
  w.raw->write_err = errors::New("network unreachable");
  Error err = testutil::RunCo(w.conn->WriteTo(Text("x"), to));
  EXPECT_EQ(err, w.raw->write_err);
}

TEST(SalamanderConnTest, ForwardsCloseAndAddress) {
  Wrapped w;
  EXPECT_EQ(w.conn->LocalAddress().port(), 5000);
  w.conn->Close();
  EXPECT_TRUE(w.raw->closed);
}

// Two wrapped UDP sockets on loopback: datagrams up to what one UDP datagram holds arrive whole.
TEST(SalamanderConnTest, LoopbackExchange) {
  asio::io_context io;
  PeerAddress any(asio::ip::make_address("127.0.0.1"), 0);
  Bytes psk = Text("loopback");
  auto a = WrapPacketConnSalamander(*quic::endpoint::ListenUdp(io.get_executor(), any), psk);
  auto b = WrapPacketConnSalamander(*quic::endpoint::ListenUdp(io.get_executor(), any), psk);
  ASSERT_TRUE(a && b);
  auto run = [&]() -> asio::awaitable<void> {
    for (size_t n : {1, 1500, 9000, 60000}) {
      Bytes plain(n);
      for (size_t i = 0; i < n; ++i) plain[i] = uint8_t(i * 7);
      PeerAddress to = (*b)->LocalAddress();
      Error err = co_await (*a)->WriteTo(plain, to);
      EXPECT_FALSE(err) << err.Message();
      Bytes buf(65535);
      PeerAddress from;
      auto got = co_await (*b)->ReadFrom(buf, from);
      EXPECT_TRUE(got);
      if (!got) co_return;
      buf.resize(*got);
      EXPECT_EQ(buf, plain) << n;
      EXPECT_EQ(from, (*a)->LocalAddress());
    }
  };
  auto f = asio::co_spawn(io, run(), asio::use_future);
  io.run();
  f.get();
}

// Batches over real sockets: what one end writes as a batch the other reads as one, whole and in
// order, and a datagram larger than the reader's buffer (cut by the kernel) is left out.
TEST(SalamanderConnTest, LoopbackBatches) {
  asio::io_context io;
  PeerAddress any(asio::ip::make_address("127.0.0.1"), 0);
  Bytes psk = Text("loopback");
  auto a = WrapPacketConnSalamander(*quic::endpoint::ListenUdp(io.get_executor(), any), psk);
  auto b = WrapPacketConnSalamander(*quic::endpoint::ListenUdp(io.get_executor(), any), psk);
  ASSERT_TRUE(a && b);
  auto run = [&]() -> asio::awaitable<void> {
    std::vector<Bytes> plain;
    for (size_t i = 0; i < 10; ++i) plain.emplace_back(i == 4 ? 1501 : 1200 + i, uint8_t(i));
    std::vector<quic::wire::Bytes> views(plain.begin(), plain.end());
    Error err = co_await (*a)->WriteBatch(views, (*b)->LocalAddress());
    EXPECT_FALSE(err) << err.Message();
    std::array<Bytes, 16> space;
    std::array<quic::wire::MutableBytes, 16> bufs;
    for (size_t i = 0; i < space.size(); ++i) {
      space[i].resize(1500);
      bufs[i] = space[i];
    }
    std::array<size_t, 16> lens{};
    std::array<PeerAddress, 16> from;
    std::vector<Bytes> got;
    while (got.size() < 9) {
      auto n = co_await (*b)->ReadBatch(bufs, lens, from);
      EXPECT_TRUE(n);
      if (!n) co_return;
      for (size_t i = 0; i < *n; ++i) {
        got.emplace_back(space[i].begin(), space[i].begin() + lens[i]);
        EXPECT_EQ(from[i], (*a)->LocalAddress());
      }
    }
    plain.erase(plain.begin() + 4);
    EXPECT_EQ(got, plain);
  };
  auto f = asio::co_spawn(io, run(), asio::use_future);
  io.run();
  f.get();
}

}  // namespace
}  // namespace quarl::obfs
