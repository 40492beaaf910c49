/*
 * Joins two pipes crosswise into a pair of links and puts a byte or datagram connection on top. A
 * Link holds no data and only forwards: reads go to one pipe, writes to the other, and closing or
 * interrupting reaches both. LinkConn pulls whole MultiBuffers from its link into pending_ and
 * hands them out piecemeal, so a read goes to the link only once pending_ is empty.
 */
#include "common/pipe/link.h"

#include <algorithm>
#include <cstring>

namespace quarl::pipe {

namespace asio = boost::asio;
using buf::Buffer;
using buf::MultiBuffer;

asio::awaitable<Result<MultiBuffer>> Link::ReadMultiBuffer() { return in_->ReadMultiBuffer(); }

asio::awaitable<Result<MultiBuffer>> Link::ReadMultiBufferTimeout(clock::Duration timeout) {
  return in_->ReadMultiBufferTimeout(timeout);
}

asio::awaitable<Error> Link::WriteMultiBuffer(MultiBuffer mb) {
  return out_->WriteMultiBuffer(std::move(mb));
}

asio::awaitable<Error> Link::CloseWrite() { co_return out_->Close(); }

Error Link::SetReadDeadline(clock::TimePoint t) {
  in_->SetReadDeadline(t);
  return Error();
}

Error Link::SetWriteDeadline(clock::TimePoint t) {
  out_->SetWriteDeadline(t);
  return Error();
}

void Link::Interrupt(Error err) {
  // The first pipe gets a copy, since the error is still needed for the second.
  in_->Interrupt(err);
  out_->Interrupt(std::move(err));
}

Error Link::Close() {
  in_->Close();
  out_->Close();
  return Error();
}

namespace {
struct LinkPair {
  // Each end reads the pipe the other writes, so the two links take the same pipes in opposite
  // order.
  LinkPair(int32_t limit, bool discard, bool in_place)
      : a_to_b(limit, discard, in_place),
        b_to_a(limit, discard, in_place),
        a(&b_to_a, &a_to_b),
        b(&a_to_b, &b_to_a) {}
  Pipe a_to_b;
  Pipe b_to_a;
  Link a;
  Link b;
};
}  // namespace

std::pair<std::shared_ptr<Link>, std::shared_ptr<Link>> NewLinks(int32_t limit, bool discard,
                                                                 bool wake_reader_in_place) {
  auto pair = std::make_shared<LinkPair>(limit, discard, wake_reader_in_place);
  // An end dropped without Close is closed then, so the other end never waits for it forever.
  auto end = [&pair](Link* l) {
    // The deleter frees nothing itself: it closes the end, and its copy of `pair` keeps both pipes
    // and both links in memory while either end is held.
    return std::shared_ptr<Link>(l, [pair](Link* dropped) { dropped->Close(); });
  };
  return {end(&pair->a), end(&pair->b)};
}

asio::awaitable<Error> LinkConn::Fill() {
  // Loops so that a successful read without data is not passed on; after an error pending_ is
  // still empty.
  while (pending_.IsEmpty()) {
    auto r = co_await link->ReadMultiBuffer();
    if (!r) co_return r.error();
    pending_ = std::move(*r);
  }
  co_return Error();
}

asio::awaitable<Result<size_t>> LinkConn::Read(std::span<std::byte> dst) {
  // Returns before Fill, so in datagram mode an empty destination does not use up a datagram.
  if (dst.empty()) co_return size_t{0};
  if (Error err = co_await Fill()) co_return Err(err);
  if (!udp) {
    auto [rest, n] = buf::SplitBytes(std::move(pending_), dst);
    pending_ = std::move(rest);
    co_return n;
  }
  auto [rest, first] = buf::SplitFirst(std::move(pending_));
  pending_ = std::move(rest);
  // A 15-byte datagram read into 6 bytes gives n = 6; the other 9 go away with `first`, and the
  // next read starts at the next buffer.
  size_t n = std::min(dst.size(), static_cast<size_t>(first.Len()));
  std::memcpy(dst.data(), first.Bytes().data(), n);
  co_return n;
}

asio::awaitable<Result<MultiBuffer>> LinkConn::ReadMultiBuffer() {
  if (Error err = co_await Fill()) co_return Err(err);
  if (!udp) co_return std::exchange(pending_, MultiBuffer());
  auto [rest, first] = buf::SplitFirst(std::move(pending_));
  pending_ = std::move(rest);
  co_return MultiBuffer(std::move(first));
}

asio::awaitable<Result<size_t>> LinkConn::Write(std::span<const std::byte> src) {
  if (src.empty()) co_return size_t{0};
  MultiBuffer mb;
  if (udp) {
    // No datagram is larger than this; refusing more keeps a caller's mistake from becoming a huge
    // allocation.
    constexpr size_t kMaxDatagram = 65535;
    if (src.size() > kMaxDatagram) {
      co_return Err(errors::New(fmt::format("datagram too large: {} bytes", src.size())));
    }
    Buffer b = Buffer::NewForMinWritable(static_cast<int32_t>(src.size()));
    b.Write(src);
    mb.PushBack(std::move(b));
  } else {
    mb = buf::MergeBytes(std::move(mb), src);
  }
  if (Error err = co_await link->WriteMultiBuffer(std::move(mb))) co_return Err(err);
  // The full size is reported even when a discarding pipe dropped the data, because the pipe
  // returns success for that.
  co_return src.size();
}

asio::awaitable<Error> LinkConn::WriteMultiBuffer(MultiBuffer mb) {
  return link->WriteMultiBuffer(std::move(mb));
}

asio::awaitable<Error> LinkConn::CloseWrite() { return link->CloseWrite(); }

Error LinkConn::SetReadDeadline(clock::TimePoint t) { return link->SetReadDeadline(t); }

Error LinkConn::SetWriteDeadline(clock::TimePoint t) { return link->SetWriteDeadline(t); }

Error LinkConn::Close() {
  pending_.Release();
  return link->Close();
}

}  // namespace quarl::pipe
