/*
 * Turns a SocketSetting into setsockopt calls on a descriptor that stays the caller's: nothing
 * here closes it. Outbound and inbound sockets run the same sequence in ApplyCommon and pass in
 * lambdas for the steps that differ. The first failing step ends the sequence, and options set
 * before it stay set. The brutal congestion control is applied apart from that sequence, because
 * it needs a connection that is already established.
 */
#include "transport/sockopt.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <typeinfo>

#include <boost/core/demangle.hpp>

#include "common/buf/socket_conn.h"
#include "common/log/log.h"
#include "common/net/address.h"

namespace quarl::transport {

namespace {

// Option numbers spelt out where older libc headers lack them.
constexpr int kTcpFastOpenConnect = 30;
constexpr int kIpTransparent = 19;
constexpr int kIpRecvOrigDstAddr = 20;
constexpr int kIpv6RecvOrigDstAddr = 74;
constexpr int kTcpBrutalParams = 23301;

// 0 on success, else errno.
int SetInt(int fd, int level, int opt, int value) {
  if (setsockopt(fd, level, opt, &value, sizeof(value)) == 0) return 0;
  return errno;
}

Error Attached(const char* text, int errnum) { return errors::Base(text, SysError(errnum)); }
// Joins the two texts with no separator, where Attached hands the system error to errors::Base as
// a separate part.
Error RunTogether(const char* text, int errnum) {
  return errors::Wrap("{}{}", text, SysError(errnum));
}

// Only these exact spellings match; for any other network, such as "unix", the TCP steps and the
// original-destination step do nothing.
bool IsTcp(std::string_view n) { return n == "tcp" || n == "tcp4" || n == "tcp6"; }
bool IsUdp(std::string_view n) { return n == "udp" || n == "udp4" || n == "udp6"; }

// The steps both directions share: mark, then `tcp_steps` (fast open and keep-alive), proxying,
// original destination (`orig_dst`), device and buffers.
template <class TcpSteps, class OrigDst>
Error ApplyCommon(int fd, const SocketSetting& s, TcpSteps tcp_steps, OrigDst orig_dst) {
  if (s.mark != 0) {
    // The cast keeps the bit pattern, which is what the kernel reads back as an unsigned mark:
    // 0xFFFFFFFF travels as -1.
    if (int e = SetInt(fd, SOL_SOCKET, SO_MARK, static_cast<int>(s.mark))) {
      return Attached("failed to set SO_MARK", e);
    }
  }
  if (Error err = tcp_steps()) return err;
  // True for both TProxy and Redirect, so either mode needs the privilege that IP_TRANSPARENT
  // demands.
  if (IsEnabled(s.tproxy)) {
    if (int e = SetInt(fd, IPPROTO_IP, kIpTransparent, 1)) {
      return Attached("failed to set IP_TRANSPARENT", e);
    }
  }
  if (Error err = orig_dst()) return err;
  if (!s.bind_to_device_name.empty()) {
    const std::string& n = s.bind_to_device_name;
    // The length is passed explicitly, so the name needs no terminator.
    if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, n.data(), static_cast<socklen_t>(n.size())) !=
        0) {
      return Attached("failed to set SO_BINDTODEVICE", errno);
    }
  }
  if (s.tx_buf_size != 0) {
    // Linux silently caps SO_SNDBUF at net.core.wmem_max. The FORCE form goes past that cap but
    // needs CAP_NET_ADMIN, so it can fail where the plain one would succeed.
    int opt = s.force_buf_size ? SO_SNDBUFFORCE : SO_SNDBUF;
    if (int e = SetInt(fd, SOL_SOCKET, opt, static_cast<int32_t>(s.tx_buf_size))) {
      return Attached("failed to set SO_SNDBUF/SO_SNDBUFFORCE", e);
    }
  }
  if (s.rx_buf_size != 0) {
    // As for sending, with net.core.rmem_max as the cap.
    int opt = s.force_buf_size ? SO_RCVBUFFORCE : SO_RCVBUF;
    if (int e = SetInt(fd, SOL_SOCKET, opt, static_cast<int32_t>(s.rx_buf_size))) {
      return Attached("failed to set SO_RCVBUF/SO_RCVBUFFORCE", e);
    }
  }
  return {};
}

// Keep-alive steps; `keepalive_attached` chooses the form of the SO_KEEPALIVE failure.
Error KeepAliveSteps(int fd, const SocketSetting& s, bool keepalive_attached) {
  if (s.tcp_keep_alive_interval > 0) {
    if (int e = SetInt(fd, IPPROTO_TCP, TCP_KEEPINTVL, s.tcp_keep_alive_interval)) {
      return RunTogether("failed to set TCP_KEEPINTVL", e);
    }
  }
  if (s.tcp_keep_alive_idle > 0) {
    if (int e = SetInt(fd, IPPROTO_TCP, TCP_KEEPIDLE, s.tcp_keep_alive_idle)) {
      return RunTogether("failed to set TCP_KEEPIDLE", e);
    }
  }
  // The two timers have no effect until SO_KEEPALIVE is on, so either one switches it on. With
  // idle 30 and interval 0, TCP_KEEPIDLE becomes 30 and the interval stays at the system's value.
  if (s.tcp_keep_alive_interval > 0 || s.tcp_keep_alive_idle > 0) {
    if (int e = SetInt(fd, SOL_SOCKET, SO_KEEPALIVE, 1)) {
      return keepalive_attached ? Attached("failed to set SO_KEEPALIVE", e)
                                : RunTogether("failed to set SO_KEEPALIVE", e);
    }
  }
  return {};
}

}  // namespace

// Passes the std::error_code along with its text, so the error number is not reduced to a message.
// Callers must hand over errno before another call can overwrite it.
Error SysError(int errnum) {
  std::error_code ec(errnum, std::system_category());
  return errors::NewTyped(ec, ec.message());
}

Error ApplyOutboundSocketOptions(std::string_view network, std::string_view address, int fd,
                                 const SocketSetting& s) {
  log::Debug("applyOutboundSocketOptions", log::F("network", network), log::F("address", address),
             log::F("bd4", s.bind_to_device4), log::F("bd6", s.bind_to_device6),
             log::F("bdn", s.bind_to_device_name));
  auto tcp_steps = [&]() -> Error {
    if (!IsTcp(network)) return {};
    // AsIs matches neither branch and leaves the system's choice alone. With TCP_FASTOPEN_CONNECT
    // on, connect() may put off the handshake until the first write, so this has to be set before
    // connecting.
    if (s.tfo == SocketConfig_TCPFastOpenState::Enable) {
      if (int e = SetInt(fd, IPPROTO_TCP, kTcpFastOpenConnect, 1)) {
        return Attached("failed to set TCP_FASTOPEN_CONNECT=1", e);
      }
    } else if (s.tfo == SocketConfig_TCPFastOpenState::Disable) {
      if (int e = SetInt(fd, IPPROTO_TCP, kTcpFastOpenConnect, 0)) {
        return Attached("failed to set TCP_FASTOPEN_CONNECT=0", e);
      }
    }
    return KeepAliveSteps(fd, s, true);
  };
  // Outbound sockets have no original destination to ask for, so that step is an empty success.
  return ApplyCommon(fd, s, tcp_steps, [] { return Error(); });
}

Error ApplyInboundSocketOptions(std::string_view network, std::string_view address, int fd,
                                const SocketSetting& s) {
  log::Debug("applyInboundSocketOptions", log::F("network", network), log::F("address", address),
             log::F("bd4", s.bind_to_device4), log::F("bd6", s.bind_to_device6),
             log::F("bdn", s.bind_to_device_name));
  auto tcp_steps = [&]() -> Error {
    if (!IsTcp(network)) return {};
    if (s.tfo == SocketConfig_TCPFastOpenState::Enable) {
      // On a listener the value is not a flag but the limit on pending fast-open requests: a queue
      // length of 256 passes 256, and the 0 used for Disable turns the feature off.
      if (int e = SetInt(fd, IPPROTO_TCP, TCP_FASTOPEN, static_cast<int>(s.tfo_queue_length))) {
        return errors::Base("failed to set TCP_FASTOPEN=" + std::to_string(s.tfo_queue_length),
                            SysError(e));
      }
    } else if (s.tfo == SocketConfig_TCPFastOpenState::Disable) {
      if (int e = SetInt(fd, IPPROTO_TCP, TCP_FASTOPEN, 0)) {
        return Attached("failed to set TCP_FASTOPEN=0", e);
      }
    }
    return KeepAliveSteps(fd, s, false);
  };
  auto orig_dst = [&]() -> Error {
    if (!s.receive_original_dest_address || !IsUdp(network)) return {};
    // The network name "udp" does not tell the address family, so both options are tried. If both
    // are refused, the IPv6 error is the one returned.
    int e6 = SetInt(fd, IPPROTO_IPV6, kIpv6RecvOrigDstAddr, 1);
    int e4 = SetInt(fd, IPPROTO_IP, kIpRecvOrigDstAddr, 1);
    // An IPv4 socket refuses the IPv6 option and the other way round; one is enough.
    if (e6 != 0 && e4 != 0) return SysError(e6);
    return {};
  };
  return ApplyCommon(fd, s, tcp_steps, orig_dst);
}

Error SetReuseAddr(int fd) {
  if (int e = SetInt(fd, SOL_SOCKET, SO_REUSEADDR, 1)) {
    return errors::Base("failed to set SO_REUSEADDR", SysError(e));
  }
  return {};
}

Error SetReusePort(int fd) {
  if (int e = SetInt(fd, SOL_SOCKET, SO_REUSEPORT, 1)) {
    return errors::Base("failed to set SO_REUSEPORT", SysError(e));
  }
  return {};
}

// The length of `ip` alone picks the address family: 4 bytes give AF_INET, 16 give AF_INET6, and
// any other length, empty included, is an error. The family of `fd` is not checked first, so a
// mismatch shows up as the error from bind.
Error BindAddr(int fd, std::span<const uint8_t> ip, uint32_t port) {
  // Both options influence how bind judges address conflicts, so they come before it. Their
  // failures are ignored, and the result of bind decides.
  SetReuseAddr(fd);
  SetReusePort(fd);
  auto p = net::PortFromInt(port);
  if (!p) return p.error();
  // Large enough and aligned for either family; zeroing it also clears the IPv6 flow and scope
  // fields, which are not set below.
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (ip.size() == 4) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    // Only the port needs swapping to network order; the address bytes are copied as they stand.
    sa->sin_port = htons(p->Value());
    std::memcpy(&sa->sin_addr, ip.data(), 4);
    len = sizeof(sockaddr_in);
  } else if (ip.size() == 16) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(p->Value());
    std::memcpy(&sa->sin6_addr, ip.data(), 16);
    len = sizeof(sockaddr_in6);
  } else {
    return errors::New("unexpected length of ip");
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return SysError(errno);
  return {};
}

// The algorithm is selected before its parameters are sent, since they are meant for the algorithm
// the socket is running. The rate is checked ahead of both calls, so one that is too low leaves
// the socket untouched. If the second call fails, the switch to brutal remains.
Error ApplyBrutalSocketOptions(int fd, uint64_t rate) {
  if (rate < kMinBrutalSendRate) {
    return errors::New("tcp brutal send rate must be at least 65536 bytes per second");
  }
  static constexpr char kBrutal[] = "brutal";
  // The size less one leaves out the terminating zero, so 6 bytes are passed.
  if (setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, kBrutal, sizeof(kBrutal) - 1) != 0) {
    return errors::Wrap(
        "failed to set TCP_CONGESTION=brutal; please install the tcp-brutal kernel module, {}",
        SysError(errno));
  }
  TcpBrutalParams params{rate, kBrutalCwndGain, 0};
  if (setsockopt(fd, IPPROTO_TCP, kTcpBrutalParams, &params, sizeof(params)) != 0) {
    std::error_code ec(errno, std::system_category());
    Error sys = errors::NewTyped(ec, "setsockopt IPPROTO_TCP TCP_BRUTAL_PARAMS: " + ec.message());
    return errors::Wrap(
        "failed to set TCP_BRUTAL_PARAMS; ensure tcp-brutal kernel module is loaded and options "
        "are applied on an established TCP connection, {}",
        sys);
  }
  return {};
}

bool IsTcpSocket(buf::Conn& conn) {
  buf::KernelSocket* k = conn.Kernel();
  return k != nullptr && k->Kind() == buf::SocketKind::kTcp;
}

Error SetBrutalOptions(buf::Conn& conn, uint64_t rate) {
  buf::KernelSocket* tcp = conn.Kernel();
  if (tcp == nullptr || tcp->Kind() != buf::SocketKind::kTcp) {
    // typeid on a reference to a polymorphic object gives the dynamic type, so the message names
    // the actual wrapper and not buf::Conn.
    return errors::New("tcp brutal: connection gives no access to its descriptor: " +
                       boost::core::demangle(typeid(conn).name()));
  }
  // A negative handle is taken as a closed socket and reported with the usual closing error,
  // before any setsockopt call.
  if (tcp->NativeHandle() < 0) {
    return errors::Wrap("tcp brutal: failed to get syscall conn, {}", buf::ErrNetClosing());
  }
  return ApplyBrutalSocketOptions(tcp->NativeHandle(), rate);
}

// Returns -1 when the file cannot be opened or does not start with a number. The "e" in the mode
// sets close-on-exec, so a child process does not inherit the descriptor.
int SystemKeepAliveCount(const char* path) {
  std::FILE* f = std::fopen(path, "re");
  if (f == nullptr) return -1;
  int count = -1;
  if (std::fscanf(f, "%d", &count) != 1) count = -1;
  std::fclose(f);
  return count;
}

// Best effort: no result is checked, so a refused option leaves the system's value in use. A
// silent peer is given up after about 15 + 9 * 15 = 150 seconds: the idle time, then nine
// unanswered probes 15 seconds apart.
void PlatformKeepAlive(int fd) {
  constexpr int kIdle = 15;
  constexpr int kInterval = 15;
  constexpr int kCount = 9;
  // A socket that sets no probe count has the system's; where that is the count wanted already,
  // setting it is a system call on every dial for nothing. Read once: the process does not move
  // between network namespaces.
  static const int system_count = SystemKeepAliveCount("/proc/sys/net/ipv4/tcp_keepalive_probes");
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kIdle, sizeof(int));
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kInterval, sizeof(int));
  // A system count of 9 skips the call, while 5 does not. Neither does the -1 of a failed read, so
  // an unknown count is set explicitly.
  if (system_count != kCount) setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kCount, sizeof(int));
}

}  // namespace quarl::transport
