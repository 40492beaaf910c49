/*
 * Carries user flows to a Shadowsocks 2022 server, opening a new server connection for each flow
 * or packet session and closing it when the relay ends. A TCP flow becomes a request stream and a
 * response stream that share one salt. UDP traffic goes through a UdpSession that encodes and
 * decodes datagrams on a connected socket, either with one fixed destination or with a target per
 * packet. The settings and the method are checked once, when the client is built, and then serve
 * all its flows.
 */
#include "proxy/shadowsocks2022/client.h"

#include <utility>

#include "common/buf/buffer.h"
#include "common/buf/copy.h"
#include "common/log/log.h"
#include "common/log/log_context.h"
#include "common/pipe/pipe.h"
#include "common/udp/packet.h"
#include "proxy/client.h"
#include "proxy/relay.h"

namespace quarl::shadowsocks2022 {

namespace asio = boost::asio;

namespace {

// A packet session over one connected UDP socket to the server.
class PacketConn final : public udp::UdpConn {
 public:
  PacketConn(std::shared_ptr<buf::Conn> conn, std::unique_ptr<UdpSession> session)
      : conn_(std::move(conn)), session_(std::move(session)) {}

  // Only a failed read ends the loop with an error. A datagram that does not decode costs one
  // iteration, and the next one is read into a new buffer.
  asio::awaitable<Result<udp::Packet>> ReadPacket() override {
    for (;;) {
      buf::Buffer b = buf::Buffer::New();
      auto n = co_await conn_->Read(b.Writable());
      if (!n) co_return Err(n.error());
      b.Extend(int32_t(*n));
      auto p = session_->DecodeServer(b.Bytes());
      if (!p) {
        // A forged, replayed or stale datagram is dropped; the session goes on.
        log::Default().Debug("shadowsocks 2022: dropped packet", log::F("err", p.error()));
        b.Release();
        continue;
      }
      // The payload is handed on in the buffer it arrived in, cut to size. Advance must come
      // first, since the size counts from the payload's start: with offset 40 and size 100 in a
      // 156-byte datagram, Advance leaves 116 bytes and Truncate drops the last 16.
      b.Advance(int32_t(p->payload_offset));
      b.Truncate(int32_t(p->payload_size));
      udp::Packet out;
      out.payload = std::move(b);
      // The source is the address decoded from the packet, not the server the socket is connected
      // to.
      out.source = net::UDPDestination(std::move(p->address), p->port);
      co_return out;
    }
  }

  // Send only borrows the payload, so it is released after the wait, whether or not the send
  // worked.
  asio::awaitable<Error> WritePacket(udp::Packet p) override {
    Error e = co_await Send(p.target.address, p.target.port, p.payload.Bytes());
    p.payload.Release();
    co_return e;
  }

  // Address and payload are borrowed across the suspension, so the caller must keep both alive
  // until this completes. One call makes one datagram.
  asio::awaitable<Error> Send(const net::Address& address, net::Port port,
                              std::span<const std::byte> payload) {
    // Large enough for any payload the user side hands over, so that no packet ends the session.
    buf::Buffer out = buf::Buffer::NewForMinWritable(int32_t(payload.size() + kMaxPacketOverhead));
    if (Error e = session_->EncodeClient(address, port, payload, out)) {
      out.Release();
      co_return e;
    }
    auto n = co_await conn_->Write(out.Bytes());
    out.Release();
    co_return n ? Error() : n.error();
  }

  Error Close() override { return conn_->Close(); }

 private:
  std::shared_ptr<buf::Conn> conn_;
  std::unique_ptr<UdpSession> session_;
};

// A UDP flow's buffers as datagrams to one destination, and the answers' payloads back.
class FlowPackets final : public buf::Reader, public buf::Writer {
 public:
  FlowPackets(std::shared_ptr<PacketConn> conn, net::Destination dst)
      : conn_(std::move(conn)), dst_(std::move(dst)) {}
  // Yields one datagram per call and drops its source address, as a flow has a single peer.
  asio::awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override {
    auto p = co_await conn_->ReadPacket();
    if (!p) co_return Err(p.error());
    co_return buf::MultiBuffer(std::move(p->payload));
  }
  // Each buffer becomes its own datagram: buffers of 500, 500 and 20 bytes leave as three. After
  // the first error the rest are skipped, but all are still released.
  asio::awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override {
    Error err;
    for (buf::Buffer& b : mb) {
      if (err) break;
      err = co_await conn_->Send(dst_.address, dst_.port, b.Bytes());
    }
    mb.Release();
    co_return err;
  }

 private:
  std::shared_ptr<PacketConn> conn_;
  net::Destination dst_;
};

}  // namespace

// The cipher is resolved first because decoding the key depends on it. The settings are moved only
// at the end, as the method name and key are read until then.
Result<std::shared_ptr<Outbound>> NewClient(ClientSettings settings) {
  auto cipher = ParseMethod(settings.method);
  if (!cipher) return Err(cipher.error());
  if (settings.key.empty()) return Err(errors::New("missing psk"));
  auto psk = ToBase64PSK(*cipher, settings.key);
  if (!psk) return Err(psk.error());
  auto method = NewMethod(settings.method, *psk);
  if (!method) return Err(errors::Wrap("create method: {}", method.error()));
  return std::make_shared<Outbound>(std::move(settings), std::move(*method));
}

Result<std::shared_ptr<i::Handler>> NewOutboundClient(OutboundSettings settings) {
  auto c = NewClient(std::move(settings));
  if (!c) return Err(c.error());
  return std::shared_ptr<i::Handler>(std::move(*c));
}

// The destination is built again on each dial, so the port picker is consulted per connection and
// not once per client.
asio::awaitable<Result<std::shared_ptr<buf::Conn>>> Outbound::Dial(const Context& ctx,
                                                                   net::Network network) {
  net::Destination server = proxy::ServerDestination(settings_.address, settings_.port_picker.get(),
                                                     net::Port(0), network);
  auto conn = co_await proxy::DialServer(ctx, *settings_.dialer, std::move(server),
                                         "shadowsocks 2022 dial ok", "local addr",
                                         proxy::ProxyConnLocalAddr);
  co_return conn;
}

asio::awaitable<Error> Outbound::HandleFlow(Context ctx, net::Destination dst, i::StreamPtr rw) {
  if (dst.network != net::Network::TCP) {
    co_return co_await HandleUDPFlow(std::move(ctx), std::move(dst), std::move(rw));
  }
  auto dialed = co_await Dial(ctx, net::Network::TCP);
  if (!dialed) co_return errors::Wrap("failed to connect to server: {}", dialed.error());
  std::shared_ptr<buf::Conn> conn = std::move(*dialed);
  auto salt = RequestWriter::NewSalt(method_);
  if (!salt) {
    conn->Close();
    co_return salt.error();
  }
  // The writer copies the salt before the reader takes it by move, so this order matters. Both
  // need the same value, as the reader matches the response to this request.
  auto writer = std::make_shared<RequestWriter>(conn, method_, dst.address, dst.port, *salt);
  auto reader = std::make_shared<ResponseReader>(conn, method_, std::move(*salt));

  if (Error first = co_await proxy::CopyFirstPayload(*rw, *writer, kFirstPayloadWait)) {
    conn->Close();
    co_return errors::Wrap("failed to write A request payload: {}", first);
  }
  if (!writer->HeaderSent()) {
    // No data in time (a server-first protocol): the header goes out alone, with padding.
    if (Error e = co_await writer->WriteHeader(buf::MultiBuffer())) {
      conn->Close();
      co_return errors::Wrap("failed to write A request payload: {}", e);
    }
  }
  // The header has gone out by now, with or without data, so the relay only has to carry on both
  // directions.
  Error err = co_await proxy::Relay(std::move(ctx), *rw, *rw, *reader, *writer);
  conn->Close();
  co_return err;
}

asio::awaitable<Error> Outbound::HandleUDPFlow(Context ctx, net::Destination dst, i::StreamPtr rw) {
  auto dialed = co_await Dial(ctx, net::Network::UDP);
  if (!dialed) co_return errors::Wrap("failed to connect to server: {}", dialed.error());
  std::shared_ptr<buf::Conn> conn = std::move(*dialed);
  auto session = UdpSession::New(method_);
  if (!session) {
    conn->Close();
    co_return session.error();
  }
  auto packets = std::make_shared<PacketConn>(conn, std::move(*session));
  // One object serves as both reader and writer. It lives in this coroutine's frame, which stays
  // until the relay has finished.
  FlowPackets flow(packets, dst);
  Error err = co_await proxy::Relay(std::move(ctx), *rw, *rw, flow, flow);
  conn->Close();
  co_return err;
}

// The destination is ignored because each packet names its own target, which WritePacket encodes.
asio::awaitable<Error> Outbound::HandlePacketConn(Context ctx, net::Destination,
                                                  i::PacketStreamPtr rw) {
  auto dialed = co_await Dial(ctx, net::Network::UDP);
  if (!dialed) co_return errors::Wrap("failed to connect to server: {}", dialed.error());
  std::shared_ptr<buf::Conn> conn = std::move(*dialed);
  auto session = UdpSession::New(method_);
  if (!session) {
    conn->Close();
    co_return session.error();
  }
  PacketConn packets(conn, std::move(*session));
  Error err = co_await proxy::RelayUDPPacketConn(std::move(ctx), *rw, packets);
  conn->Close();
  co_return err;
}

}  // namespace quarl::shadowsocks2022
