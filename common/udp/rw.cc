#include "common/udp/rw.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/net/endpoint.h"

namespace quarl::udp {

namespace asio = boost::asio;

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
  buf::Buffer b = buf::Buffer::New();
  auto room = b.Writable();
  asio::ip::udp::endpoint from;
  auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(room.data(), room.size()), from,
                                                     asio::as_tuple(asio::use_awaitable));
  if (ec) {
    b.Release();
    co_return Err(errors::Wrap("failed to read from PacketConn, {}", errors::New(ec.message())));
  }
  b.Extend(static_cast<int32_t>(n));
  co_return Packet{std::move(b), net::DestinationFromEndpoint(from), net::Destination()};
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
  if (ec) co_return errors::Wrap("failed to write to PacketConn, {}", errors::New(ec.message()));
  co_return Error();
}

}  // namespace quarl::udp
