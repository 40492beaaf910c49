// Message streams read bytes that a peer controls and cuts as it likes.
// Properties: no crash; TCPReader gives the messages that a plain reading of the framing finds,
// however the stream is cut into reads, and stops at the first length that is too large;
// writing those messages again with TCPWriter gives the stream back; UDPReader hands out every
// buffer of every read in order; every pooled buffer goes back.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "common/buf/buffer.h"
#include "common/dns/io.h"
#include "common/dns/message/message.h"

namespace {

using namespace quarl;

class ChunkReader : public buf::Reader {
 public:
  explicit ChunkReader(std::vector<std::string> chunks) : chunks_(chunks.begin(), chunks.end()) {}
  boost::asio::awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override {
    if (chunks_.empty()) co_return Err(errors::Eof());
    buf::MultiBuffer mb;
    // Each chunk becomes one buffer; the UDP reader sees two per read when there are two.
    for (int i = 0; i < 2 && !chunks_.empty(); ++i) {
      std::string c = std::move(chunks_.front());
      chunks_.pop_front();
      buf::Buffer b = buf::Buffer::NewForMinWritable(int32_t(c.size()));
      b.Write(std::as_bytes(std::span(c)));
      mb.PushBack(std::move(b));
      if (i == 0 && (c.size() & 1)) break;
    }
    co_return mb;
  }

 private:
  std::deque<std::string> chunks_;
};

class Collect : public buf::Writer {
 public:
  boost::asio::awaitable<quarl::Error> WriteMultiBuffer(buf::MultiBuffer mb) override {
    for (const auto& b : mb) {
      auto s = b.Bytes();
      out.append(reinterpret_cast<const char*>(s.data()), s.size());
    }
    mb.Release();
    co_return quarl::Error();
  }
  std::string out;
};

template <class T>
T Run(boost::asio::awaitable<T> a) {
  boost::asio::io_context io;
  std::optional<T> result;
  boost::asio::co_spawn(io, std::move(a), [&](std::exception_ptr e, T v) {
    if (e) std::abort();
    result = std::move(v);
  });
  io.run();
  if (!result) std::abort();
  return std::move(*result);
}

boost::asio::awaitable<std::pair<std::vector<std::string>, quarl::Error>> ReadAll(
    dnsio::MessageReader& r) {
  std::vector<std::string> got;
  for (;;) {
    auto m = co_await r.ReadMessage();
    if (!m) co_return std::pair{std::move(got), m.error()};
    auto s = m->Bytes();
    got.emplace_back(reinterpret_cast<const char*>(s.data()), s.size());
    (void)dnsmsg::Unpack(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
    m->Release();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int64_t live = buf::LiveCount();
  // The first byte sets the cut: every read holds that many bytes (at least one).
  size_t step = data[0] + 1u;
  std::string stream(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<std::string> chunks;
  for (size_t i = 0; i < stream.size(); i += step) chunks.push_back(stream.substr(i, step));

  // What the framing holds, read plainly.
  std::vector<std::string> want;
  std::string want_err = "EOF";
  for (size_t pos = 0; pos < stream.size();) {
    if (pos + 2 > stream.size()) {
      want_err = "unexpected EOF";
      break;
    }
    size_t n = (uint8_t(stream[pos]) << 8) | uint8_t(stream[pos + 1]);
    if (n > size_t(dnsio::kMaxTCPMessage)) {
      want_err = "message size too large: " + std::to_string(n);
      break;
    }
    if (pos + 2 + n > stream.size()) {
      want_err = "unexpected EOF";
      break;
    }
    want.push_back(stream.substr(pos + 2, n));
    pos += 2 + n;
  }

  {
    dnsio::TCPReader r(std::make_shared<ChunkReader>(chunks));
    auto [got, err] = Run(ReadAll(r));
    if (got != want || err.Message() != want_err) std::abort();
    (void)r.Close();

    auto sink = std::make_shared<Collect>();
    dnsio::TCPWriter w(sink);
    std::string expect;
    for (const auto& m : got) {
      buf::Buffer b = buf::Buffer::NewForMinWritable(int32_t(m.size()));
      b.Write(std::as_bytes(std::span(m)));
      if (Run(w.WriteMessage(std::move(b)))) std::abort();
      if (!m.empty()) expect += std::string{char(m.size() >> 8), char(m.size() & 0xFF)} + m;
    }
    if (sink->out != expect) std::abort();
  }
  {
    dnsio::UDPReader r(std::make_shared<ChunkReader>(chunks));
    auto [got, err] = Run(ReadAll(r));
    if (got != chunks || err != errors::Eof()) std::abort();
    (void)r.Close();
  }
  if (buf::LiveCount() != live) std::abort();
  return 0;
}
