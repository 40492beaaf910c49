#include "common/buf/writer.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/buf/reader.h"

namespace quarl::buf {

boost::asio::awaitable<Error> WriteAllBytes(ByteWriter& w, std::span<const std::byte> src) {
  while (!src.empty()) {
    auto res = co_await w.Write(src);
    if (!res) co_return res.error();
    src = src.subspan(std::min(*res, src.size()));
  }
  co_return Error();
}

boost::asio::awaitable<std::pair<MultiBuffer, Error>> WriteMultiBuffer(ByteWriter& w,
                                                                       MultiBuffer mb) {
  auto& v = mb.Buffers();
  size_t i = 0;
  Error err;
  for (; i < v.size(); ++i) {
    if (!v[i].IsEmpty()) {
      auto res = co_await w.Write(v[i].Bytes());
      if (!res) {
        err = res.error();
        break;
      }
    }
    v[i].Release();
  }
  v.erase(v.begin(), v.begin() + ptrdiff_t(i));
  co_return std::pair{std::move(mb), err};
}

boost::asio::awaitable<Error> SequentialWriter::WriteMultiBuffer(MultiBuffer mb) {
  auto [rest, err] = co_await buf::WriteMultiBuffer(*w_, std::move(mb));
  rest.Release();
  co_return err;
}

std::shared_ptr<Writer> NewWriter(std::shared_ptr<ByteWriter> w) {
  if (auto self = std::dynamic_pointer_cast<Writer>(w)) return self;
  return std::make_shared<SequentialWriter>(std::move(w));
}

boost::asio::awaitable<Error> BufferedWriter::WriteMultiBuffer(MultiBuffer mb) {
  bool buffered;
  {
    std::lock_guard lock(mu_);
    buffered = buffered_;
  }
  if (!buffered) co_return co_await w_->WriteMultiBuffer(std::move(mb));
  for (Buffer& b : mb) {
    if (b.IsEmpty()) continue;
    auto res = co_await Write(b.Bytes());
    if (!res) co_return res.error();
  }
  co_return Error();
}

boost::asio::awaitable<Result<size_t>> BufferedWriter::Write(std::span<const std::byte> src) {
  const size_t total = src.size();
  for (;;) {
    MultiBuffer out;
    {
      std::lock_guard lock(mu_);
      if (!buffered_) break;
      if (held_.IsNull()) held_ = Buffer::New();
      src = src.subspan(held_.Write(src));
      if (!held_.IsFull()) co_return total;
      out.PushBack(std::move(held_));
    }
    if (Error e = co_await w_->WriteMultiBuffer(std::move(out))) co_return Err(e);
    if (src.empty()) co_return total;
  }
  if (!src.empty()) {
    if (Error e = co_await w_->WriteMultiBuffer(MergeBytes(MultiBuffer(), src))) co_return Err(e);
  }
  co_return total;
}

boost::asio::awaitable<Error> BufferedWriter::Flush() {
  MultiBuffer out;
  {
    std::lock_guard lock(mu_);
    if (held_.IsNull()) co_return Error();
    if (held_.IsEmpty()) {
      held_.Release();
      co_return Error();
    }
    out.PushBack(std::move(held_));
  }
  co_return co_await w_->WriteMultiBuffer(std::move(out));
}

boost::asio::awaitable<Error> BufferedWriter::SetBuffered(bool buffered) {
  {
    std::lock_guard lock(mu_);
    buffered_ = buffered;
  }
  if (!buffered) co_return co_await Flush();
  co_return Error();
}

boost::asio::awaitable<Error> BufferedWriter::CloseWrite() {
  if (Error e = co_await Flush()) co_return e;
  co_return co_await w_->CloseWrite();
}

Unwrap BufferedWriter::OkayToUnwrapWriter() {
  std::lock_guard lock(mu_);
  return !buffered_ && held_.IsEmpty() ? Unwrap::kNow : Unwrap::kNotYet;
}

boost::asio::awaitable<Error> MultiLengthPacketWriter::WriteMultiBuffer(MultiBuffer mb) {
  MultiBuffer out;
  for (Buffer& b : mb) {
    if (b.IsEmpty()) {
      b.Release();
      continue;
    }
    const int32_t n = b.Len();
    if (n > 0xffff) {
      // Only byte-pool buffers grow this long; their length does not fit the 2-byte prefix.
      co_return errors::New(fmt::format("packet too long for its length prefix: {}", n));
    }
    auto h = b.RetreatStart(2);
    h[0] = std::byte(n >> 8);
    h[1] = std::byte(n);
    out.PushBack(std::move(b));
  }
  mb.Buffers().clear();
  if (out.Size() == 0) co_return Error();
  co_return co_await w_->WriteMultiBuffer(std::move(out));
}

boost::asio::awaitable<Error> NoOpWriter::ReadFullFrom(ByteReader& r, int64_t n) {
  Buffer scratch = Buffer::New();
  while (n > 0) {
    auto chunk = scratch.Block().first(size_t(std::min<int64_t>(n, kSize)));
    if (Error e = co_await ReadFull(r, chunk)) co_return e;
    n -= int64_t(chunk.size());
  }
  co_return Error();
}

}  // namespace quarl::buf
