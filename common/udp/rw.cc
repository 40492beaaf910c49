#include "common/udp/rw.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "common/log/log.h"
#include "common/net/endpoint.h"

namespace quarl::udp {

namespace asio = boost::asio;

namespace {

std::atomic<uint64_t> oversize_dropped{0};

// Where the bytes of a datagram beyond a pooled buffer's room land. Used only between a receive
// and the copy right after it, with no suspension in between, so one block per thread serves
// every socket of that thread.
std::span<std::byte> Overflow() {
  thread_local const std::unique_ptr<std::byte[]> block(new std::byte[kMaxDatagram]);
  return {block.get(), size_t(kMaxDatagram)};
}

}  // namespace

void CountOversizeDropped() { oversize_dropped.fetch_add(1, std::memory_order_relaxed); }

uint64_t OversizeDropped() { return oversize_dropped.load(std::memory_order_relaxed); }

asio::awaitable<std::pair<boost::system::error_code, Received>> ReceiveDatagram(
    asio::ip::udp::socket& socket) {
  Received out;
  buf::Buffer b = buf::Buffer::New();
  for (;;) {
    // A read attempt first, as Asio itself does: a datagram already queued costs no wait.
    auto room = b.Writable();
    auto extra = Overflow();
    iovec iov[2] = {{room.data(), room.size()}, {extra.data(), extra.size()}};
    sockaddr_storage from{};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof(from);
    msg.msg_iov = iov;
    msg.msg_iovlen = 2;
    const ssize_t n = ::recvmsg(socket.native_handle(), &msg, MSG_DONTWAIT);
    if (n >= 0) {
      if (size_t(n) <= room.size()) {
        b.Extend(int32_t(n));
        out.payload = std::move(b);
      } else {
        // Rare: the datagram goes whole into one buffer of its size.
        buf::Buffer big = buf::Buffer::NewForMinWritable(int32_t(n));
        big.Write(room);
        big.Write(extra.first(size_t(n) - room.size()));
        b.Release();
        out.payload = std::move(big);
      }
      if (msg.msg_namelen > 0) {
        const size_t len = std::min<size_t>(msg.msg_namelen, out.from.capacity());
        std::memcpy(out.from.data(), &from, len);
        out.from.resize(len);
      }
      co_return std::pair{boost::system::error_code(), std::move(out)};
    }
    const int err = errno;
    if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR) {
      b.Release();
      co_return std::pair{boost::system::error_code(err, boost::system::system_category()),
                          std::move(out)};
    }
    if (err == EINTR) continue;
    auto [ec] = co_await socket.async_wait(asio::ip::udp::socket::wait_read,
                                           asio::as_tuple(asio::use_awaitable));
    if (ec) {
      b.Release();
      co_return std::pair{ec, std::move(out)};
    }
  }
}

Error PacketRW::Close() {
  auto fn = std::exchange(on_close_, nullptr);
  return fn ? fn() : Error();
}

asio::awaitable<Result<Packet>> BufReaderWriterToPacketReaderWriter::ReadPacket() {
  while (pending_.Size() == 0) {
    QUARL_CO_ASSIGN_OR_RETURN(pending_, co_await rw_.ReadMultiBuffer());
  }
  auto [rest, first] = buf::SplitFirst(std::move(pending_));
  pending_ = std::move(rest);
  co_return Packet{std::move(first), net::Destination(), dest_};
}

asio::awaitable<Error> BufReaderWriterToPacketReaderWriter::WritePacket(Packet p) {
  return rw_.WriteMultiBuffer(buf::MultiBuffer(std::move(p.payload)));
}

asio::awaitable<Result<Packet>> ReaderFromerToPacketReader::ReadPacket() {
  auto [ec, got] = co_await ReceiveDatagram(socket_);
  if (ec) {
    co_return Err(errors::Wrap("failed to read from PacketConn, {}", errors::New(ec.message())));
  }
  co_return Packet{std::move(got.payload), net::DestinationFromEndpoint(got.from),
                   net::Destination()};
}

asio::awaitable<Error> WriteToerToPacketWriter::WritePacket(Packet p) {
  buf::Buffer payload = std::move(p.payload);  // released when this returns, whatever happens
  auto ip = net::ToAsioAddress(p.target.address);
  if (!ip) co_return errors::Wrap("failed to write to PacketConn, {}", ip.error());
  asio::ip::address addr = *ip;
  boost::system::error_code lec;
  auto local = socket_.local_endpoint(lec);
  // A dual-stack IPv6 socket reaches IPv4 peers through their mapped form.
  if (!lec && local.address().is_v6() && addr.is_v4()) {
    addr = asio::ip::make_address_v6(asio::ip::v4_mapped, addr.to_v4());
  }
  auto bytes = payload.Bytes();
  auto [ec, n] = co_await socket_.async_send_to(
      asio::buffer(bytes.data(), bytes.size()),
      asio::ip::udp::endpoint(addr, p.target.port.Value()), asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::message_size) {
    // Cutting it would hand the peer a different datagram; failing would end the whole session.
    CountOversizeDropped();
    log::Debug("datagram too large for the path dropped", log::F("size", bytes.size()),
               log::F("dst", p.target.NetAddr()));
    co_return Error();
  }
  if (ec) co_return errors::Wrap("failed to write to PacketConn, {}", errors::New(ec.message()));
  co_return Error();
}

}  // namespace quarl::udp
