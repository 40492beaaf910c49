#include "tun/device.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <shared_mutex>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/gtcpip/gtcpip.h"
#include "common/log/log.h"

namespace quarl::tun {

namespace asio = boost::asio;

namespace {

Error SysError(int err) { return errors::New(std::system_category().message(err)); }

const Error& ErrClosed() {
  static const Error e = errors::New("tun device is closed");
  return e;
}

class TunWrapper final : public TunDevice, public std::enable_shared_from_this<TunWrapper> {
 public:
  TunWrapper(int fd, int wait_fd, std::string name, task::Executor ex, bool offload)
      : fd_(fd),
        waiter_(ex, wait_fd),
        name_(std::move(name)),
        ex_(std::move(ex)),
        offload_(offload) {}
  ~TunWrapper() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Error Close() override {
    if (closed_.exchange(true)) return {};
    {
      std::unique_lock lock(mu_);
      if (fd_ >= 0) ::close(fd_);
      fd_ = -1;
    }
    // Closing the waiting descriptor ends a read waiting on it. A read may start its wait on
    // another thread at the same moment, so both hold the lock: a wait starts either before the
    // close (and ends with it) or after it (and finds the device closed).
    asio::post(ex_, [self = shared_from_this()] {
      std::unique_lock lock(self->mu_);
      boost::system::error_code ec;
      self->waiter_.close(ec);
    });
    return {};
  }

  const std::string& Name() const override { return name_; }

  asio::awaitable<Result<buf::Buffer>> ReadPacket() override {
    if (offload_) {
      while (true) {
        Offload off;
        auto b = co_await ReadOffloaded(off);
        if (!b || !off.IsRun()) co_return b;
        if (!warned_runs_.exchange(true)) log::Warn("tun device skips offloaded TCP runs");
      }
    }
    buf::Buffer b = buf::Buffer::New();
    auto n = co_await ReadInto(b.Writable());
    if (!n) co_return tl::unexpected(n.error());
    b.Extend(int32_t(*n));
    co_return b;
  }

  asio::awaitable<Result<buf::Buffer>> ReadOffloaded(Offload& off) override {
    off = {};
    if (!offload_) co_return co_await ReadPacket();
    while (true) {
      // One large block is read into and kept while whole packets are copied out of it (they
      // are at most an MTU); a run keeps the block and a new one is taken for the next read.
      if (run_block_.IsNull()) run_block_ = buf::Buffer::NewForMinWritable(kRunRead);
      auto room = run_block_.Writable();
      auto n = co_await ReadInto(room);
      if (!n) co_return tl::unexpected(n.error());
      if (*n < kVnetHeader) continue;
      const uint8_t* h = reinterpret_cast<const uint8_t*>(room.data());
      const uint8_t flags = h[0];
      Offload got{.gso_type = h[1],
                  .hdr_len = Le16(h + 2),
                  .gso_size = Le16(h + 4),
                  .csum_start = Le16(h + 6),
                  .csum_offset = Le16(h + 8)};
      auto packet = room.subspan(kVnetHeader, *n - kVnetHeader);
      const bool partial = flags & kNeedsCsum;
      if (partial && size_t(got.csum_start) + got.csum_offset + 2 > packet.size()) continue;
      if (got.gso_type == kGsoNone) {
        buf::Buffer b = buf::Buffer::New();
        if (packet.size() > size_t(b.Available())) continue;
        b.Write(packet);
        if (partial) FinishChecksum(b.Bytes(), got.csum_start, got.csum_offset);
        co_return b;
      }
      if ((got.gso_type & ~kGsoEcn) != kGsoTcp4 && (got.gso_type & ~kGsoEcn) != kGsoTcp6) continue;
      if (!partial) continue;
      buf::Buffer b = std::move(run_block_);
      b.Extend(int32_t(*n));
      b.Advance(int32_t(kVnetHeader));
      off = got;
      co_return b;
    }
  }
  Error Start() override { return {}; }
  bool TakesRuns() const override { return offload_; }

  Error WritePacket(buf::Buffer b) override { return WriteOffloaded(std::move(b), Offload{}); }

  Error WriteOffloaded(buf::Buffer b, const Offload& off) override {
    if (off.IsRun() && !offload_) return errors::New("tun device takes no offloaded packets");
    auto bytes = b.Bytes();
    uint8_t h[kVnetHeader] = {};
    if (off.IsRun()) {
      h[0] = kNeedsCsum;
      h[1] = off.gso_type;
      PutLe16(h + 2, off.hdr_len);
      PutLe16(h + 4, off.gso_size);
      PutLe16(h + 6, off.csum_start);
      PutLe16(h + 8, off.csum_offset);
    }
    iovec iov[2] = {{h, kVnetHeader}, {bytes.data(), bytes.size()}};
    std::shared_lock lock(mu_);
    if (fd_ < 0) return ErrClosed();
    while (true) {
      ssize_t n = offload_ ? ::writev(fd_, iov, 2) : ::write(fd_, bytes.data(), bytes.size());
      if (n >= 0) return {};
      if (errno == EINTR) continue;
      return SysError(errno);
    }
  }

 private:
  static constexpr size_t kVnetHeader = 10;  // the kernel's virtio_net_hdr
  static constexpr uint8_t kNeedsCsum = 1;   // VIRTIO_NET_HDR_F_NEEDS_CSUM
  static constexpr uint8_t kGsoNone = 0, kGsoTcp4 = 1, kGsoTcp6 = 4, kGsoEcn = 0x80;
  // A header, the largest IPv6 packet without jumbograms, and its fixed header.
  static constexpr int32_t kRunRead = int32_t(kVnetHeader) + 65535 + 40;

  // The header's fields are little-endian on the hosts this runs on (the kernel's native order
  // for a legacy header).
  static uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
  static void PutLe16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
  }

  // The kernel left the sum of the bytes from `start` on to the device; the field at
  // start + offset already holds the pseudo-header's part of it.
  static void FinishChecksum(std::span<std::byte> packet, uint16_t start, uint16_t offset) {
    auto* p = reinterpret_cast<uint8_t*>(packet.data());
    const uint16_t sum = gtcpip::Sum(gtcpip::ConstBytes(p + start, packet.size() - start));
    const uint16_t c = uint16_t(~sum);
    gtcpip::Store16(p + start + offset, c == 0 ? 0xffff : c);
  }

  // One read of the descriptor into `room`, waiting while it has nothing.
  asio::awaitable<Result<size_t>> ReadInto(std::span<std::byte> room) {
    while (true) {
      if (closed_.load()) co_return tl::unexpected(ErrClosed());
      ssize_t n;
      {
        std::shared_lock lock(mu_);
        if (fd_ < 0) co_return tl::unexpected(ErrClosed());
        n = ::read(fd_, room.data(), room.size());
      }
      if (n >= 0) co_return size_t(n);
      const int err = errno;
      if (err == EINTR) continue;
      if (err != EAGAIN && err != EWOULDBLOCK) co_return tl::unexpected(SysError(err));
      auto [ec] = co_await WaitReadable();
      if (ec) {
        if (closed_.load()) co_return tl::unexpected(ErrClosed());
        co_return tl::unexpected(errors::New(ec.message()));
      }
    }
  }

  // Starts the wait for the descriptor under the lock that Close takes to close it.
  asio::awaitable<std::tuple<boost::system::error_code>> WaitReadable() {
    auto start = [this](auto handler) {
      std::shared_lock lock(mu_);
      if (fd_ < 0) {
        auto ex = asio::get_associated_executor(handler, waiter_.get_executor());
        asio::post(ex, [h = std::move(handler)]() mutable {
          std::move(h)(boost::system::error_code(asio::error::bad_descriptor));
        });
        return;
      }
      waiter_.async_wait(asio::posix::descriptor_base::wait_read, std::move(handler));
    };
    auto token = asio::as_tuple(asio::use_awaitable);
    return asio::async_initiate<decltype(token), void(boost::system::error_code)>(start, token);
  }

  std::shared_mutex mu_;  // guards fd_ against Close while a read or write uses it
  int fd_;
  asio::posix::stream_descriptor waiter_;  // a duplicate of fd_, only waited on
  std::string name_;
  task::Executor ex_;
  std::atomic<bool> closed_{false};
  const bool offload_;
  std::atomic<bool> warned_runs_{false};
  buf::Buffer run_block_;  // the reader's own
};

class WithInfo final : public TunDeviceWithInfo {
 public:
  WithInfo(std::shared_ptr<TunDevice> dev, net::Address ip4, net::Address ip6,
           std::vector<net::Address> dns)
      : dev_(std::move(dev)), ip4_(std::move(ip4)), ip6_(std::move(ip6)), dns_(std::move(dns)) {}
  Error Close() override { return dev_->Close(); }
  const std::string& Name() const override { return dev_->Name(); }
  asio::awaitable<Result<buf::Buffer>> ReadPacket() override { return dev_->ReadPacket(); }
  Error Start() override { return dev_->Start(); }
  Error WritePacket(buf::Buffer b) override { return dev_->WritePacket(std::move(b)); }
  asio::awaitable<Result<buf::Buffer>> ReadOffloaded(Offload& off) override {
    return dev_->ReadOffloaded(off);
  }
  Error WriteOffloaded(buf::Buffer b, const Offload& off) override {
    return dev_->WriteOffloaded(std::move(b), off);
  }
  bool TakesRuns() const override { return dev_->TakesRuns(); }
  net::Address IP4() const override { return ip4_; }
  net::Address IP6() const override { return ip6_; }
  std::vector<net::Address> DnsServers() const override { return dns_; }

 private:
  std::shared_ptr<TunDevice> dev_;
  net::Address ip4_, ip6_;
  std::vector<net::Address> dns_;
};

}  // namespace

std::shared_ptr<TunDeviceWithInfo> NewTunDeviceWithInfo(std::shared_ptr<TunDevice> dev,
                                                        net::Address ip4, net::Address ip6,
                                                        std::vector<net::Address> dns) {
  return std::make_shared<WithInfo>(std::move(dev), std::move(ip4), std::move(ip6), std::move(dns));
}

Result<std::shared_ptr<TunDevice>> NewTun(std::string name, task::Executor ex, bool offload) {
  return NewTunAt("/dev/net/tun", std::move(name), std::move(ex), offload);
}

namespace {

// The descriptor attached to `name`, with the offloads when asked for; -1 and errno on failure.
// False in `offloaded` when the kernel refused them (the descriptor is then a plain one).
int OpenDevice(const std::string& path, const std::string& name, bool offload, bool& offloaded,
               std::string& kernel_name) {
  offloaded = false;
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  struct ifreq ifr;
  std::memset(&ifr, 0, sizeof(ifr));
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | (offload ? IFF_VNET_HDR : 0);
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  if (offload) {
    int size = 10;
    const unsigned features = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
    if (::ioctl(fd, TUNSETVNETHDRSZ, &size) < 0 || ::ioctl(fd, TUNSETOFFLOAD, features) < 0) {
      // Closing the only descriptor removes the interface; the caller opens it again plainly.
      ::close(fd);
      return -2;
    }
    offloaded = true;
  }
  kernel_name.assign(ifr.ifr_name, strnlen(ifr.ifr_name, IFNAMSIZ));
  return fd;
}

}  // namespace

Result<std::shared_ptr<TunDevice>> NewTunAt(const std::string& path, std::string name,
                                            task::Executor ex, bool offload) {
  if (name.size() > kMaxNameLength) {
    std::string cut = name.substr(0, kMaxNameLength);
    log::Warn("tun interface name is longer than the kernel allows; cut", log::F("name", name),
              log::F("used", cut));
    name = std::move(cut);
  }
  bool offloaded = false;
  std::string kernel_name;
  int fd = OpenDevice(path, name, offload, offloaded, kernel_name);
  if (fd == -2) {
    log::Info("tun device offloads are not available; reading whole packets", log::F("name", name));
    fd = OpenDevice(path, name, false, offloaded, kernel_name);
  }
  if (fd < 0) return tl::unexpected(SysError(errno));
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    const int err = errno;
    ::close(fd);
    return tl::unexpected(SysError(err));
  }
  const int wait_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (wait_fd < 0) {
    const int err = errno;
    ::close(fd);
    return tl::unexpected(SysError(err));
  }
  log::Info("fd", log::F("fd", fd), log::F("name", kernel_name), log::F("offload", offloaded));
  return std::make_shared<TunWrapper>(fd, wait_fd, std::move(kernel_name), std::move(ex),
                                      offloaded);
}

}  // namespace quarl::tun
