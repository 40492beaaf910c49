#include "common/cnc/connection.h"

#include "common/buf/buffer.h"
#include "common/buf/writer.h"
#include "common/pipe/pipe.h"

namespace quarl::cnc {

namespace asio = boost::asio;

ConnectionOption ConnectionInput(std::shared_ptr<buf::ByteWriter> w) {
  return [w = std::move(w)](Connection& c) { c.writer_ = buf::NewWriter(w); };
}
ConnectionOption ConnectionOutput(std::shared_ptr<buf::ByteReader> r) {
  return [r = std::move(r)](Connection& c) {
    c.reader_ = std::make_shared<buf::BufferedReader>(buf::NewReader(r));
  };
}
ConnectionOption ConnectionInputMulti(std::shared_ptr<buf::Writer> w) {
  return [w = std::move(w)](Connection& c) { c.writer_ = w; };
}
ConnectionOption ConnectionOutputMulti(std::shared_ptr<buf::Reader> r) {
  return
      [r = std::move(r)](Connection& c) { c.reader_ = std::make_shared<buf::BufferedReader>(r); };
}
ConnectionOption ConnectionOnClose(std::shared_ptr<buf::Closer> closer) {
  return [closer = std::move(closer)](Connection& c) { c.on_close_ = closer; };
}
ConnectionOption ConnectionLocalAddr(net::Destination addr) {
  return [addr](Connection& c) { c.local_ = addr; };
}
ConnectionOption ConnectionRemoteAddr(net::Destination addr) {
  return [addr](Connection& c) { c.remote_ = addr; };
}
ConnectionOption ConnectionDeadlines(DeadlineFunc read, DeadlineFunc write) {
  return [read = std::move(read), write = std::move(write)](Connection& c) {
    c.read_deadline_ = read;
    c.write_deadline_ = write;
  };
}

Connection::Connection() {
  local_.network = net::Network::TCP;
  remote_.network = net::Network::TCP;
}

Connection::~Connection() = default;

std::shared_ptr<Connection> NewConnection(std::vector<ConnectionOption> options) {
  auto c = std::make_shared<Connection>();
  for (auto& o : options) o(*c);
  return c;
}

asio::awaitable<Result<size_t>> Connection::Read(std::span<std::byte> dst) {
  if (!reader_) co_return Err(errors::Eof());
  co_return co_await reader_->Read(dst);
}

asio::awaitable<Result<buf::MultiBuffer>> Connection::ReadMultiBuffer() {
  if (!reader_) co_return Err(errors::Eof());
  co_return co_await reader_->ReadMultiBuffer();
}

asio::awaitable<Result<size_t>> Connection::Write(std::span<const std::byte> src) {
  if (closed_.load(std::memory_order_acquire) || !writer_) co_return Err(pipe::ErrClosedPipe());
  buf::MultiBuffer mb = buf::MergeBytes(buf::MultiBuffer(), src);
  if (Error e = co_await writer_->WriteMultiBuffer(std::move(mb))) co_return Err(e);
  co_return src.size();
}

asio::awaitable<Error> Connection::WriteMultiBuffer(buf::MultiBuffer mb) {
  if (closed_.load(std::memory_order_acquire) || !writer_) {
    mb.Release();
    co_return pipe::ErrClosedPipe();
  }
  co_return co_await writer_->WriteMultiBuffer(std::move(mb));
}

asio::awaitable<Error> Connection::CloseWrite() {
  if (!writer_) co_return Error();
  co_return co_await writer_->CloseWrite();
}

Error Connection::Close() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return Error();
  done_.Close();
  if (reader_) reader_->Close();
  if (auto* c = writer_ ? writer_->AsCloser() : nullptr) c->Close();
  if (on_close_) return on_close_->Close();
  return Error();
}

Error ChainedClosable::Close() {
  std::vector<Error> errs;
  for (auto& m : members_) {
    if (m) errs.push_back(m->Close());
  }
  return errors::Join(std::move(errs));
}

Error FuncCloser::Close() {
  if (done_.exchange(true, std::memory_order_acq_rel) || !fn_) return Error();
  return fn_();
}

asio::awaitable<Result<udp::Packet>> PacketConnOverConn::ReadPacket() {
  buf::Buffer b = buf::Buffer::New();
  auto room = b.Writable();
  auto n = co_await conn_->Read(room);
  if (!n) {
    b.Release();
    co_return Err(n.error());
  }
  b.Extend(int32_t(*n));
  udp::Packet p;
  p.payload = std::move(b);
  p.source = conn_->RemoteAddr();
  co_return p;
}

asio::awaitable<Error> PacketConnOverConn::WritePacket(udp::Packet p) {
  auto bytes = p.payload.Bytes();
  auto n = co_await conn_->Write(bytes);
  p.payload.Release();
  co_return n ? Error() : n.error();
}

std::shared_ptr<udp::UdpConn> NetConnToPacketConn(std::shared_ptr<buf::Conn> conn) {
  return std::make_shared<PacketConnOverConn>(std::move(conn));
}

}  // namespace quarl::cnc
