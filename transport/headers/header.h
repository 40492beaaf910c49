#pragma once

// The two kinds of camouflage a transport can put around its bytes: a fixed header in front of
// every mKCP datagram (`PacketHeader`), and an HTTP-looking exchange at the start of a raw TCP
// stream (`ConnectionAuthenticator`). Each kind is made from its configuration message by the
// factories in factory.h.
//
// Ownership: a packet header belongs to the packet writer it is given; a listener gives one header
// to all of its connections, so Serialize may be called from several threads at once and advances
// any counter atomically. An authenticator is immutable and shared; the connection it returns
// owns the connection it wraps.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace quarl::buf {
class Conn;
}  // namespace quarl::buf

namespace quarl::headers {

class PacketHeader {
 public:
  virtual ~PacketHeader() = default;
  // The header's length in bytes.
  virtual int32_t Size() const = 0;
  // Writes the header into the first Size() bytes of `out`.
  virtual void Serialize(std::span<std::byte> out) = 0;
};

class ConnectionAuthenticator {
 public:
  virtual ~ConnectionAuthenticator() = default;
  // The connection wrapped in the client's side of the camouflage (or `conn` itself).
  virtual std::shared_ptr<buf::Conn> Client(std::shared_ptr<buf::Conn> conn) = 0;
  // The connection wrapped in the server's side (or `conn` itself).
  virtual std::shared_ptr<buf::Conn> Server(std::shared_ptr<buf::Conn> conn) = 0;
};

}  // namespace quarl::headers
