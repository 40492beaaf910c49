#pragma once

// The process-wide system dialer and system listener: the only places where the core opens an
// outgoing stream socket or a packet socket. Both are stateless; the setting of each call decides
// the socket options, the local address and the time-out.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <system_error>

#include "common/context/context.h"
#include "i/dial.h"
#include "i/dns.h"
#include "transport/socket_setting.h"

namespace quarl::transport {

// What a failed platform connect carries (findable with errors::As<DialError>); the error's text is
// the platform's ("dial tcp 127.0.0.1:1: connect: Connection refused").
struct DialError {
  std::error_code code;
};

class SystemDialer {
 public:
  virtual ~SystemDialer() = default;
  // Dials `dst` (TCP, connected UDP or a Unix socket path) with the options of `s`, which the
  // caller keeps alive until the dial returns.
  virtual boost::asio::awaitable<Result<std::shared_ptr<buf::Conn>>> DialConn(
      Context ctx, net::Destination dst, const SocketSetting& s) = 0;
};

class DefaultSystemDialer final : public SystemDialer {
 public:
  // `host` resolves domains that reach the dialer unresolved (the host's resolver by default).
  explicit DefaultSystemDialer(std::shared_ptr<i::IPResolver> host = nullptr);

  boost::asio::awaitable<Result<std::shared_ptr<buf::Conn>>> DialConn(
      Context ctx, net::Destination dst, const SocketSetting& s) override;

 private:
  std::shared_ptr<i::IPResolver> host_;
};

// The dialer every `SocketSetting::Dial` goes through.
SystemDialer& EffectiveSystemDialer();

// The options of a new listening or packet socket before it binds: the setting's inbound options
// (when there is a setting), then SO_REUSEPORT for packet sockets (best effort).
Error ListenControl(std::string_view network, std::string_view address, int fd,
                    const SocketSetting* s, bool reuse_port);

class DefaultListener {
 public:
  explicit DefaultListener(std::shared_ptr<i::IPResolver> host = nullptr);

  // A UDP socket ("udp", "udp4", "udp6") bound to `address` ("host:port"; empty: the setting's
  // local address with a free port, else any address and port). `s` may be null.
  boost::asio::awaitable<Result<std::shared_ptr<udp::UdpConn>>> ListenPacket(
      Context ctx, std::string network, std::string address, const SocketSetting* s);

 private:
  std::shared_ptr<i::IPResolver> host_;
};

DefaultListener& EffectiveListener();

// Brutal for a dialled connection: applied when the setting has a send rate and the connection is
// plain TCP.
Error MaybeApplyBrutalConn(buf::Conn& conn, const SocketSetting& s);

// A stream listener whose accepted TCP connections get the Brutal congestion control. A failure to
// apply it is logged and the connection is handed out all the same.
class BrutalListener final : public i::NetListener {
 public:
  BrutalListener(std::shared_ptr<i::NetListener> inner, uint64_t send_bps)
      : inner_(std::move(inner)), send_bps_(send_bps) {}

  boost::asio::awaitable<Result<std::shared_ptr<buf::Conn>>> Accept() override;
  // Each loop's acceptor applies it to the connections it takes.
  std::vector<std::shared_ptr<i::NetListener>> AcceptorsOn(
      const std::vector<boost::asio::any_io_executor>& loops) override;
  Error Close() override { return inner_->Close(); }
  net::Destination Addr() const override { return inner_->Addr(); }

 private:
  std::shared_ptr<i::NetListener> inner_;
  uint64_t send_bps_;
};

}  // namespace quarl::transport
