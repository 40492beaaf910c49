#pragma once

// Loopback peers and doubles for the direct outbound's tests: TCP and UDP echo servers on real
// sockets, a resolver answering from tables, and the client ends of flows and packet sessions.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/context/context.h"
#include "common/net/address.h"
#include "common/pipe/link.h"
#include "common/testutil/testutil.h"
#include "common/udp/link.h"
#include "i/dial.h"
#include "i/dns.h"

namespace quarl::freedom::testing {

// Whether this host can bind the IPv6 loopback.
bool HaveIPv6Loopback();

// A TCP server on a loopback address. Echo mode writes back what it reads and half-closes when
// the client's stream ends; with a greeting it sends only that and closes. Stopped on destruction.
class TcpServer {
 public:
  TcpServer(testutil::IoThread& io, const boost::asio::ip::address& ip, std::string greeting = "");
  ~TcpServer();
  uint16_t Port() const { return port_; }
  int Accepted() const { return accepted_.load(); }

  struct State;

 private:
  std::shared_ptr<State> state_;
  uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
};

// A UDP server on a loopback address that answers each datagram with `prefix` and the payload,
// from its own socket or, with `reply_from_other`, from a second socket of its own (an answer from
// a host the client never sent to). Port 0: any free port. Stopped on destruction.
class UdpServer {
 public:
  UdpServer(testutil::IoThread& io, const boost::asio::ip::address& ip, std::string prefix,
            bool reply_from_other = false, uint16_t port = 0);
  ~UdpServer();
  net::Destination Addr() const { return addr_; }
  // The address replies come from.
  net::Destination ReplyAddr() const { return reply_addr_; }
  int Received() const { return received_.load(); }

  struct State;

 private:
  std::shared_ptr<State> state_;
  net::Destination addr_;
  net::Destination reply_addr_;
  std::atomic<int> received_{0};
};

// Answers from its tables: LookupIPv4 and LookupIPv6 from theirs, LookupIP and LookupIPSpeed both
// together (IPv4 first). An unknown domain has no addresses; a failing one fails with "lookup
// failed".
class ScriptedResolver final : public i::IPResolver {
 public:
  void Set4(std::string domain, i::IPList ips);
  void Set6(std::string domain, i::IPList ips);
  void Fail(std::string domain);

  boost::asio::awaitable<Result<i::IPList>> LookupIP(Context ctx, std::string domain) override;
  boost::asio::awaitable<Result<i::IPList>> LookupIPSpeed(Context ctx, std::string domain) override;
  boost::asio::awaitable<Result<i::IPList>> LookupIPv4(Context ctx, std::string domain) override;
  boost::asio::awaitable<Result<i::IPList>> LookupIPv6(Context ctx, std::string domain) override;

  std::atomic<int> any_calls{0};
  std::atomic<int> v4_calls{0};
  std::atomic<int> v6_calls{0};

 private:
  Result<i::IPList> Answer(const std::map<std::string, i::IPList>& table, const std::string& d);

  std::mutex mu_;
  std::map<std::string, i::IPList> v4_;
  std::map<std::string, i::IPList> v6_;
  std::map<std::string, bool> failing_;
};

// Sends `text` on the client end of a flow, ends its writing side and reads until the end of the
// stream; what came back.
boost::asio::awaitable<Result<std::string>> Exchange(std::shared_ptr<pipe::Link> client,
                                                     std::string text);
// Reads until the end of the stream.
boost::asio::awaitable<Result<std::string>> ReadAll(std::shared_ptr<pipe::Link> client);

net::Address AddressOf(const boost::asio::ip::address& ip);

}  // namespace quarl::freedom::testing
