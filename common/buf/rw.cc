#include "common/buf/rw.h"

#include "common/buf/writer.h"

namespace quarl::buf {

boost::asio::awaitable<Result<MultiBuffer>> SecondDdlReaderWriter::ReadMultiBuffer() {
  if (first_) {
    first_ = false;
    if (!mb_.IsEmpty()) co_return std::move(mb_);
    mb_.Release();
  }
  co_return co_await rw_->ReadMultiBuffer();
}

boost::asio::awaitable<Result<size_t>> MbConn::Read(std::span<std::byte> dst) {
  if (!mb_.IsEmpty() && !dst.empty()) {
    auto [rest, n] = SplitBytes(std::move(mb_), dst);
    mb_ = std::move(rest);
    co_return n;
  }
  mb_.Release();
  co_return co_await conn_->Read(dst);
}

Error MbConn::Close() {
  mb_.Release();
  return conn_->Close();
}

namespace {

class ConnWriter final : public SequentialWriter {
 public:
  explicit ConnWriter(std::shared_ptr<Conn> conn)
      : SequentialWriter(conn), conn_(std::move(conn)) {}
  boost::asio::awaitable<Error> CloseWrite() override { return conn_->CloseWrite(); }

 private:
  std::shared_ptr<Conn> conn_;
};

}  // namespace

std::shared_ptr<Writer> NewConnWriter(std::shared_ptr<Conn> conn) {
  if (Writer* self = conn ? conn->AsWriter() : nullptr)
    return std::shared_ptr<Writer>(std::move(conn), self);
  return std::make_shared<ConnWriter>(std::move(conn));
}

}  // namespace quarl::buf
