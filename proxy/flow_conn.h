#pragma once

// The stream connection that proxy clients return from ProxyDial: a buffer reader and writer over
// the tunnel to the proxy, with the deadline setter and the close of the connection underneath.

#include <functional>
#include <memory>

#include "common/buf/io.h"
#include "i/dial.h"

namespace quarl::proxy {

class FlowConn final : public i::FlowConn,
                       public virtual buf::ReadDeadliner,
                       public buf::UnwrapReader,
                       public buf::UnwrapWriter {
 public:
  using Action = std::function<Error()>;

  // `close` closes the whole connection; `close_write` runs before the writer's own CloseWrite.
  // Either may be empty.
  FlowConn(std::shared_ptr<buf::Reader> reader, std::shared_ptr<buf::Writer> writer,
           std::shared_ptr<buf::ReadDeadliner> read_deadline, Action close = {},
           Action close_write = {})
      : reader_(std::move(reader)),
        writer_(std::move(writer)),
        read_deadline_(std::move(read_deadline)),
        close_(std::move(close)),
        close_write_(std::move(close_write)) {}

  boost::asio::awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override {
    return reader_->ReadMultiBuffer();
  }
  boost::asio::awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override {
    return writer_->WriteMultiBuffer(std::move(mb));
  }
  // A failing close-write action keeps the writer open, so the caller can still retry or close.
  boost::asio::awaitable<Error> CloseWrite() override;
  Error SetReadDeadline(clock::TimePoint t) override {
    return read_deadline_ ? read_deadline_->SetReadDeadline(t) : Error();
  }
  Error Close() override { return close_ ? close_() : Error(); }

  // Nothing is buffered here, so a relay may always reach past this layer.
  buf::UnwrapReader* AsUnwrapReader() override { return this; }
  buf::Unwrap OkayToUnwrapReader() override { return buf::Unwrap::kNow; }
  buf::Reader* InnerReader() override { return reader_.get(); }
  buf::UnwrapWriter* AsUnwrapWriter() override { return this; }
  buf::Unwrap OkayToUnwrapWriter() override { return buf::Unwrap::kNow; }
  buf::Writer* InnerWriter() override { return writer_.get(); }

 private:
  std::shared_ptr<buf::Reader> reader_;
  std::shared_ptr<buf::Writer> writer_;
  std::shared_ptr<buf::ReadDeadliner> read_deadline_;
  Action close_;
  Action close_write_;
};

}  // namespace quarl::proxy
