#pragma once

// The tunnel connection: one open call (call.h) seen as a stream connection of the core. In
// single mode every buffer written goes out as one `Hunk` and every `Hunk` received is read in
// turn (HunkReaderWriter); in multi mode one write is one `MultiHunk` of all its buffers
// (MultiHunkReaderWriter).
//
// Received data of at least kBorrowBytes is handed on in place, as buffers that borrow the
// received message; shorter data is copied into pooled buffers. Written buffers carry their own
// message heads in their headroom, so nothing is copied on the way out either.
//
// Closing: a client call only ends its sending direction (the server's data can still be read,
// until the server ends the call); a server call runs its cancel function, which lets the call's
// handler end it with success, and from then on reads give the end of the stream and writes the
// closed-pipe error.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <span>

#include "common/buf/io.h"
#include "common/done/done.h"
#include "transport/protocols/grpc/call.h"

namespace quarl::grpctransport {

// Received data at least this long is handed on without copying.
inline constexpr size_t kBorrowBytes = 8132;
// A single-mode read hands on up to this much of what has already arrived.
inline constexpr int32_t kReadBatchBytes = 256 * 1024;

class HunkReaderWriter {
 public:
  HunkReaderWriter(std::shared_ptr<Call> hc, std::function<void()> cancel)
      : hc_(std::move(hc)), cancel_(std::move(cancel)) {}

  boost::asio::awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer();
  // Adds to `mb` what Hunks already received hold, while it is shorter than `limit`, without
  // waiting (a relay then moves many Hunks at once instead of one per read).
  void TakeBuffered(buf::MultiBuffer& mb, int32_t limit);
  boost::asio::awaitable<Result<size_t>> Read(std::span<std::byte> p);
  boost::asio::awaitable<Result<size_t>> Write(std::span<const std::byte> p);
  // One Hunk per non-empty buffer, sent together.
  boost::asio::awaitable<Error> WriteBuffers(buf::MultiBuffer mb);
  Error Close();
  Call& Hc() { return *hc_; }

 private:
  boost::asio::awaitable<Error> Fetch();

  std::shared_ptr<Call> hc_;
  std::function<void()> cancel_;
  done::Instance done_;
  Message msg_;  // keeps `buf_` alive
  std::span<std::byte> buf_;
  size_t index_ = 0;
  Error deferred_;  // a bad Hunk TakeBuffered came to, for the next read
};

class MultiHunkReaderWriter {
 public:
  // With `hunk_writes` every buffer goes out as a message of one item, which reads as a Hunk as
  // well (for a path that serves both kinds).
  MultiHunkReaderWriter(std::shared_ptr<Call> hc, std::function<void()> cancel,
                        bool hunk_writes = false)
      : hc_(std::move(hc)), cancel_(std::move(cancel)), hunk_writes_(hunk_writes) {}

  boost::asio::awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer();
  boost::asio::awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb);
  Error Close();
  Call& Hc() { return *hc_; }

 private:
  std::shared_ptr<Call> hc_;
  std::function<void()> cancel_;
  const bool hunk_writes_;
  done::Instance done_;
};

// The remote address of a call: the "x-real-ip" metadata when it is an IP literal (port 0), else
// the call's peer, else 0.0.0.0:0.
net::Destination RemoteAddrOf(const Call& call);

// Builds the tunnel connection over `hc`. `cancel` (server calls) ends the call's handler;
// `release`, when given, runs once: at the first Close, or at destruction without one.
std::shared_ptr<buf::Conn> NewHunkConn(std::shared_ptr<Call> hc, std::function<void()> cancel,
                                       std::function<void()> release = {});
std::shared_ptr<buf::Conn> NewMultiHunkConn(std::shared_ptr<Call> hc, std::function<void()> cancel,
                                            std::function<void()> release = {});
// A server connection for a path that both kinds of client call: a Hunk is a MultiHunk of one
// item, so it reads MultiHunks and writes one-item messages, which either kind of client reads
// whole.
std::shared_ptr<buf::Conn> NewSharedPathConn(std::shared_ptr<Call> hc,
                                             std::function<void()> cancel);

// The text of the end of a failed fetch.
inline constexpr std::string_view kFetchFailed = "failed to fetch hunk from gRPC tunnel";

}  // namespace quarl::grpctransport
