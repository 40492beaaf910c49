// Arbitrary bytes from a client as the start of a server handshake. The first byte picks the
// server's settings (open, password, UDP); the rest is what the client sends. Properties: no crash,
// no read past the input, an accepted request is SOCKS 4 or 5 with a sane target, and a refusal
// always has a text. The same bytes, read ahead in pieces of a size the first byte also picks,
// give the same request or refusal and the same replies, and every byte read is kept.

#include <algorithm>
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
  explicit Peer(std::span<const std::byte> in, size_t piece = SIZE_MAX)
      : in_(buf::MergeBytes(buf::MultiBuffer(), in)), piece_(piece) {}
  boost::asio::awaitable<Result<size_t>> Read(std::span<std::byte> dst) override {
    return in_.Read(dst.first(std::min(dst.size(), piece_)));
  }
  boost::asio::awaitable<Result<size_t>> Write(std::span<const std::byte> src) override {
    written += src.size();
    replies.append(reinterpret_cast<const char*>(src.data()), src.size());
    co_return src.size();
  }
  size_t Unread() { return size_t(in_.Mb().Len()); }
  size_t written = 0;
  std::string replies;

 private:
  buf::MultiBufferContainer in_;
  size_t piece_;
};

std::string TextOf(buf::MultiBuffer mb) {
  std::string out;
  for (const buf::Buffer& b : mb.Buffers()) {
    out.append(reinterpret_cast<const char*>(b.Bytes().data()), b.Bytes().size());
  }
  mb.Release();
  return out;
}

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

  const std::span<const std::byte> input(reinterpret_cast<const std::byte*>(data + 1), size - 1);
  Peer ahead_peer(input, size_t(data[0] >> 4) + 1);
  socks::HandshakeBytes in(ahead_peer, socks::HandshakeBytes::ReadAhead::kAsMuchAsThereIs);
  socks::ServerSession ahead(server, net::ParseAddress((data[0] & 8) ? "127.0.0.1" : "10.0.0.1"),
                             1080, net::TCPDestination(net::ParseAddress("10.0.0.2"), 5555));
  auto again = testutil::RunCo(ahead.Handshake(in, ahead_peer));
  if (again.has_value() != req.has_value()) std::abort();
  if (ahead_peer.replies != peer.replies) std::abort();
  if (req) {
    if (again->version != req->version || again->command != req->command) std::abort();
    if (again->address != req->address || again->port != req->port) std::abort();
    // What was read past the request, then what is left: the rest of the input.
    const size_t rest = TextOf(in.TakeRest()).size() + ahead_peer.Unread();
    if (rest != peer.Unread()) std::abort();
  } else {
    if (again.error().Message() != req.error().Message()) std::abort();
    const std::string record = TextOf(in.TakeRecord());
    const size_t read = input.size() - ahead_peer.Unread();
    if (record.size() != read) std::abort();
    if (record != std::string(reinterpret_cast<const char*>(input.data()), read)) std::abort();
  }
  return 0;
}
