#pragma once

// The load of a managed server, sampled over its SSH connection: one shell script per sample
// prints the CPU counters, the filesystems, the memory and the network counters, separated by a
// marker line, and a parser for Linux or for Darwin and the BSDs turns the output into a `Status`.
//
// The parsers read whatever a server prints: any text gives a record or an error, never a crash.

#include "common/errors/errors.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarl::sshhelper {
class Client;
}  // namespace quarl::sshhelper

namespace quarl::sshhelper::status {

// One sample.
struct Status {
  // Busy share of the CPU in whole percent, 0..100 (0 in the first Linux sample).
  uint32_t cpu_usage = 0;
  // Used and total space of the counted filesystems in df's 1024-byte blocks, summed modulo 2^32.
  uint32_t disk_used = 0;
  uint32_t disk_all = 0;
  // Available and total memory in bytes.
  uint64_t mem_avail = 0;
  uint64_t mem_all = 0;
  // Bytes received and sent since boot over the counted interfaces.
  uint64_t net_in_usage = 0;
  uint64_t net_out_usage = 0;
  // Bytes per second over the last interval (0 in the first sample).
  uint32_t net_in_speed = 0;
  uint32_t net_out_speed = 0;

  friend bool operator==(const Status&, const Status&) = default;
};

// The marker line between the sections of the script's output.
inline constexpr std::string_view kMarker = "zqzqzqzq";

enum class Kind { kLinux, kBsd };

// The probes that tell the kinds apart: the system is Darwin/BSD when either prints anything.
inline constexpr std::string_view kDarwinProbe = "uname -a 2>&1 | grep 'Darwin'";
inline constexpr std::string_view kBsdProbe = "uname -a 2>&1 | grep 'BSD'";

// The sampling script for a kind: five commands with "echo zqzqzqzq" lines between them.
std::string Script(Kind kind);

// Reads one output of the script of its kind; keeps the counters of the previous sample, so one
// parser serves one stream.
class Parser {
 public:
  virtual ~Parser() = default;
  virtual Result<Status> Parse(std::string_view output) = 0;
};

// The shortest sampling interval: the speeds are per whole second.
inline constexpr std::chrono::seconds kMinInterval{1};

// A parser for the kind; `interval` is the sampling period that the speeds divide by (its whole
// seconds, at least one).
std::unique_ptr<Parser> NewParser(Kind kind, std::chrono::nanoseconds interval);

// The samples of one server at a fixed interval over its open client (which the stream shares and
// never closes). Each sample is one command on the connection; the first comes at once, every
// later one an interval after the previous one was taken.
class Stream {
 public:
  // Learns the kind of system. An interval under a second is refused with "interval must be at
  // least 1 second"; the caller answers that as an invalid argument.
  static boost::asio::awaitable<Result<std::unique_ptr<Stream>>> Start(
      std::shared_ptr<Client> client, std::chrono::nanoseconds interval);

  // The next sample, or why there is none: the command or the parse failed, or the wait for the
  // interval was cancelled (cancelling the awaiting coroutine ends that wait). Either ends the
  // stream: every later call gives the same error without another command. The reason also goes
  // to the debug log.
  boost::asio::awaitable<Result<Status>> Next();

  Kind kind() const { return kind_; }

 private:
  Stream(std::shared_ptr<Client> client, Kind kind, std::chrono::nanoseconds interval);

  std::shared_ptr<Client> client_;
  Kind kind_;
  std::chrono::nanoseconds interval_;
  std::unique_ptr<Parser> parser_;
  std::string script_;
  bool started_ = false;
  Error ended_;  // why the stream ended; none while it runs
};

// The records and readers of the single sections, as the parsers use them.
struct CPUStat {
  std::string cpu;
  uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0,
           guest = 0, guest_nice = 0;
};

struct DiskInfo {
  std::string filesystem;
  int64_t size_total = 0, size_used = 0, size_available = 0;
  double usage_percent = 0;
  std::string mounted_on;
};

struct MemInfo {
  uint64_t mem_total = 0, mem_free = 0, mem_available = 0, swap_total = 0, swap_free = 0;
};

struct PhysMemInfo {
  int64_t used_total = 0, wired_mb = 0, compressor_mb = 0, unused_mb = 0;
};

struct NetDevReceive {
  uint64_t bytes = 0, packets = 0, errors = 0, drop = 0, fifo = 0, frame = 0, compressed = 0,
           multicast = 0;
};
struct NetDevTransmit {
  uint64_t bytes = 0, packets = 0, errors = 0, drop = 0, fifo = 0, collisions = 0, carrier = 0,
           compressed = 0;
};
struct NetDevStats {
  std::string interface;
  NetDevReceive receive;
  NetDevTransmit transmit;
};

struct NetStatInfo {
  std::string name;
  int64_t mtu = 0;
  std::string network, address;
  int64_t rx_bytes = 0, rx_packets = 0, rx_errors = 0, tx_bytes = 0, tx_packets = 0, tx_errors = 0;
};

struct MacCpuUsage {
  double user = 0, system = 0, idle = 0;
};

// "cpu" lines of /proc/stat.
Result<std::vector<CPUStat>> GetCPUStats(std::string_view text);
// Busy percent between two samples of the same CPU line (0 when no time passed).
double CalculateCPUUsage(const CPUStat& previous, const CPUStat& current);
// The "CPU usage" line of top.
Result<MacCpuUsage> ParseMacCPUUsage(std::string_view text);
Result<std::vector<DiskInfo>> ParseDfOutput(std::string_view text);
// "NUMBER UNIT" of /proc/meminfo to bytes (the number is in KiB).
Result<uint64_t> ParseKB(std::string_view text);
Result<MemInfo> GetMemInfo(std::string_view text);
// The "PhysMem" line of top, in MiB.
Result<PhysMemInfo> ParsePhysMemInfoMac(std::string_view text);
Result<std::vector<NetDevStats>> ParseNetDev(std::string_view text);
Result<std::vector<NetStatInfo>> ParseNetstatIbn(std::string_view text);

}  // namespace quarl::sshhelper::status
