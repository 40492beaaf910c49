#pragma once

// The settings' windows are in binary mebibytes and their rates in binary megabits per second.

#include <cstdint>

namespace quarl::hysteria {

inline constexpr uint64_t kMiB = 1048576;
// Mbit/s to bytes per second, with binary mega.
inline constexpr uint64_t kMbps = kMiB / 8;

}  // namespace quarl::hysteria
