#pragma once

// The server side of an XHTTP upload: packet-up POSTs arrive in any order on their own requests
// and are put back in sequence here; a stream-up upload arrives as one reader that is read through.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <vector>

#include "common/errors/errors.h"
#include "common/sync/wait_queue.h"
#include "transport/protocols/splithttp/split_conn.h"

namespace quarl::splithttp {

// Either a stream-up upload (`reader`) or one packet-up body with its number.
struct Packet {
  std::shared_ptr<ClosableReader> reader;
  std::vector<std::byte> payload;
  uint64_t seq = 0;
};

class UploadQueue final : public ClosableReader {
 public:
  // `max_packets` bounds both the packets waiting for the reader and those held back early.
  explicit UploadQueue(size_t max_packets) : max_packets_(max_packets) {}
  ~UploadQueue() override;

  // Waits for room when the queue is full; fails with "packet queue closed" once the queue is
  // closed (also while waiting) and with "h.reader already exists" after a stream-up reader.
  boost::asio::awaitable<Error> Push(Packet p);
  // One reading task: the upload in sequence. Repeated packets are dropped; a gap that holds back
  // more than `max_packets` packets fails with "packet queue is too large". Ends with
  // errors::Eof() once the queue is closed.
  boost::asio::awaitable<Result<size_t>> Read(std::span<std::byte> dst) override;
  // Refuses further packets, drops those not read, wakes every waiter and closes a stream-up
  // reader (its result is returned).
  Error Close() override;

  // For tests: the packets waiting for the reader.
  size_t Pending() const;

 private:
  struct Later {
    bool operator()(const Packet& a, const Packet& b) const { return a.seq > b.seq; }
  };
  // The next packet from the POST handlers; none once the queue is closed.
  boost::asio::awaitable<Result<Packet>> Take();
  void HeapPush(Packet p);
  // Copies from `partial_`; moves the sequence on once it is used up.
  size_t CopyPartial(std::span<std::byte> dst);
  Packet HeapPop();

  const size_t max_packets_;
  mutable sync::WaitQueue waits_;
  // Under waits_.Mutex():
  std::deque<Packet> pushed_;
  std::shared_ptr<ClosableReader> reader_;
  bool nomore_ = false;
  bool closed_ = false;
  // The reading task's own:
  std::vector<Packet> heap_;
  uint64_t next_seq_ = 0;
  // The packet being read when a read took only part of it. It stays out of the heap so that a
  // repeat of its number waiting there is not read in its place.
  Packet partial_;
  size_t partial_offset_ = 0;
};

}  // namespace quarl::splithttp
