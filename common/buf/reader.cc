/*
 * Turns byte streams into buffer streams and back, and cuts framed data out of them. Readers that
 * take in more than was asked for keep the surplus in a held list, which later calls use up before
 * the inner stream is read again. The length-framed readers rely on the free ReadFull for their
 * headers, and its two kinds of end-of-stream error tell a finished stream from a truncated one.
 */
#include "common/buf/reader.h"

#include <algorithm>

namespace quarl::buf {

boost::asio::awaitable<std::pair<MultiBuffer, Error>> ReadFrom(ByteReader& r) {
  MultiBuffer mb;
  for (;;) {
    Buffer b = Buffer::New();
    auto res = co_await r.Read(b.Writable());
    if (!res) {
      const Error& e = res.error();
      // Either kind of end counts as success here; any other error is returned together with the
      // bytes read before it.
      if (e == errors::Eof() || e == ErrUnexpectedEof())
        co_return std::pair{std::move(mb), Error()};
      co_return std::pair{std::move(mb), e};
    }
    b.Extend(int32_t(*res));
    // A read of zero bytes is no end: its buffer is dropped and the loop reads again.
    if (!b.IsEmpty()) mb.PushBack(std::move(b));
  }
}

Result<size_t> MultiBufferContainer::ReadNow(std::span<std::byte> dst) {
  // Tests for bytes, not buffers, so a list of only empty buffers is also the end.
  if (mb_.IsEmpty()) {
    mb_.Release();
    return Err(errors::Eof());
  }
  auto [rest, n] = SplitBytes(std::move(mb_), dst);
  mb_ = std::move(rest);
  return n;
}

// Does one read per call. A read of zero bytes gives a list with one empty buffer, not an error.
boost::asio::awaitable<Result<MultiBuffer>> SingleReader::ReadMultiBuffer() {
  Buffer b = Buffer::New();
  auto res = co_await r_->Read(b.Writable());
  if (!res) co_return Err(res.error());
  b.Extend(int32_t(*res));
  co_return MultiBuffer(std::move(b));
}

std::shared_ptr<Reader> NewReader(std::shared_ptr<ByteReader> r) {
  // self is taken before r is moved from. The returned pointer shares r's ownership but points at
  // its Reader side.
  if (Reader* self = r ? r->AsReader() : nullptr)
    return std::shared_ptr<Reader>(std::move(r), self);
  return std::make_shared<SingleReader>(std::move(r));
}

namespace {

// Lets a plain function answer with bytes it already has; the list lives in this coroutine's frame
// until it is awaited.
boost::asio::awaitable<Result<MultiBuffer>> Ready(MultiBuffer mb) { co_return std::move(mb); }

}  // namespace

// Plain functions where the answer is the inner reader's: its read is the frame awaited, with no
// frame of this layer around it.
boost::asio::awaitable<Result<MultiBuffer>> BufferedReader::ReadMultiBuffer() {
  // The held bytes leave held_ when this is called, not when the result is awaited.
  if (!held_.IsEmpty()) return Ready(std::move(held_));
  held_.Release();
  return r_->ReadMultiBuffer();
}

boost::asio::awaitable<Result<size_t>> BufferedReader::Read(std::span<std::byte> dst) {
  // Without this, a request for nothing could wait on the inner reader.
  if (dst.empty()) co_return size_t(0);
  if (held_.IsEmpty()) {
    held_.Release();
    // Inner reads may give empty chunks; only a byte or an error ends the wait.
    do {
      auto res = co_await r_->ReadMultiBuffer();
      if (!res) co_return Err(res.error());
      held_ = std::move(*res);
    } while (held_.IsEmpty());
  }
  auto [rest, n] = SplitBytes(std::move(held_), dst);
  held_ = std::move(rest);
  co_return n;
}

// Never waits or touches the inner reader, so 0 means that nothing is at hand, not that the stream
// ended.
size_t BufferedReader::ReadHeld(std::span<std::byte> dst) {
  if (dst.empty() || held_.IsEmpty()) return 0;
  auto [rest, n] = SplitBytes(std::move(held_), dst);
  held_ = std::move(rest);
  return n;
}

// Reads the inner reader at most once, and only when nothing is held. The result can be shorter
// than n, or empty if the inner chunk was.
boost::asio::awaitable<Result<MultiBuffer>> BufferedReader::ReadAtMost(int32_t n) {
  if (held_.IsEmpty()) {
    held_.Release();
    auto res = co_await r_->ReadMultiBuffer();
    if (!res) co_return Err(res.error());
    held_ = std::move(*res);
  }
  auto [rest, first] = SplitSize(std::move(held_), n);
  held_ = std::move(rest);
  co_return std::move(first);
}

boost::asio::awaitable<Error> BufferedReader::ReadFull(std::span<std::byte> dst) {
  // The qualifier is needed: inside the class, the plain name would find this member instead of
  // the free function.
  return buf::ReadFull(*this, dst);
}

Error BufferedReader::Close() {
  held_.Release();
  if (auto* c = r_ ? r_->AsCloser() : nullptr) return c->Close();
  return Error();
}

boost::asio::awaitable<Result<size_t>> MemoryReader::Read(std::span<std::byte> dst) {
  // Without recording, the inner awaitable is returned as it is, which saves a coroutine frame.
  if (!memorize_) return r_->Read(dst);
  return ReadRecorded(dst);
}

boost::asio::awaitable<Result<size_t>> MemoryReader::ReadRecorded(std::span<std::byte> dst) {
  auto res = co_await r_->Read(dst);
  // Stopped while the read waited: the bytes are the caller's alone.
  if (res && memorize_ && *res > 0) record_ = MergeBytes(std::move(record_), dst.first(*res));
  co_return res;
}

size_t MemoryReader::ReadHeld(std::span<std::byte> dst) {
  const size_t n = r_ ? r_->ReadHeld(dst) : 0;
  // Bytes taken this way must be recorded as well, or the record would have a gap.
  if (memorize_ && n > 0) record_ = MergeBytes(std::move(record_), dst.first(n));
  return n;
}

boost::asio::awaitable<Result<MultiBuffer>> MemoryReader::ReadMultiBuffer() {
  // The direct path bypasses the record, so it is open only while recording is off.
  if (!memorize_ && inner_) return inner_->ReadMultiBuffer();
  return ReadIntoBuffer();
}

boost::asio::awaitable<Result<MultiBuffer>> MemoryReader::ReadIntoBuffer() {
  Buffer b = Buffer::New();
  // Goes through this class's Read, not r_'s, so that the bytes are recorded.
  auto res = co_await Read(b.Writable());
  if (!res) co_return Err(res.error());
  b.Extend(int32_t(*res));
  co_return MultiBuffer(std::move(b));
}

boost::asio::awaitable<Result<MultiBuffer>> SizedReader::ReadMultiBuffer() {
  // A negative left_ means the length is still to be read. It comes high byte first: 0x01 0x2C
  // gives 256 + 44 = 300.
  if (left_ < 0) {
    std::byte len[2];
    if (Error e = co_await r_->ReadFull(len)) co_return Err(e);
    left_ = (int64_t(len[0]) << 8) | int64_t(len[1]);
  }
  if (left_ == 0) co_return Err(errors::Eof());
  // Asking for no more than left_ keeps whatever follows the sized part in r_ for its next user.
  auto res = co_await r_->ReadAtMost(int32_t(std::min<int64_t>(left_, INT32_MAX)));
  if (!res) {
    if (res.error() == errors::Eof()) co_return Err(ErrUnexpectedEof());
    co_return res;
  }
  // Counts what really came: 120 bytes of 300 leave 180 for later calls.
  left_ -= res->Len();
  co_return res;
}

boost::asio::awaitable<Result<MultiBuffer>> LengthPacketReader::ReadMultiBuffer() {
  std::byte len[2];
  if (Error e = co_await ReadFull(*r_, len)) {
    co_return Err(errors::Base("failed to read packet length", e));
  }
  // At most 65535, so the buffer is sized by n. A length of 0 gives a list with one empty buffer.
  const int32_t n = (int32_t(len[0]) << 8) | int32_t(len[1]);
  Buffer b = Buffer::NewForMinWritable(n);
  if (Error e = co_await ReadFull(*r_, b.Extend(n))) {
    co_return Err(errors::Base("failed to read packet payload", e));
  }
  co_return MultiBuffer(std::move(b));
}

boost::asio::awaitable<Error> ReadFull(ByteReader& r, std::span<std::byte> dst) {
  // What the reader holds first: a header read from a buffer that has it costs no Read frames.
  size_t got = r.ReadHeld(dst);
  while (got < dst.size()) {
    auto res = co_await r.Read(dst.subspan(got));
    if (!res) {
      // An end after some bytes is a truncated read, while an end before the first byte stays a
      // plain Eof. Held bytes count too: one held byte of a two-byte header, then the end, gives
      // ErrUnexpectedEof.
      if (got > 0 && res.error() == errors::Eof()) co_return ErrUnexpectedEof();
      co_return res.error();
    }
    got += *res;
  }
  co_return Error();
}

}  // namespace quarl::buf
