#pragma once

// Policy: the process-wide connection time-outs, buffer sizes per user level and statistics
// switches. There is one object per process, with built-in defaults from load time; building a
// client adjusts it in place and never resets it, so a value set by an earlier configuration stays
// in force when a later one leaves it unset.
//
// Time-out setters: a positive value is stored, 0 switches the time-out off, and a negative value
// (what the desktop sends for "use the core's default") puts the built-in default back.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>

#include "common/clock/clock.h"
#include "i/timeout.h"

namespace quarl::policy {

class Policy final : public i::TimeoutSetting {
 public:
  // The built-in defaults.
  static constexpr clock::Duration kDefaultHandshakeTimeout = std::chrono::seconds(4);
  static constexpr clock::Duration kDefaultTcpIdleTimeout = std::chrono::seconds(60);
  static constexpr clock::Duration kDefaultSshIdleTimeout = clock::Duration::zero();
  static constexpr clock::Duration kDefaultUdpIdleTimeout = std::chrono::seconds(120);
  static constexpr clock::Duration kDefaultUpLinkOnlyTimeout = clock::Duration::zero();
  static constexpr clock::Duration kDefaultDownLinkOnlyTimeout = clock::Duration::zero();
  static constexpr clock::Duration kDefaultDnsIdleTimeout = std::chrono::seconds(16);
  static constexpr int32_t kDefaultBufferSize = 8192;

  // A fresh object with the built-in defaults (tests; the process uses Default()).
  Policy();

  clock::Duration HandshakeTimeout() const override { return Load(handshake_); }
  clock::Duration TcpIdleTimeout() const override { return Load(tcp_idle_); }
  clock::Duration SshIdleTimeout() const override { return Load(ssh_idle_); }
  clock::Duration UdpIdleTimeout() const override { return Load(udp_idle_); }
  clock::Duration UpLinkOnlyTimeout() const override { return Load(uplink_only_); }
  clock::Duration DownLinkOnlyTimeout() const override { return Load(downlink_only_); }
  clock::Duration DnsIdleTimeout() const override { return Load(dns_idle_); }

  void SetHandshakeTimeout(clock::Duration d) { Store(handshake_, d, kDefaultHandshakeTimeout); }
  void SetTcpIdleTimeout(clock::Duration d) { Store(tcp_idle_, d, kDefaultTcpIdleTimeout); }
  void SetUdpIdleTimeout(clock::Duration d) { Store(udp_idle_, d, kDefaultUdpIdleTimeout); }
  void SetUpLinkOnlyTimeout(clock::Duration d) {
    Store(uplink_only_, d, kDefaultUpLinkOnlyTimeout);
  }
  void SetDownLinkOnlyTimeout(clock::Duration d) {
    Store(downlink_only_, d, kDefaultDownLinkOnlyTimeout);
  }

  // The size stored for the level, 0 when the level has none.
  int32_t UserBufferSize(uint32_t level) const;
  void SetUserBufferSize(uint32_t level, int32_t size);
  int32_t DefaultBufferSize() const { return default_buffer_size_.load(std::memory_order_relaxed); }
  void SetDefaultBufferSize(int32_t size) {
    default_buffer_size_.store(size, std::memory_order_relaxed);
  }

  bool CalculateUserStats() const { return user_stats_.load(std::memory_order_relaxed); }
  void SetUserStats(bool v) { user_stats_.store(v, std::memory_order_relaxed); }
  bool CalculateInboundLinkStats() const { return link_stats_.load(std::memory_order_relaxed); }
  void SetLinkStats(bool v) { link_stats_.store(v, std::memory_order_relaxed); }
  bool CalculateOutboundLinkStats() const {
    return outbound_link_stats_.load(std::memory_order_relaxed);
  }
  void SetOutboundStats(bool v) { outbound_link_stats_.store(v, std::memory_order_relaxed); }
  bool CalculateInboundStats() const { return inbound_stats_.load(std::memory_order_relaxed); }
  void SetInboundStats(bool v) { inbound_stats_.store(v, std::memory_order_relaxed); }
  bool CalculateSessionStats() const { return session_stats_.load(std::memory_order_relaxed); }
  void SetSessionStats(bool v) { session_stats_.store(v, std::memory_order_relaxed); }

  // True for every level.
  bool UserStats(uint32_t /*level*/) const { return true; }

 private:
  using Slot = std::atomic<int64_t>;  // nanoseconds
  static clock::Duration Load(const Slot& s) {
    return std::chrono::nanoseconds(s.load(std::memory_order_relaxed));
  }
  static void Store(Slot& s, clock::Duration d, clock::Duration dflt) {
    if (d < clock::Duration::zero()) d = dflt;
    s.store(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(),
            std::memory_order_relaxed);
  }

  Slot handshake_;
  Slot tcp_idle_;
  Slot ssh_idle_;
  Slot udp_idle_;
  Slot uplink_only_;
  Slot downlink_only_;
  Slot dns_idle_;
  mutable std::mutex buffer_mu_;
  std::map<uint32_t, int32_t> user_buffer_;
  std::atomic<bool> user_stats_{false};
  std::atomic<bool> link_stats_{false};
  std::atomic<bool> outbound_link_stats_{false};
  std::atomic<bool> inbound_stats_{false};
  std::atomic<bool> session_stats_{false};
  std::atomic<int32_t> default_buffer_size_{kDefaultBufferSize};
};

// The process-wide policy, with the built-in defaults until a configuration adjusts it.
Policy& Default();

}  // namespace quarl::policy
