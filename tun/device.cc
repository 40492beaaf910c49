#include "tun/device.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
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
  TunWrapper(int fd, int wait_fd, std::string name, task::Executor ex)
      : fd_(fd), waiter_(ex, wait_fd), name_(std::move(name)), ex_(std::move(ex)) {}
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
    // The waiting descriptor belongs to the executor's thread; closing it there ends a read.
    asio::post(ex_, [self = shared_from_this()] {
      boost::system::error_code ec;
      self->waiter_.close(ec);
    });
    return {};
  }

  const std::string& Name() const override { return name_; }

  asio::awaitable<Result<buf::Buffer>> ReadPacket() override {
    buf::Buffer b = buf::Buffer::New();
    while (true) {
      if (closed_.load()) co_return tl::unexpected(ErrClosed());
      ssize_t n;
      {
        std::shared_lock lock(mu_);
        if (fd_ < 0) co_return tl::unexpected(ErrClosed());
        auto room = b.Writable();
        n = ::read(fd_, room.data(), room.size());
      }
      if (n >= 0) {
        b.Extend(int32_t(n));
        co_return b;
      }
      const int err = errno;
      if (err == EINTR) continue;
      if (err != EAGAIN && err != EWOULDBLOCK) co_return tl::unexpected(SysError(err));
      auto [ec] = co_await waiter_.async_wait(asio::posix::descriptor_base::wait_read,
                                              asio::as_tuple(asio::use_awaitable));
      if (ec) {
        if (closed_.load()) co_return tl::unexpected(ErrClosed());
        co_return tl::unexpected(errors::New(ec.message()));
      }
    }
  }

  Error Start() override { return {}; }

  Error WritePacket(buf::Buffer b) override {
    auto bytes = b.Bytes();
    std::shared_lock lock(mu_);
    if (fd_ < 0) return ErrClosed();
    while (true) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n >= 0) return {};
      if (errno == EINTR) continue;
      return SysError(errno);
    }
  }

 private:
  std::shared_mutex mu_;  // guards fd_ against Close while a read or write uses it
  int fd_;
  asio::posix::stream_descriptor waiter_;  // a duplicate of fd_, only waited on
  std::string name_;
  task::Executor ex_;
  std::atomic<bool> closed_{false};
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

Result<std::shared_ptr<TunDevice>> NewTun(std::string name, task::Executor ex) {
  return NewTunAt("/dev/net/tun", std::move(name), std::move(ex));
}

Result<std::shared_ptr<TunDevice>> NewTunAt(const std::string& path, std::string name,
                                            task::Executor ex) {
  if (name.size() > kMaxNameLength) {
    std::string cut = name.substr(0, kMaxNameLength);
    log::Warn("tun interface name is longer than the kernel allows; cut", log::F("name", name),
              log::F("used", cut));
    name = std::move(cut);
  }
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(SysError(errno));
  struct ifreq ifr;
  std::memset(&ifr, 0, sizeof(ifr));
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    const int err = errno;
    ::close(fd);
    return tl::unexpected(SysError(err));
  }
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
  std::string kernel_name(ifr.ifr_name, strnlen(ifr.ifr_name, IFNAMSIZ));
  log::Info("fd", log::F("fd", fd), log::F("name", kernel_name));
  return std::make_shared<TunWrapper>(fd, wait_fd, std::move(kernel_name), std::move(ex));
}

}  // namespace quarl::tun
