#pragma once

// The TUN device as the core sees it: one whole IP packet per read and per write, in pooled
// buffers. A read lands behind the usual 60 bytes of headroom, so a reply can be built in front of
// a payload in place; a packet is therefore at most kMaxPacket bytes, which is also the highest
// interface MTU that makes sense (the manager lowers a larger one).
//
// Ownership: the device owns its descriptor. Close ends a waiting read with an error and makes
// every later read and write fail; the descriptor itself is let go on the device's executor.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <vector>

#include "common/buf/buffer.h"
#include "common/errors/errors.h"
#include "common/net/address.h"
#include "common/task/task.h"

namespace quarl::tun {

// The most one device read holds (a pooled buffer less its headroom).
inline constexpr uint32_t kMaxPacket = uint32_t(buf::kWritable);
// The kernel's limit on interface names, without the terminating zero.
inline constexpr size_t kMaxNameLength = 15;

// How the kernel describes a packet of a device opened with offloads: a run of TCP segments of
// up to 64 KiB handed over as one packet, to be cut at `gso_size`, whose checksum field holds
// only the pseudo-header's sum for whoever finishes it. Writing the run back with the same
// description lets the kernel cut or deliver it whole. An empty description is one whole packet
// with a complete checksum.
struct Offload {
  uint8_t gso_type = 0;  // the kernel's GSO type: 0 none, 1 TCP over IPv4, 4 TCP over IPv6
  uint16_t hdr_len = 0;
  uint16_t gso_size = 0;
  uint16_t csum_start = 0;
  uint16_t csum_offset = 0;
  bool IsRun() const noexcept { return gso_type != 0; }
};

class TunDevice {
 public:
  virtual ~TunDevice() = default;
  virtual Error Close() = 0;
  virtual const std::string& Name() const = 0;
  // One IP packet in a new buffer (start and end at the headroom before the read).
  virtual boost::asio::awaitable<Result<buf::Buffer>> ReadPacket() = 0;
  // Prepares the device; nothing to do for a kernel device.
  virtual Error Start() = 0;
  // Writes one IP packet; takes the buffer in every case. Safe from any thread. Does not wait: a
  // device that cannot take the packet now fails the write.
  virtual Error WritePacket(buf::Buffer b) = 0;
  // Like ReadPacket, but a device opened with offloads may return a TCP run (larger than
  // kMaxPacket), described in `offload`. Other packets come whole, their checksums complete.
  virtual boost::asio::awaitable<Result<buf::Buffer>> ReadOffloaded(Offload& offload) {
    offload = {};
    co_return co_await ReadPacket();
  }
  // Writes back a packet read with `offload` once its addresses and ports changed (an empty
  // description writes a whole packet).
  virtual Error WriteOffloaded(buf::Buffer b, const Offload& offload) {
    if (offload.IsRun()) return errors::New("tun device takes no offloaded packets");
    return WritePacket(std::move(b));
  }
  // Whether WriteOffloaded takes runs: the device was opened with offloads and the kernel agreed.
  virtual bool TakesRuns() const { return false; }
};

// A device with the addresses and DNS servers the configuration gives it.
class TunDeviceWithInfo : public TunDevice {
 public:
  // The invalid (empty) address when the device has none of that family.
  virtual net::Address IP4() const = 0;
  virtual net::Address IP6() const = 0;
  // The IPv4 servers first, then the IPv6 ones.
  virtual std::vector<net::Address> DnsServers() const = 0;
};

// Wraps `dev` with its addresses; the five device operations pass through.
std::shared_ptr<TunDeviceWithInfo> NewTunDeviceWithInfo(std::shared_ptr<TunDevice> dev,
                                                        net::Address ip4, net::Address ip6,
                                                        std::vector<net::Address> dns);

// Opens /dev/net/tun and attaches it to the interface `name` as a layer-3 device without the
// packet-information prefix (creating the interface when it does not exist). A name longer than
// 15 bytes is cut to 15 with a warning. Errors are the system's ("device or resource busy" when
// another descriptor holds the interface). Reads wait on `ex`.
//
// With `offload`, the device also takes checksum and TCP segmentation offloads, so that the
// kernel hands over runs of TCP segments (see Offload) and one read and one write carry up to
// 64 KiB of a stream instead of one segment; where the kernel refuses them, the device is opened
// again without. ReadPacket on such a device skips runs: its reader should use ReadOffloaded.
Result<std::shared_ptr<TunDevice>> NewTun(std::string name, task::Executor ex,
                                          bool offload = false);

// The same path for tests that open a device elsewhere: "/dev/net/tun" normally.
Result<std::shared_ptr<TunDevice>> NewTunAt(const std::string& path, std::string name,
                                            task::Executor ex, bool offload = false);

}  // namespace quarl::tun
