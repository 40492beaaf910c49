#pragma once

// Reader-writers assembled from parts, and wrappers that replay data already read from a stream
// (sniffed or cached bytes) before reading the stream itself.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <utility>

#include "common/buf/io.h"

namespace quarl::buf {

// A ReaderWriter made of a reader and a writer.
class RW : public ReaderWriter {
 public:
  RW(std::shared_ptr<buf::Reader> r, std::shared_ptr<buf::Writer> w)
      : r_(std::move(r)), w_(std::move(w)) {}
  boost::asio::awaitable<Result<MultiBuffer>> ReadMultiBuffer() override {
    return r_->ReadMultiBuffer();
  }
  boost::asio::awaitable<Error> WriteMultiBuffer(MultiBuffer mb) override {
    return w_->WriteMultiBuffer(std::move(mb));
  }
  boost::asio::awaitable<Error> CloseWrite() override { return w_->CloseWrite(); }
  // The parts, for a relay that unwraps them.
  const std::shared_ptr<buf::Reader>& Reader() const noexcept { return r_; }
  const std::shared_ptr<buf::Writer>& Writer() const noexcept { return w_; }

 private:
  std::shared_ptr<buf::Reader> r_;
  std::shared_ptr<buf::Writer> w_;
};

// A DdlReaderWriter made of a reader, a writer and a deadline setter (as a rule the connection).
// Without a setter, SetReadDeadline does nothing. It only forwards, so a relay may unwrap it to its
// reader and writer (and from there, layer by layer, down to a socket it can splice).
class RWD final : public DdlReaderWriter, public UnwrapReader, public UnwrapWriter {
 public:
  RWD(std::shared_ptr<buf::Reader> r, std::shared_ptr<buf::Writer> w,
      std::shared_ptr<ReadDeadliner> d)
      : r_(std::move(r)), w_(std::move(w)), d_(std::move(d)) {}
  boost::asio::awaitable<Result<MultiBuffer>> ReadMultiBuffer() override {
    return r_->ReadMultiBuffer();
  }
  boost::asio::awaitable<Error> WriteMultiBuffer(MultiBuffer mb) override {
    return w_->WriteMultiBuffer(std::move(mb));
  }
  boost::asio::awaitable<Error> CloseWrite() override { return w_->CloseWrite(); }
  Error SetReadDeadline(clock::TimePoint t) override {
    return d_ ? d_->SetReadDeadline(t) : Error();
  }
  UnwrapReader* AsUnwrapReader() override { return this; }
  Unwrap OkayToUnwrapReader() override { return Unwrap::kNow; }
  buf::Reader* InnerReader() override { return r_.get(); }
  UnwrapWriter* AsUnwrapWriter() override { return this; }
  Unwrap OkayToUnwrapWriter() override { return Unwrap::kNow; }
  buf::Writer* InnerWriter() override { return w_.get(); }
  // It forwards deadlines and nothing else.
  TimeoutReader* AsTimeoutReader() override { return nullptr; }
  Closer* AsCloser() override { return nullptr; }
  const std::shared_ptr<buf::Reader>& Reader() const noexcept { return r_; }
  const std::shared_ptr<buf::Writer>& Writer() const noexcept { return w_; }

 private:
  std::shared_ptr<buf::Reader> r_;
  std::shared_ptr<buf::Writer> w_;
  std::shared_ptr<ReadDeadliner> d_;
};

// A DdlReaderWriter over another one and held buffers: the first read returns the held buffers
// (when they hold bytes) and forgets them; everything else goes to the wrapped one.
class SecondDdlReaderWriter : public DdlReaderWriter {
 public:
  SecondDdlReaderWriter(std::shared_ptr<DdlReaderWriter> rw, MultiBuffer mb)
      : rw_(std::move(rw)), mb_(std::move(mb)) {}
  boost::asio::awaitable<Result<MultiBuffer>> ReadMultiBuffer() override;
  boost::asio::awaitable<Error> WriteMultiBuffer(MultiBuffer mb) override {
    return rw_->WriteMultiBuffer(std::move(mb));
  }
  boost::asio::awaitable<Error> CloseWrite() override { return rw_->CloseWrite(); }
  Error SetReadDeadline(clock::TimePoint t) override { return rw_->SetReadDeadline(t); }
  const std::shared_ptr<DdlReaderWriter>& Inner() const noexcept { return rw_; }

 private:
  std::shared_ptr<DdlReaderWriter> rw_;
  MultiBuffer mb_;
  bool first_ = true;
};

// A connection over another one and a held MultiBuffer: reads return the held bytes first, then
// read the wrapped connection; writes and everything else go to the wrapped connection.
class MbConn : public Conn {
 public:
  MbConn(std::shared_ptr<Conn> conn, MultiBuffer mb) : conn_(std::move(conn)), mb_(std::move(mb)) {}
  boost::asio::awaitable<Result<size_t>> Read(std::span<std::byte> dst) override;
  boost::asio::awaitable<Result<size_t>> Write(std::span<const std::byte> src) override {
    return conn_->Write(src);
  }
  boost::asio::awaitable<Error> CloseWrite() override { return conn_->CloseWrite(); }
  Error Close() override;
  Error SetReadDeadline(clock::TimePoint t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(clock::TimePoint t) override { return conn_->SetWriteDeadline(t); }
  // The wrapped connection's ends; no kernel socket, which would skip the held bytes.
  net::Destination LocalAddr() const override { return conn_->LocalAddr(); }
  net::Destination RemoteAddr() const override { return conn_->RemoteAddr(); }
  boost::asio::awaitable<net::Destination> ClientAddr() override { return conn_->ClientAddr(); }
  std::optional<net::Destination> KnownClientAddr() override { return conn_->KnownClientAddr(); }

  const std::shared_ptr<Conn>& Inner() const noexcept { return conn_; }
  // The held bytes not yet read.
  MultiBuffer& Mb() noexcept { return mb_; }
  // Takes the held bytes out; later reads go to the wrapped connection.
  MultiBuffer TakeMb() noexcept { return std::move(mb_); }

 private:
  std::shared_ptr<Conn> conn_;
  MultiBuffer mb_;
};

// A stream connection as a buffer writer that keeps its half-close: the connection itself when it
// writes buffers (so a relay can reach the socket underneath), else one write per buffer with
// CloseWrite ending the connection's writing side, so the end of one direction travels through.
std::shared_ptr<Writer> NewConnWriter(std::shared_ptr<Conn> conn);

}  // namespace quarl::buf
