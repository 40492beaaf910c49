#pragma once

// Loopback helpers shared by this package's tests.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <string>

#include "common/buf/io.h"
#include "common/net/address.h"

namespace quarl::transport::testing {

// Whether a socket that asks to share the loopback port (SO_REUSEPORT) can bind and listen on it.
inline bool CanBindSharingPort(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool bound =
      ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return bound;
}

inline net::Destination Loopback(uint16_t port = 0) {
  return net::TCPDestination(net::Address::LocalHostIP(), port);
}

// A blocking client socket connected to 127.0.0.1:port.
inline boost::asio::ip::tcp::socket Connect(boost::asio::io_context& io, uint16_t port) {
  boost::asio::ip::tcp::socket s(io);
  s.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  return s;
}

inline void Send(boost::asio::ip::tcp::socket& s, std::string_view text) {
  boost::asio::write(s, boost::asio::buffer(text.data(), text.size()));
}

// Reads exactly `n` bytes from a connection.
inline boost::asio::awaitable<std::string> ReadN(buf::Conn& c, size_t n) {
  std::string out;
  std::array<std::byte, 4096> chunk;
  while (out.size() < n) {
    auto r = co_await c.Read(std::span(chunk).first(std::min(chunk.size(), n - out.size())));
    if (!r) co_return out + "<" + r.error().Message() + ">";
    out.append(reinterpret_cast<const char*>(chunk.data()), *r);
  }
  co_return out;
}

}  // namespace quarl::transport::testing
