#pragma once

// Where the plain IP packets of a WireGuard tunnel live, and the WireGuard device that carries
// them. `Tunnel` is what the outbound uses: it builds the device from the configuration text and
// a bind, and opens TCP and UDP connections through the tunnel. `tunnel` owns the WireGuard
// device (the engine, its timers, its receive functions and its sends through the bind), all on
// the bind's loop. `userStackNet` is the in-process kind on the user-space stack.
//
// Ownership: the outbound owns the Tunnel; the Tunnel owns its device; Close ends the device, the
// bind and the tunnel device, and may be called from any thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/buf/io.h"
#include "common/context/context.h"
#include "common/errors/errors.h"
#include "common/net/address.h"
#include "proxy/wireguard/bind.h"

namespace kivo::proxy::wireguard {
class DeviceConfig;
}

namespace quarl::wireguard {

class Tunnel {
 public:
  virtual ~Tunnel() = default;
  // "device is already initialized" the second time.
  virtual boost::asio::awaitable<Error> BuildDevice(std::string ipc,
                                                    std::shared_ptr<NetBindClient> bind) = 0;
  virtual Error Close() = 0;
  virtual boost::asio::awaitable<Result<std::shared_ptr<buf::DdlReaderWriter>>>
  DialContextTCPAddrPort(Context ctx, net::Address ip, uint16_t port) = 0;
  virtual Result<std::shared_ptr<buf::DdlReaderWriter>> DialUDPAddrPort(net::Address ip,
                                                                        uint16_t port) = 0;
};

// The WireGuard device: an engine fed by a tunnel device and a bind.
class Device;

// The tunnel device's side, as the WireGuard device sees it.
struct TunPort {
  // Into the tunnel device (a decrypted packet).
  std::function<Error(std::span<const uint8_t>)> write;
  uint32_t mtu = 1420;
};

// The part both kinds share: the WireGuard device, made once.
class tunnel : public Tunnel {
 public:
  boost::asio::awaitable<Error> BuildDevice(std::string ipc,
                                            std::shared_ptr<NetBindClient> bind) override;
  Error Close() override;

 protected:
  // A packet the tunnel device sent (to be encrypted); from any thread.
  void FromTun(buf::Buffer packet);
  virtual TunPort Port() = 0;
  virtual void CloseTun() = 0;

 private:
  std::mutex mu_;
  std::shared_ptr<Device> device_;
  bool closed_ = false;
};

// Each constructor takes the interface addresses, the MTU and the tunnel's loop.
using TunConstructor = std::function<Result<std::shared_ptr<Tunnel>>(
    const std::vector<net::Address>&, uint32_t, boost::asio::any_io_executor)>;

// The in-process kind.
Result<std::shared_ptr<Tunnel>> CreateUserStackTun(const std::vector<net::Address>& addresses,
                                                   uint32_t mtu,
                                                   boost::asio::any_io_executor loop = {});

// The kernel kind: a kernel TUN interface named "wg" and a number, with the tunnel's addresses,
// the IPv6 default route in a table of its own and the two rules that lead there. The host-wide
// settings it turns off are put back by Close, by a failed creation, and after a crash by the
// next creation (HostSettings).
Result<std::shared_ptr<Tunnel>> CreateKernelTun(const std::vector<net::Address>& addresses,
                                                uint32_t mtu, boost::asio::any_io_executor loop);

// The constructor for this configuration.
TunConstructor createTun(const kivo::proxy::wireguard::DeviceConfig& conf);

// Whether the process has CAP_NET_ADMIN in its effective set ("failed to get capabilities: %v").
Result<bool> KernelTunSupported();

// The base (empty: "tun") followed by one more than the largest number of an existing interface
// named base + number (0 when none); `names` is the list of interfaces, none when it could not be
// read (then the base alone).
std::string CalculateInterfaceName(std::string base,
                                   const std::optional<std::vector<std::string>>& names);
std::string CalculateInterfaceName(std::string base);

// The next IPv6 routing table of a kernel tunnel, from 10230 on.
int allocateIPv6TableIndex();
// The first table from `start` down whose IPv6 routes `has_routes` finds none; -1 when none is.
int FindFreeIPv6Table(int start, const std::function<bool(int)>& has_routes);

}  // namespace quarl::wireguard
