#pragma once

// The client connection's view of our QUIC layer: a stream of a QUIC session as a `QuicStream`,
// and the session as the host the congestion installers replace the controller on.
//
// Both hold the session: they are used on its loop only, like the session itself.

#include <cstdint>
#include <functional>
#include <memory>

#include "hysteria/core/cc/cc.h"
#include "hysteria/core/hysteria2/client.h"
#include "transport/quic/endpoint/driver.h"
#include "transport/quic/endpoint/session.h"

namespace quarl::hysteria2 {

class SessionStream final : public QuicStream {
 public:
  explicit SessionStream(std::shared_ptr<quic::endpoint::Stream> s) : s_(std::move(s)) {}
  boost::asio::awaitable<Result<size_t>> Read(std::span<uint8_t> out) override;
  boost::asio::awaitable<Error> Write(std::span<const uint8_t> data) override;
  Error CloseWrite() override { return s_->CloseWrite(); }
  Error Close() override { return s_->Close(); }
  void SetReadDeadline(clock::TimePoint t) override { s_->SetReadDeadline(t); }
  void SetWriteDeadline(clock::TimePoint t) override { s_->SetWriteDeadline(t); }

 private:
  std::shared_ptr<quic::endpoint::Stream> s_;
};

class SessionControllerHost final : public cc::ControllerHost {
 public:
  // `remote_is_udp`: the connection runs on a plain UDP path (not a relayed one);
  // `initial_packet_size`: the configured size, 0 for none.
  SessionControllerHost(std::shared_ptr<quic::endpoint::Session> s, bool remote_is_udp,
                        congestion::ByteCount initial_packet_size)
      : s_(std::move(s)),
        remote_is_udp_(remote_is_udp),
        initial_packet_size_(initial_packet_size) {}
  void ReplaceCongestionController(std::unique_ptr<congestion::Controller> c) override {
    s_->SetController(std::move(c));
  }
  bool RemoteIsUdp() const override { return remote_is_udp_; }
  congestion::ByteCount InitialPacketSize() const override { return initial_packet_size_; }

 private:
  std::shared_ptr<quic::endpoint::Session> s_;
  bool remote_is_udp_;
  congestion::ByteCount initial_packet_size_;
};

// Opens a bidirectional stream without waiting at the peer's limit.
boost::asio::awaitable<Result<std::shared_ptr<QuicStream>>> OpenSessionStream(
    std::shared_ptr<quic::endpoint::Session> s);
// Whether `err` is the stream limit of our QUIC layer.
bool IsSessionStreamLimit(const Error& err);

}  // namespace quarl::hysteria2

namespace quarl::http3 {
class Conn;
}  // namespace quarl::http3
namespace quarl::tls13 {
struct ClientConfig;
}  // namespace quarl::tls13

namespace quarl::hysteria2 {

// A QUIC session's datagrams as the UDP sessions take them: a datagram that does not fit fails
// with DatagramTooLarge naming the largest payload that does. Null when the session takes none.
std::shared_ptr<DatagramIO> SessionDatagrams(std::shared_ptr<quic::endpoint::Session> s);

// A dialled QUIC connection with our HTTP/3 client on it. It takes datagrams up to 1200 bytes
// without announcing them, as the client's handshake leaves the parameter out; a server that
// takes none from it is treated as one that does not relay UDP.
class QuicH3Connection final : public QuicConnection {
 public:
  QuicH3Connection(std::shared_ptr<quic::endpoint::Client> client, std::shared_ptr<http3::Conn> h3);
  ~QuicH3Connection() override;
  boost::asio::awaitable<Result<AuthAnswer>> RoundTrip(http3::Headers headers) override;
  boost::asio::awaitable<Result<std::shared_ptr<QuicStream>>> OpenStream() override;
  bool IsStreamLimit(const Error& err) const override { return IsSessionStreamLimit(err); }
  cc::ControllerHost& Controller() override { return host_; }
  std::shared_ptr<DatagramIO> Datagrams() override { return datagrams_; }
  net::Destination LocalAddr() const override { return {}; }
  net::Destination RemoteAddr() const override { return {}; }
  void Close(uint64_t code, std::string reason) override;

 private:
  std::shared_ptr<quic::endpoint::Client> client_;
  std::shared_ptr<quic::endpoint::Session> session_;
  std::shared_ptr<http3::Conn> h3_;
  SessionControllerHost host_;
  std::shared_ptr<DatagramIO> datagrams_;
  bool closed_ = false;
};

// Dials `Config::server_addr` (an IP literal and port) over a socket of its own, wrapped in
// Salamander when a password is given, then in `wrap` when one is given (the outbound watches the
// socket's receive activity there).
// The max_datagram_frame_size a browser's QUIC handshake announces.
inline constexpr uint64_t kBrowserDatagramFrameSize = 65536;

// The QUIC settings of a connection to the server: the time-outs, and the datagram parameter
// announced with the browser shape and left out without it.
quic::conn::Options ConnOptions(const Config& config);

class QuicConnector final : public Connector {
 public:
  using SocketWrap = std::function<std::shared_ptr<quic::endpoint::PacketConn>(
      std::shared_ptr<quic::endpoint::PacketConn>)>;
  QuicConnector(boost::asio::any_io_executor ex, std::shared_ptr<const tls13::ClientConfig> tls,
                std::string salamander_password = {}, SocketWrap wrap = {})
      : ex_(std::move(ex)),
        tls_(std::move(tls)),
        salamander_(std::move(salamander_password)),
        wrap_(std::move(wrap)) {}
  // Dials over this socket instead of a new one, once (a punched realm socket); Salamander and
  // `wrap` go over it as over a new one.
  void UseSocket(std::shared_ptr<quic::endpoint::PacketConn> sock) { given_ = std::move(sock); }
  boost::asio::awaitable<Result<std::unique_ptr<QuicConnection>>> Connect(
      const Config& config) override;

 private:
  boost::asio::any_io_executor ex_;
  std::shared_ptr<const tls13::ClientConfig> tls_;
  std::string salamander_;
  SocketWrap wrap_;
  std::shared_ptr<quic::endpoint::PacketConn> given_;
};

}  // namespace quarl::hysteria2
