/*
 * Adapts a call that carries whole messages to a connection that reads and writes bytes or
 * buffers. Reads go from the call through the Hunk or MultiHunk decoder into buffers that either
 * borrow the message or copy it; writes are framed and sent as one batch. TunnelConn wraps one of
 * the two reader-writers, chosen at compile time, and adds the remote address, the leftovers of
 * byte reads and the release callback. Reads share unguarded state (the current message, the
 * position in it, the leftovers), so they must follow one another; only the release callback is
 * under a lock.
 */
#include "transport/protocols/grpc/tunnel.h"

#include <mutex>
#include <utility>

#include "common/pipe/pipe.h"

namespace quarl::grpctransport {

namespace asio = boost::asio;

namespace {

// A buffer over `bytes` that keeps their message alive until it is released.
buf::Buffer Borrow(const Message& msg, std::span<std::byte> bytes) {
  // The callback holds its own reference to the block, so the bytes outlive the Message they came
  // from. Several buffers may borrow from one block, which is freed when the last reference goes.
  auto block = msg.block;
  return buf::Buffer::FromBytes(bytes, [block]() mutable { block.reset(); });
}

// The end of the stream passes unchanged, so callers can compare it directly. Other causes are
// joined to the fixed text and can still be found with errors::Is.
Error FetchError(const Error& cause) {
  if (errors::Is(cause, errors::Eof())) return cause;
  return errors::Join(errors::New(std::string(kFetchFailed)), cause);
}

}  // namespace

asio::awaitable<Error> HunkReaderWriter::Fetch() {
  auto m = co_await hc_->Recv();
  if (!m) co_return FetchError(m.error());
  auto data = ParseHunk(m->bytes);
  // Parsed before any member changes, so a bad Hunk leaves the previous state as it was. The span
  // points into the shared block and therefore stays valid when the message is moved into msg_.
  if (!data) co_return FetchError(data.error());
  msg_ = std::move(*m);
  buf_ = *data;
  index_ = 0;
  co_return Error();
}

asio::awaitable<Result<buf::MultiBuffer>> HunkReaderWriter::ReadMultiBuffer() {
  if (done_.Done()) co_return Err(errors::Eof());
  // Handed out once: the exchange clears the error, and the read after this one goes on with the
  // next message.
  if (deferred_) co_return Err(std::exchange(deferred_, Error()));
  if (index_ >= buf_.size()) {
    if (Error e = co_await Fetch()) co_return Err(e);
  }
  // Tests the length of the whole Hunk, not of what is left, so the tail of a large Hunk that was
  // partly read is borrowed too. An empty Hunk fails the test and falls through to Read, which
  // waits for the next one with data.
  if (buf_.size() >= kBorrowBytes) {
    buf::Buffer b = Borrow(msg_, buf_.subspan(index_));
    index_ = buf_.size();
    co_return buf::MultiBuffer(std::move(b));
  }
  buf::Buffer b = buf::Buffer::New();
  auto n = co_await Read(b.Writable());
  if (!n) co_return Err(n.error());
  b.Extend(static_cast<int32_t>(*n));
  co_return buf::MultiBuffer(std::move(b));
}

void HunkReaderWriter::TakeBuffered(buf::MultiBuffer& mb, int32_t limit) {
  // Nothing may be added while the current Hunk has unread bytes, or later data would overtake
  // them. The length is checked before each Hunk is taken, so the result can pass the limit by
  // part of one Hunk.
  while (!done_.Done() && !deferred_ && mb.Len() < limit && index_ >= buf_.size()) {
    auto m = hc_->TryRecv();
    if (!m) return;
    auto data = ParseHunk(m->bytes);
    if (!data) {
      // The good data already in `mb` must still reach the caller, so the error waits for the next
      // read.
      deferred_ = FetchError(data.error());
      return;
    }
    if (data->empty()) continue;
    if (data->size() >= kBorrowBytes) {
      mb.PushBack(Borrow(*m, *data));
    } else {
      buf::Buffer b = buf::Buffer::New();
      // The count written is not looked at, so a Hunk shorter than kBorrowBytes has to fit one
      // fresh buffer. Keep this in mind before raising that constant.
      b.Write(*data);
      mb.PushBack(std::move(b));
    }
  }
}

asio::awaitable<Result<size_t>> HunkReaderWriter::Read(std::span<std::byte> p) {
  if (done_.Done()) co_return Err(errors::Eof());
  if (deferred_) co_return Err(std::exchange(deferred_, Error()));
  // A loop, because an empty Hunk carries no data and must not show up as a read of zero bytes.
  while (index_ >= buf_.size()) {
    if (Error e = co_await Fetch()) co_return Err(e);
  }
  size_t n = std::min(buf_.size() - index_, p.size());
  std::copy_n(buf_.data() + index_, n, p.data());
  index_ += n;
  if (index_ >= buf_.size()) {
    // All read: the message can go now rather than at the next fetch.
    msg_ = {};
    buf_ = {};
    index_ = 0;
  }
  co_return n;
}

asio::awaitable<Result<size_t>> HunkReaderWriter::Write(std::span<const std::byte> p) {
  if (done_.Done()) co_return Err(pipe::ErrClosedPipe());
  // An empty write sends nothing, not even an empty message. Other writes report either the full
  // length or an error, never a partial count.
  if (p.empty()) co_return size_t{0};
  Error e = co_await hc_->Send(FrameHunkCopy(p));
  if (e) co_return Err(errors::Wrap("failed to send data over gRPC tunnel: {}", e));
  co_return p.size();
}

asio::awaitable<Error> HunkReaderWriter::WriteBuffers(buf::MultiBuffer mb) {
  if (done_.Done()) {
    mb.Release();
    co_return pipe::ErrClosedPipe();
  }
  buf::MultiBuffer framed = FrameHunks(std::move(mb));
  if (framed.IsEmpty()) co_return Error();
  Error e = co_await hc_->Send(std::move(framed));
  if (e) co_return errors::Wrap("failed to send data over gRPC tunnel: {}", e);
  co_return Error();
}

Error HunkReaderWriter::Close() {
  // `done_` is closed only when the call has no sending side to end. On a client it stays open,
  // which is what lets reads go on after Close.
  if (cancel_) cancel_();
  if (hc_->CanCloseSend()) return hc_->CloseSend();
  return done_.Close();
}

asio::awaitable<Result<buf::MultiBuffer>> MultiHunkReaderWriter::ReadMultiBuffer() {
  if (done_.Done()) co_return Err(errors::Eof());
  auto m = co_await hc_->Recv();
  if (!m) co_return Err(FetchError(m.error()));
  auto items = ParseMultiHunk(m->bytes);
  if (!items) co_return Err(FetchError(items.error()));
  buf::MultiBuffer mb;
  for (auto item : *items) {
    // A message with only empty items gives an empty result without an error; TunnelConn::Read
    // loops over such results.
    if (item.empty()) continue;
    if (item.size() >= kBorrowBytes) {
      mb.PushBack(Borrow(*m, item));
    } else {
      buf::Buffer b = buf::Buffer::New();
      b.Write(item);
      mb.PushBack(std::move(b));
    }
  }
  co_return mb;
}

asio::awaitable<Error> MultiHunkReaderWriter::WriteMultiBuffer(buf::MultiBuffer mb) {
  if (done_.Done()) {
    mb.Release();
    co_return pipe::ErrClosedPipe();
  }
  buf::MultiBuffer framed =
      hunk_writes_ ? FrameHunks(std::move(mb)) : FrameMultiHunks(std::move(mb));
  if (framed.IsEmpty()) co_return Error();
  // Unlike in the single mode, a send error is returned as it is, without added text.
  co_return co_await hc_->Send(std::move(framed));
}

Error MultiHunkReaderWriter::Close() {
  if (cancel_) cancel_();
  if (hc_->CanCloseSend()) return hc_->CloseSend();
  return done_.Close();
}

net::Destination RemoteAddrOf(const Call& call) {
  net::Destination addr = call.Peer();
  if (!addr.IsValid()) addr = net::TCPDestination(net::Address::AnyIP(), net::Port(0));
  if (const std::string* v = call.Metadata("x-real-ip")) {
    net::Address ip = net::ParseIPFromString(*v);
    if (ip.IsIP()) addr = net::TCPDestination(std::move(ip), net::Port(0));
  }
  return addr;
}

namespace {

// The connection over one reader-writer; RW is HunkReaderWriter or MultiHunkReaderWriter.
template <class RW>
class TunnelConn final : public buf::Conn, public buf::Reader, public buf::Writer {
 public:
  // `extra` carries the `hunk_writes` flag for MultiHunkReaderWriter and is empty otherwise.
  template <class... Extra>
  TunnelConn(std::shared_ptr<Call> hc, std::function<void()> cancel, std::function<void()> release,
             Extra... extra)
      : remote_(RemoteAddrOf(*hc)),
        rw_(std::move(hc), std::move(cancel), extra...),
        release_(std::move(release)) {}
  ~TunnelConn() override {
    // Empty if Close has already run it, which keeps the callback to one run.
    if (release_) release_();
  }

  asio::awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override {
    // Bytes left by an earlier byte read come first, so the two kinds of read can be mixed without
    // reordering data.
    if (!held_.IsEmpty()) co_return std::move(held_);
    auto mb = co_await rw_.ReadMultiBuffer();
    if constexpr (std::is_same_v<RW, HunkReaderWriter>) {
      if (mb) rw_.TakeBuffered(*mb, kReadBatchBytes);
    }
    co_return mb;
  }

  asio::awaitable<Result<size_t>> Read(std::span<std::byte> dst) override {
    if constexpr (std::is_same_v<RW, HunkReaderWriter>) {
      co_return co_await rw_.Read(dst);
    } else {
      while (held_.IsEmpty()) {
        auto mb = co_await rw_.ReadMultiBuffer();
        if (!mb) co_return Err(mb.error());
        held_ = std::move(*mb);
      }
      auto [rest, n] = buf::SplitBytes(std::move(held_), dst);
      held_ = std::move(rest);
      co_return n;
    }
  }

  asio::awaitable<Result<size_t>> Write(std::span<const std::byte> src) override {
    if constexpr (std::is_same_v<RW, HunkReaderWriter>) {
      co_return co_await rw_.Write(src);
    } else {
      buf::MultiBuffer mb;
      for (auto rest = src; !rest.empty();) {
        buf::Buffer b = buf::Buffer::New();
        // Write takes what fits and returns the count, so a long `src` spreads over several
        // buffers, which WriteMultiBuffer then frames.
        rest = rest.subspan(b.Write(rest));
        mb.PushBack(std::move(b));
      }
      Error e = co_await rw_.WriteMultiBuffer(std::move(mb));
      if (e) co_return Err(e);
      co_return src.size();
    }
  }

  asio::awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override {
    if constexpr (std::is_same_v<RW, HunkReaderWriter>) {
      co_return co_await rw_.WriteBuffers(std::move(mb));
    } else {
      co_return co_await rw_.WriteMultiBuffer(std::move(mb));
    }
  }

  // Neither message kind has a half close of its own: the sending direction ends with Close.
  asio::awaitable<Error> CloseWrite() override { co_return Error(); }

  Error SetReadDeadline(clock::TimePoint t) override {
    rw_.Hc().SetReadDeadline(t);
    return {};
  }
  Error SetWriteDeadline(clock::TimePoint t) override {
    rw_.Hc().SetWriteDeadline(t);
    return {};
  }

  Error Close() override {
    Error e = rw_.Close();
    std::function<void()> release;
    {
      // The swap lets only one of several concurrent Close calls obtain the callback. It runs
      // after the lock is dropped, so a callback that calls Close again does not deadlock on
      // `mu_`.
      std::lock_guard lock(mu_);
      release.swap(release_);
    }
    if (release) release();
    return e;
  }

  // An empty TCP address: the call has no local end of its own.
  net::Destination LocalAddr() const override {
    return net::TCPDestination(net::Address::AnyIP(), net::Port(0));
  }
  net::Destination RemoteAddr() const override { return remote_; }

 private:
  // Must stay declared before `rw_`: members are initialised in this order, and the address is
  // read from the call before the pointer to it is moved into `rw_`.
  const net::Destination remote_;
  RW rw_;
  buf::MultiBuffer held_;  // multi mode: what a byte read left over
  std::mutex mu_;
  std::function<void()> release_;
};

}  // namespace

std::shared_ptr<buf::Conn> NewSharedPathConn(std::shared_ptr<Call> hc,
                                             std::function<void()> cancel) {
  // No release callback; the last argument turns on `hunk_writes`.
  return std::make_shared<TunnelConn<MultiHunkReaderWriter>>(std::move(hc), std::move(cancel),
                                                             std::function<void()>(), true);
}

std::shared_ptr<buf::Conn> NewHunkConn(std::shared_ptr<Call> hc, std::function<void()> cancel,
                                       std::function<void()> release) {
  return std::make_shared<TunnelConn<HunkReaderWriter>>(std::move(hc), std::move(cancel),
                                                        std::move(release));
}

std::shared_ptr<buf::Conn> NewMultiHunkConn(std::shared_ptr<Call> hc, std::function<void()> cancel,
                                            std::function<void()> release) {
  return std::make_shared<TunnelConn<MultiHunkReaderWriter>>(std::move(hc), std::move(cancel),
                                                             std::move(release));
}

}  // namespace quarl::grpctransport
