// The taken stream of a TCP request: the frame type consumed as long as it was encoded, the bytes
// read ahead before the stream's own, and the stream's ends.

#include "hysteria/core/server/taken_stream.h"

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include <deque>
#include <optional>
#include <string>

#include "common/testutil/testutil.h"

namespace quarl::hysteria2::server {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(TakenStreamTest, AfterFrameType) {
  struct Case {
    Bytes head;
    Bytes want;
  };
  const Case cases[] = {
      {{0x44, 0x01, 7, 8}, {7, 8}},                             // 0x401 in two bytes
      {{0x80, 0x00, 0x04, 0x01, 7}, {7}},                       // in four
      {{0xc0, 0, 0, 0, 0, 0, 0x04, 0x01, 7, 8, 9}, {7, 8, 9}},  // in eight
      {{0x44, 0x01}, {}},
      {{0x80, 0x00}, {}},  // cut inside the type: nothing of it is left as request bytes
      {{}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(AfterFrameType(c.head), c.want) << c.head.size();
}

// Chunks as the stream hands them out, then its end: 0 (FIN), or a reset with a code.
struct FakeStream {
  std::deque<Bytes> chunks;
  std::optional<uint64_t> reset;
  std::optional<uint64_t> reset_code;
  boost::asio::awaitable<Result<size_t>> Read(std::span<uint8_t> out) {
    if (chunks.empty()) {
      if (!reset) co_return size_t{0};
      reset_code = reset;
      co_return Err(quic::streams::ErrStreamReset());
    }
    Bytes& c = chunks.front();
    size_t n = std::min(out.size(), c.size());
    std::copy_n(c.begin(), n, out.begin());
    c.erase(c.begin(), c.begin() + n);
    if (c.empty()) chunks.pop_front();
    co_return n;
  }
  std::optional<uint64_t> ResetCode() const { return reset_code; }
  boost::asio::awaitable<Error> Write(std::span<const uint8_t>) { co_return Error(); }
  Error CloseWrite() { return Error(); }
  Error Close() { return Error(); }
  void SetReadDeadline(clock::TimePoint) {}
  void SetWriteDeadline(clock::TimePoint) {}
};

// Everything a reader gets, and how the stream ended for it.
std::pair<std::string, std::string> ReadAll(TakenStreamOf<FakeStream>& t, size_t room) {
  std::string got;
  for (;;) {
    std::string buf(room, '\0');
    auto n = testutil::RunCo(t.Read(std::as_writable_bytes(std::span(buf))));
    if (!n) return {got, errors::Is(n.error(), errors::Eof()) ? "eof" : n.error().Message()};
    got.append(buf, 0, *n);
  }
}

TEST(TakenStreamTest, HeadThenStreamThenEnd) {
  struct Case {
    std::string name;
    std::string head;
    bool fin;
    std::vector<std::string> chunks;
    std::optional<uint64_t> reset;
    std::string want;
    std::string want_end;
  };
  const Case cases[] = {
      {"head and stream", "abc", false, {"de", "f"}, std::nullopt, "abcdef", "eof"},
      {"head only, FIN with it", "abc", true, {"never"}, std::nullopt, "abc", "eof"},
      {"empty head", "", false, {"xyz"}, std::nullopt, "xyz", "eof"},
      {"reset with code 0 ends it", "a", false, {"b"}, 0, "ab", "eof"},
      {"other reset codes fail", "a", false, {"b"}, 0x101, "ab", "reset"},
  };
  for (const Case& c : cases) {
    auto s = std::make_shared<FakeStream>();
    for (const auto& ch : c.chunks) s->chunks.emplace_back(ch.begin(), ch.end());
    s->reset = c.reset;
    TakenStreamOf<FakeStream> t(s, Bytes(c.head.begin(), c.head.end()), c.fin, {}, {});
    for (size_t room : {size_t{1}, size_t{2}, size_t{64}}) {
      auto s2 = std::make_shared<FakeStream>(*s);
      TakenStreamOf<FakeStream> t2(s2, Bytes(c.head.begin(), c.head.end()), c.fin, {}, {});
      auto [got, end] = ReadAll(t2, room);
      EXPECT_EQ(got, c.want) << c.name << " " << room;
      if (c.want_end == "reset") {
        EXPECT_NE(end, "eof") << c.name << " " << room;
      } else {
        EXPECT_EQ(end, c.want_end) << c.name << " " << room;
      }
    }
  }
}

}  // namespace
}  // namespace quarl::hysteria2::server
