#pragma once

// Socket options applied to raw descriptors: what a dialled socket gets before it connects, what a
// listening or packet socket gets before it binds, and the Brutal congestion control of
// established TCP connections. Failures name the option; the system error is attached either on a
// line of its own ("failed to set SO_MARK\n<error>") or run together with the text
// ("failed to set TCP_KEEPIDLE<error>"), as each option has always reported it.

#include <cstdint>
#include <span>
#include <string_view>

#include "common/buf/io.h"
#include "common/errors/errors.h"
#include "transport/socket_setting.h"

namespace quarl::transport {

// The error of a failed system call: the system's text, the code findable with
// errors::As<std::error_code>.
Error SysError(int errnum);

// Options of a socket about to connect.
Error ApplyOutboundSocketOptions(std::string_view network, std::string_view address, int fd,
                                 const SocketSetting& s);
// Options of a socket about to bind for listening or receiving datagrams.
Error ApplyInboundSocketOptions(std::string_view network, std::string_view address, int fd,
                                const SocketSetting& s);

Error SetReuseAddr(int fd);
Error SetReusePort(int fd);
// SO_REUSEADDR and SO_REUSEPORT (both best effort), then binds to the 4- or 16-byte IP and port.
Error BindAddr(int fd, std::span<const uint8_t> ip, uint32_t port);

// The payload of TCP_BRUTAL_PARAMS, in host byte order.
struct TcpBrutalParams {
  uint64_t rate = 0;  // bytes per second
  uint32_t cwnd_gain = 0;
  uint32_t padding = 0;
};
static_assert(sizeof(TcpBrutalParams) == 16);
inline constexpr uint32_t kBrutalCwndGain = 20;
inline constexpr uint64_t kMinBrutalSendRate = 65536;

// Switches an established TCP socket to the Brutal congestion control at `rate`.
Error ApplyBrutalSocketOptions(int fd, uint64_t rate);
// The same for a connection; it must be a plain TCP connection that exposes its descriptor.
Error SetBrutalOptions(buf::Conn& conn, uint64_t rate);
// Whether the connection is a plain kernel TCP socket, nothing layered over it.
bool IsTcpSocket(buf::Conn& conn);

// The keep-alive a TCP socket gets when its setting asks for none of its own (on; 15 s idle, 15 s
// between probes, 9 probes). Best effort: a socket that refuses keeps working without.
void PlatformKeepAlive(int fd);
// The probe count the system gives a TCP socket that sets none, read from `path` (the
// tcp_keepalive_probes file of /proc/sys); -1 when it cannot be read.
int SystemKeepAliveCount(const char* path);

}  // namespace quarl::transport
