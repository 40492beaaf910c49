#pragma once

// The receive side's replay window over transport counters: the greatest counter seen and a map of
// the 2,048 counters up to it. A counter is new when it is above the greatest, or within the window
// and not yet seen. Callers check before they open a message and mark it only once it opened, so a
// forged message never moves the window.

#include <array>
#include <cstdint>

namespace quarl::wireguard::engine {

// Counters from this one on are refused: a session ends before its nonces could repeat.
inline constexpr uint64_t kRejectAfterMessages = UINT64_MAX - (uint64_t{1} << 13);

class ReplayWindow {
 public:
  static constexpr uint64_t kSize = 2048;

  // Whether `counter` would be accepted now.
  bool Check(uint64_t counter) const;
  // Accepts `counter` (false when Check would refuse it).
  bool Mark(uint64_t counter);

 private:
  static constexpr uint64_t kBlocks = kSize / 64 + 1;
  std::array<uint64_t, kBlocks> bits_{};
  uint64_t greatest_ = 0;
  bool any_ = false;
};

}  // namespace quarl::wireguard::engine
