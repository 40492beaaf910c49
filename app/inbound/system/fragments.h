#pragma once

// IP fragments from the TUN put back together. The kernel fragments what an application sends
// past the device's MTU (a large UDP datagram, a large ping), and both TUN stacks look at
// transport headers, which only the first fragment carries and which only the whole datagram
// makes sense of. A fragment is never handed on as a packet of its own: it is held until its
// datagram is whole, or dropped (and counted).
//
// Bounds: the bytes held over all datagrams and the number of datagrams in progress; a datagram
// that would pass either pushes the oldest out. A datagram not whole within the time-out (the
// injectable clock's) is dropped when the next fragment arrives or on Expire.
//
// IPv4 fragments, and IPv6 fragments whose fragment header directly follows the fixed header
// (as hosts send them), are taken; overlapping fragments end their datagram (duplicates are
// ignored). Safe from any thread.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/buf/buffer.h"
#include "common/clock/clock.h"
#include "common/gtcpip/gtcpip.h"

namespace quarl::system {

struct FragmentLimits {
  size_t max_bytes = 4 << 20;
  size_t max_datagrams = 256;
  clock::Duration timeout = std::chrono::seconds(30);
};

struct FragmentCounters {
  std::atomic<uint64_t> fragments{0};    // fragments taken
  std::atomic<uint64_t> reassembled{0};  // whole datagrams handed on
  std::atomic<uint64_t> dropped{0};      // fragments refused: malformed, overlapping, too large
  std::atomic<uint64_t> expired{0};      // datagrams dropped by the time-out
  std::atomic<uint64_t> evicted{0};      // datagrams pushed out by the bounds
};

class Reassembler {
 public:
  explicit Reassembler(FragmentLimits limits = {}) : limits_(limits) {}

  // Whether the packet is a fragment: IPv4 with more fragments or an offset, IPv6 with a
  // fragment header.
  static bool IsFragment(const gtcpip::IPPacket& v) noexcept;

  // Takes a fragment (`v` views `b`). Returns the whole datagram, in a buffer of its own, once
  // its last missing fragment arrived; a null buffer while it is held or when it was dropped.
  buf::Buffer Add(buf::Buffer b, const gtcpip::IPPacket& v);
  // Drops the datagrams past the time-out.
  void Expire();

  size_t Datagrams() const;
  size_t BytesHeld() const;
  const FragmentCounters& Stats() const { return stats_; }

 private:
  struct Pending {
    clock::TimePoint started;
    std::vector<uint8_t> header;  // from the fragment at offset 0: the packet's header
    uint8_t next = 0;             // IPv6: the protocol after the fragment header
    bool have_last = false;
    size_t total = 0;  // the payload's length, once the last fragment gave it
    size_t bytes = 0;
    std::map<uint32_t, std::vector<uint8_t>> parts;  // by offset
  };
  void ExpireLocked(clock::TimePoint now);
  void Erase(std::unordered_map<std::string, Pending>::iterator it);
  bool EvictOldestExcept(const std::string& keep);

  const FragmentLimits limits_;
  FragmentCounters stats_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Pending> pending_;
  size_t bytes_ = 0;
};

}  // namespace quarl::system
