#include "common/buf/writer.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/buf/reader.h"
#include "common/errors/check.h"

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
  if (Writer* self = w ? w->AsWriter() : nullptr)
    return std::shared_ptr<Writer>(std::move(w), self);
  return std::make_shared<SequentialWriter>(std::move(w));
}

BufferedWriter::InUse::InUse(std::atomic<bool>& flag) noexcept : flag_(&flag) {
  const bool was_in_use = flag.exchange(true, std::memory_order_acquire);
  KIVO_DEBUG_CHECK(!was_in_use, "BufferedWriter driven by two operations at once");
  if (was_in_use) flag_ = nullptr;  // the operation under way clears it
}

BufferedWriter::InUse::~InUse() {
  if (flag_) flag_->store(false, std::memory_order_release);
}

boost::asio::awaitable<Error> BufferedWriter::WriteMultiBuffer(MultiBuffer mb) {
  InUse in_use(in_use_);
  if (!buffered_) co_return co_await w_->WriteMultiBuffer(std::move(mb));
  for (Buffer& b : mb) {
    if (b.IsEmpty()) continue;
    auto res = co_await WriteBytes(b.Bytes());
    if (!res) co_return res.error();
  }
  co_return Error();
}

boost::asio::awaitable<Result<size_t>> BufferedWriter::Write(std::span<const std::byte> src) {
  InUse in_use(in_use_);
  co_return co_await WriteBytes(src);
}

boost::asio::awaitable<Result<size_t>> BufferedWriter::WriteBytes(std::span<const std::byte> src) {
  const size_t total = src.size();
  while (buffered_) {
    if (held_.IsNull()) held_ = Buffer::New();
    src = src.subspan(held_.Write(src));
    if (!held_.IsFull()) co_return total;
    if (Error e = co_await w_->WriteMultiBuffer(MultiBuffer(std::move(held_)))) co_return Err(e);
    if (src.empty()) co_return total;
  }
  if (!src.empty()) {
    if (Error e = co_await w_->WriteMultiBuffer(MergeBytes(MultiBuffer(), src))) co_return Err(e);
  }
  co_return total;
}

boost::asio::awaitable<Error> BufferedWriter::Flush() {
  InUse in_use(in_use_);
  co_return co_await FlushHeld();
}

boost::asio::awaitable<Error> BufferedWriter::FlushHeld() {
  if (held_.IsNull()) co_return Error();
  if (held_.IsEmpty()) {
    held_.Release();
    co_return Error();
  }
  co_return co_await w_->WriteMultiBuffer(MultiBuffer(std::move(held_)));
}

boost::asio::awaitable<Error> BufferedWriter::SetBuffered(bool buffered) {
  InUse in_use(in_use_);
  buffered_ = buffered;
  if (!buffered) co_return co_await FlushHeld();
  co_return Error();
}

boost::asio::awaitable<Error> BufferedWriter::CloseWrite() {
  InUse in_use(in_use_);
  if (Error e = co_await FlushHeld()) co_return e;
  co_return co_await w_->CloseWrite();
}

Unwrap BufferedWriter::OkayToUnwrapWriter() {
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
