// Hostile replies for the classic DNS client: as UDP datagrams (the packet dispatcher's response
// callback) and as a stream of length-framed messages (the reader of a TCP or TLS connection).
// The first byte picks the path, unless KIVO_FUZZ_PATH names one ("datagram" or "stream"), so
// each path can be run on its own. A raw query for "a." (type A, identifier 1) is put in flight
// before each input, so a reply that matches it reaches the cache, the IP-to-domain map and the
// raw side too.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "app/dns/concurrent.h"
#include "app/dns/ip_to_domain.h"
#include "common/buf/io.h"
#include "common/dns/message/message.h"

namespace {

using namespace quarl;

// A connection whose reads hand out the fuzz input, then the end of the stream.
class InputConn final : public buf::Conn {
 public:
  InputConn(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  boost::asio::awaitable<Result<size_t>> Read(std::span<std::byte> dst) override {
    if (pos_ >= size_) co_return Err(errors::Eof());
    // Short reads on odd positions, so framing across reads is exercised.
    size_t n = std::min(dst.size(), size_ - pos_);
    if (pos_ % 2 == 1 && n > 3) n = 3;
    std::memcpy(dst.data(), data_ + pos_, n);
    pos_ += n;
    co_return n;
  }
  boost::asio::awaitable<Result<size_t>> Write(std::span<const std::byte> src) override {
    co_return src.size();
  }
  Error Close() override { return {}; }
  Error SetReadDeadline(clock::TimePoint) override { return {}; }
  Error SetWriteDeadline(clock::TimePoint) override { return {}; }
  boost::asio::awaitable<Error> CloseWrite() override { co_return Error(); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

struct Fixture {
  boost::asio::io_context io;
  std::shared_ptr<dns::DnsServerConcurrent> server;
  Fixture() {
    dns::DnsServerConcurrent::Options o;
    o.name = "fuzz";
    o.dests = {{net::Address::IPv4({192, 0, 2, 1}), 53}};
    o.ip_to_domain = std::make_shared<dns::IPToDomain>();
    o.cache = std::make_shared<dns::RRCache>(0, std::chrono::seconds(30));
    server = dns::DnsServerConcurrent::New(io.get_executor(), std::move(o));
    server->Start();
  }
  // Runs what is ready; the cleaners' timers stay pending.
  void Poll() {
    for (;;) {
      io.restart();
      if (io.poll() == 0) return;
    }
  }
  void RawQuery() {
    dnsmsg::Message q;
    q.header.id = 1;
    q.questions.push_back({"a.", dnsmsg::kTypeA, dnsmsg::kClassINET});
    auto wire = dnsmsg::Pack(q);
    udp::Packet p{buf::Buffer::New(), net::UDPDestination(net::Address::IPv4({10, 0, 0, 2}), 5353),
                  net::UDPDestination(net::Address::IPv4({10, 0, 0, 1}), 53)};
    p.payload.Write(std::as_bytes(std::span<const uint8_t>(*wire)));
    boost::asio::co_spawn(io, server->WritePacket(std::move(p)), boost::asio::detached);
    Poll();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture* f = new Fixture();
  if (size == 0) return 0;
  f->RawQuery();
  const net::Destination src = net::UDPDestination(net::Address::IPv4({192, 0, 2, 1}), 53);
  static const int forced = [] {
    const char* path = std::getenv("KIVO_FUZZ_PATH");
    if (path == nullptr) return -1;
    if (std::string_view(path) == "datagram") return 1;
    if (std::string_view(path) == "stream") return 0;
    return -1;
  }();
  const bool datagram = forced >= 0 ? forced == 1 : (data[0] & 1) != 0;
  if (datagram) {
    if (size - 1 > static_cast<size_t>(buf::kWritable)) return 0;
    udp::Packet p{buf::Buffer::New(), src, {}};
    p.payload.Write(std::as_bytes(std::span<const uint8_t>(data + 1, size - 1)));
    f->server->HandleReply(std::move(p));
  } else {
    auto conn = std::make_shared<InputConn>(data + 1, size - 1);
    boost::asio::co_spawn(f->io, f->server->ReadStream(conn, net::TCPDestination(src.address, 53)),
                          boost::asio::detached);
    f->Poll();
  }
  return 0;
}
