#pragma once

// The link between the TUN device and the user-space stack. A reader task takes each packet from
// the device and hands it to the attached dispatcher (IPv4 and IPv6 only; anything else is
// dropped here). What the stack sends goes into a queue of at most 1024 packets, which never
// makes the stack wait: a packet that does not fit is lost (TCP's retransmission recovers it), and
// a writer task moves the queue into the device. A packet that finds the queue empty and the
// device idle is written at once by its sender (the device's writes never wait).
//
// Ownership: the endpoint owns the device (Close closes it) and the queued packets.

#include <boost/asio/awaitable.hpp>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "common/buf/buffer.h"
#include "common/sync/wait_queue.h"
#include "common/task/task.h"
#include "tun/device.h"

namespace quarl::gvisor {

// The stack's errors for a packet that cannot be queued.
const Error& ErrNoBufferSpace();  // "no buffer space available"
const Error& ErrClosedForSend();  // "endpoint is closed for send"

// A run of TCP segments read from a device with offloads (see tun::Offload), made into packets
// the stack takes whole: its checksums finished and, when it is longer than a stack packet may
// be, cut at segment boundaries. Nothing when it is not a TCP packet.
std::vector<buf::Buffer> SplitRun(buf::Buffer run, const tun::Offload& off);

class TunLinkEndpoint final : public std::enable_shared_from_this<TunLinkEndpoint> {
 public:
  static constexpr size_t kQueue = 1024;
  // The MTU when the configuration gives none.
  static constexpr uint32_t kDefaultMTU = 1500;
  using Dispatcher = std::function<void(buf::Buffer)>;

  // `mtu` 0 takes kDefaultMTU. The tasks run on strands over `ex`.
  static std::shared_ptr<TunLinkEndpoint> New(std::shared_ptr<tun::TunDeviceWithInfo> dev,
                                              uint32_t mtu, task::Executor ex);

  uint32_t MTU() const { return mtu_; }
  const std::shared_ptr<tun::TunDeviceWithInfo>& Device() const { return dev_; }

  // Where packets from the device go; null detaches (packets are then dropped).
  void Attach(Dispatcher d);
  bool IsAttached() const;
  // Starts the device, then the two tasks; the device's error is returned and nothing started.
  Error Start();
  // Closes the queue (dropping what it holds), then the device. Once.
  Error Close();

  // Towards the device; `offload` describes a run of TCP segments for a device that takes them.
  Error Write(buf::Buffer b, const tun::Offload& offload = {});
  // Queues the packets in order: the number queued, or the error when the first one met a
  // closed queue.
  Result<size_t> WritePackets(std::vector<buf::Buffer> packets);
  size_t NumQueued() const;
  // Drops every queued packet; how many.
  size_t Drain();

  // One packet from the device, as the reader task hands it on (public for tests): false when it
  // was dropped (not IPv4 or IPv6, or nothing attached).
  bool InjectInbound(buf::Buffer b);

 private:
  TunLinkEndpoint(std::shared_ptr<tun::TunDeviceWithInfo> dev, uint32_t mtu, task::Executor ex)
      : dev_(std::move(dev)), mtu_(mtu ? mtu : kDefaultMTU), ex_(std::move(ex)) {}
  static boost::asio::awaitable<void> Outbounds(std::shared_ptr<TunLinkEndpoint> self);
  static boost::asio::awaitable<void> Inbounds(std::shared_ptr<TunLinkEndpoint> self);

  std::shared_ptr<tun::TunDeviceWithInfo> dev_;
  const uint32_t mtu_;
  task::Executor ex_;
  mutable std::mutex attach_mu_;
  Dispatcher dispatcher_;
  struct Out {
    buf::Buffer b;
    tun::Offload offload;
  };
  void WriteOut(Out o);

  sync::WaitQueue wq_;  // its lock guards the queue and the three flags
  std::deque<Out> queue_;
  bool closed_ = false;
  bool started_ = false;  // the writer task runs: a write may go to the device directly
  bool writing_ = false;  // a packet is on its way into the device
  std::atomic<bool> device_closed_{false};
};

}  // namespace quarl::gvisor
