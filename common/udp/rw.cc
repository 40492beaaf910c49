#include "common/udp/rw.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <optional>

#include "common/log/log.h"
#include "common/net/endpoint.h"
#include "common/udp/arrival.h"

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

// The same for the i-th datagram of a batch; made at a thread's first batch, as the single block
// is at its first read.
std::span<std::byte> BatchOverflow(size_t i) {
  thread_local const std::unique_ptr<std::byte[]> blocks(
      new std::byte[size_t(kMaxDatagram) * kMaxBatch]);
  return {blocks.get() + i * size_t(kMaxDatagram), size_t(kMaxDatagram)};
}

// How many datagrams this thread's last batch took: the next batch receives that many into pooled
// buffers and the rest, if more came, into the overflow blocks, copied out afterwards. Taking a
// whole batch's buffers and giving back the unused ones cost a lone datagram, a DNS query or its
// answer, more than the datagram itself.
thread_local size_t t_last_batch = 1;

// The datagram of `n` bytes received into `b` and, past its room, into `extra`, whole.
buf::Buffer Whole(buf::Buffer b, std::span<std::byte> extra, size_t n) {
  auto room = b.Writable();
  if (n <= room.size()) {
    b.Extend(int32_t(n));
    return b;
  }
  // Rare: the datagram goes whole into one buffer of its size.
  buf::Buffer big = buf::Buffer::NewForMinWritable(int32_t(n));
  big.Write(room);
  big.Write(extra.first(n - room.size()));
  b.Release();
  return big;
}

void CopySender(const sockaddr_storage& from, socklen_t len, asio::ip::udp::endpoint& to) {
  if (len == 0) return;
  const size_t n = std::min<size_t>(len, to.capacity());
  std::memcpy(to.data(), &from, n);
  to.resize(n);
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
    ControlRoom<kArrivalControlSpace> control;
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof(from);
    msg.msg_iov = iov;
    msg.msg_iovlen = 2;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    const ssize_t n = ::recvmsg(socket.native_handle(), &msg, MSG_DONTWAIT);
    if (n >= 0) {
      out.payload = Whole(std::move(b), extra, size_t(n));
      CopySender(from, msg.msg_namelen, out.from);
      if (auto to = ArrivalIPOf(msg)) out.to = *to;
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

namespace {

// The message headers of a batch, laid out once per thread: every entry points at its sender's
// room and at its overflow block for good, and only the entries that take a pooled buffer change
// from one batch to the next. Like the overflow blocks, they are used only between a receive and
// the copy right after it.
struct BatchHeaders {
  std::array<mmsghdr, kMaxBatch> msgs{};
  std::array<iovec, 2 * kMaxBatch> iov{};
  std::array<sockaddr_storage, kMaxBatch> from{};
  std::array<ControlRoom<kArrivalControlSpace>, kMaxBatch> control{};
  size_t pooled = 0;  // entries [0, pooled) lead with a pooled buffer

  BatchHeaders() {
    for (size_t i = 0; i < kMaxBatch; ++i) {
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_control = control[i].data();
      msgs[i].msg_hdr.msg_iov = &iov[2 * i];
      SetOverflowOnly(i);
    }
  }
  void SetOverflowOnly(size_t i) {
    auto extra = BatchOverflow(i);
    iov[2 * i] = {extra.data(), extra.size()};
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  // Entries [0, n) take `bufs`' rooms first, the rest only their overflow blocks.
  void Lead(std::array<buf::Buffer, kMaxBatch>& bufs, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      auto room = bufs[i].Writable();
      auto extra = BatchOverflow(i);
      iov[2 * i] = {room.data(), room.size()};
      iov[2 * i + 1] = {extra.data(), extra.size()};
      msgs[i].msg_hdr.msg_iovlen = 2;
    }
    for (size_t i = n; i < pooled; ++i) SetOverflowOnly(i);
    pooled = n;
    for (auto& m : msgs) {
      m.msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      m.msg_hdr.msg_controllen = ControlRoom<kArrivalControlSpace>::size();
    }
  }
};

BatchHeaders& Headers() {
  thread_local BatchHeaders h;
  return h;
}

}  // namespace

asio::awaitable<boost::system::error_code> ReceiveDatagrams(asio::ip::udp::socket& socket,
                                                            std::vector<Received>& out,
                                                            bool wait_first) {
  std::array<buf::Buffer, kMaxBatch> bufs;
  size_t taken = 0;  // bufs[0, taken) may hold a block
  auto release = [&bufs, &taken] {
    for (size_t i = 0; i < taken; ++i) bufs[i].Release();
  };
  for (;;) {
    if (wait_first) {
      wait_first = false;
      auto [ec] = co_await socket.async_wait(asio::ip::udp::socket::wait_read,
                                             asio::as_tuple(asio::use_awaitable));
      if (ec) {
        release();
        co_return ec;
      }
    }
    // Read after the wait: another socket of this thread may have set it meanwhile, and the wait
    // may have moved this read to another thread.
    const size_t pooled = std::clamp<size_t>(t_last_batch, 1, kMaxBatch);
    for (size_t i = 0; i < pooled; ++i) {
      if (!bufs[i]) bufs[i] = buf::Buffer::New();
    }
    taken = std::max(taken, pooled);
    BatchHeaders& h = Headers();
    h.Lead(bufs, pooled);
    const int n =
        ::recvmmsg(socket.native_handle(), h.msgs.data(), kMaxBatch, MSG_DONTWAIT, nullptr);
    if (n > 0) {
      for (int i = 0; i < n; ++i) {
        Received r;
        const size_t len = h.msgs[i].msg_len;
        if (size_t(i) < pooled) {
          r.payload = Whole(std::move(bufs[i]), BatchOverflow(size_t(i)), len);
        } else {
          r.payload = buf::Buffer::NewForMinWritable(int32_t(len));
          r.payload.Write(BatchOverflow(size_t(i)).first(len));
        }
        CopySender(h.from[i], h.msgs[i].msg_hdr.msg_namelen, r.from);
        if (auto to = ArrivalIPOf(h.msgs[i].msg_hdr)) r.to = *to;
        out.push_back(std::move(r));
      }
      t_last_batch = size_t(n);
      release();
      co_return boost::system::error_code();
    }
    const int err = n < 0 ? errno : EAGAIN;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) {
      release();
      co_return boost::system::error_code(err, boost::system::system_category());
    }
    wait_first = true;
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

asio::awaitable<Error> ReaderFromerToPacketReader::Refill() {
  pending_.clear();
  next_ = 0;
  if (auto ec = co_await ReceiveDatagrams(socket_, pending_, drained_)) {
    co_return errors::Wrap("failed to read from PacketConn, {}", errors::New(ec.message()));
  }
  drained_ = pending_.size() < kMaxBatch;
  co_return Error();
}

Packet ReaderFromerToPacketReader::ToPacket(Received& r) {
  Packet p{std::move(r.payload), net::DestinationFromEndpoint(r.from), net::Destination()};
  if (!r.to.is_unspecified()) {
    if (local_port_ == 0) {
      boost::system::error_code ec;
      local_port_ = socket_.local_endpoint(ec).port();
    }
    p.target = net::DestinationFromEndpoint(asio::ip::udp::endpoint(r.to, local_port_));
  }
  return p;
}

asio::awaitable<Result<Packet>> ReaderFromerToPacketReader::ReadPacket() {
  if (next_ == pending_.size()) {
    if (Error err = co_await Refill()) co_return Err(err);
  }
  co_return ToPacket(pending_[next_++]);
}

asio::awaitable<Error> ReaderFromerToPacketReader::ReadPackets(std::vector<Packet>& out) {
  if (next_ == pending_.size()) {
    if (Error err = co_await Refill()) co_return err;
  }
  for (; next_ < pending_.size(); ++next_) out.push_back(ToPacket(pending_[next_]));
  co_return Error();
}

asio::awaitable<Error> WriteToerToPacketWriter::WritePacket(Packet p) {
  buf::Buffer payload = std::move(p.payload);  // released when this returns, whatever happens
  auto ip = net::ToAsioAddress(p.target.address);
  if (!ip) co_return errors::Wrap("failed to write to PacketConn, {}", ip.error());
  asio::ip::address addr = *ip;
  if (!family_known_) {
    // A socket's family never changes: asked once, not for every datagram.
    boost::system::error_code lec;
    auto local = socket_.local_endpoint(lec);
    if (!lec) {
      family_known_ = true;
      dual_stack_ = local.address().is_v6();
      arrivals_ = ArrivalsReported(socket_.native_handle()).on;
    }
  }
  // A dual-stack IPv6 socket reaches IPv4 peers through their mapped form.
  if (dual_stack_ && addr.is_v4()) {
    addr = asio::ip::make_address_v6(asio::ip::v4_mapped, addr.to_v4());
  }
  auto bytes = payload.Bytes();
  const asio::ip::udp::endpoint to(addr, p.target.port.Value());
  // A send attempt first: a datagram socket nearly always has room, and the attempt costs no
  // trip through the loop's queue.
  boost::system::error_code ec;
  std::optional<Arrival> from;
  if (arrivals_ && p.source.address.IsIP()) {
    if (auto src = net::ToAsioAddress(p.source.address)) from = ArrivalFrom(*src, dual_stack_);
  }
  for (;;) {
    ssize_t n;
    if (from) {
      iovec iov{const_cast<std::byte*>(bytes.data()), bytes.size()};
      ControlRoom<kArrivalControlSpace> control{};
      msghdr m{};
      m.msg_name = const_cast<sockaddr*>(to.data());
      m.msg_namelen = socklen_t(to.size());
      m.msg_iov = &iov;
      m.msg_iovlen = 1;
      m.msg_control = control.data();
      m.msg_controllen = control.size();
      m.msg_controllen = PutArrival(CMSG_FIRSTHDR(&m), *from, dual_stack_);
      n = ::sendmsg(socket_.native_handle(), &m, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0 && (errno == EADDRNOTAVAIL || errno == EINVAL)) {
        // The address is gone from the host: the kernel's choice is the one left.
        from.reset();
        continue;
      }
    } else {
      n = ::sendto(socket_.native_handle(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                   to.data(), to.size());
    }
    if (n >= 0) break;
    const int err = errno;
    if (err == EINTR) continue;
    if ((err == EAGAIN || err == EWOULDBLOCK) && from) {
      // The source goes with the retry: waited for room, then sent again the same way.
      auto [wec] = co_await socket_.async_wait(asio::socket_base::wait_write,
                                               asio::as_tuple(asio::use_awaitable));
      if (!wec) continue;
      ec = wec;
    } else if (err == EAGAIN || err == EWOULDBLOCK) {
      auto [wec, sent] = co_await socket_.async_send_to(asio::buffer(bytes.data(), bytes.size()),
                                                        to, asio::as_tuple(asio::use_awaitable));
      ec = wec;
    } else {
      ec = boost::system::error_code(err, boost::system::system_category());
    }
    break;
  }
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
