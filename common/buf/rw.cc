#include "common/buf/rw.h"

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

}  // namespace quarl::buf
