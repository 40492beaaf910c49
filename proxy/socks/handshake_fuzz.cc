// Arbitrary bytes from a client as the start of a server handshake. The first byte picks the
// server's settings (open, password, UDP); the rest is what the client sends. Properties: no crash,
// no read past the input, an accepted request is SOCKS 4 or 5 with a sane target, and a refusal
// always has a text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "common/buf/reader.h"
#include "common/testutil/testutil.h"
#include "proxy/socks/protocol.h"
#include "proxy/socks/server.h"

namespace {

using namespace quarl;

class User final : public i::User {
 public:
  std::string Uid() const override { return "alice"; }
  std::string Secret() const override { return "s3cret"; }
  std::shared_ptr<std::atomic<uint64_t>> Counter() const override { return counter_; }

 private:
  std::shared_ptr<std::atomic<uint64_t>> counter_ = std::make_shared<std::atomic<uint64_t>>(0);
};

class Peer final : public buf::ByteReader, public buf::ByteWriter {
 public:
  explicit Peer(std::span<const std::byte> in) : in_(buf::MergeBytes(buf::MultiBuffer(), in)) {}
  boost::asio::awaitable<Result<size_t>> Read(std::span<std::byte> dst) override {
    return in_.Read(dst);
  }
  boost::asio::awaitable<Result<size_t>> Write(std::span<const std::byte> src) override {
    written += src.size();
    co_return src.size();
  }
  size_t written = 0;

 private:
  buf::MultiBufferContainer in_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  socks::ServerOptions o;
  o.auth_type = (data[0] & 1) ? socks::AuthType::PASSWORD : socks::AuthType::NO_AUTH;
  o.udp_enabled = (data[0] & 2) != 0;
  if (data[0] & 4) o.address = net::ParseAddress("relay.example");
  socks::Server server(o, nullptr, nullptr);
  server.AddUser(std::make_shared<User>());
  Peer peer(std::span(reinterpret_cast<const std::byte*>(data + 1), size - 1));
  socks::ServerSession session(server, net::ParseAddress((data[0] & 8) ? "127.0.0.1" : "10.0.0.1"),
                               1080, net::TCPDestination(net::ParseAddress("10.0.0.2"), 5555));
  auto req = testutil::RunCo(session.Handshake(peer, peer));
  if (req) {
    if (req->version != 4 && req->version != 5) std::abort();
    if (!req->address) std::abort();
    if (req->version == 4 && req->command != protocol::RequestCommand::TCP) std::abort();
    if (req->command == protocol::RequestCommand::UDP && !o.udp_enabled) std::abort();
    if (req->user && o.auth_type != socks::AuthType::PASSWORD) std::abort();
  } else if (req.error().Message().empty()) {
    std::abort();
  }
  // Replies are a few small messages, never an echo of the input.
  if (peer.written > 2 + 2 + 4 + 262) std::abort();
  return 0;
}
