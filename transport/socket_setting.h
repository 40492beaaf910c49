#pragma once

// The socket options of one transport, and the lowest dialer of the dial chain: every outgoing
// stream socket and every packet socket of the core is opened through a `SocketSetting`.
//
// A setting is immutable once a dialer holds it; code that needs other values takes a `Copy` or a
// `Dulplicate` and changes that. Dialling borrows the setting: the caller keeps it alive until the
// dial returns.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock/clock.h"
#include "i/dial.h"

namespace quarl::transport {

// Same numbers as the schema's SocketConfig.TCPFastOpenState.
enum class SocketConfig_TCPFastOpenState : int32_t { AsIs = 0, Enable = 1, Disable = 2 };
// Same numbers as the schema's SocketConfig.TProxyMode.
enum class SocketConfig_TProxyMode : int32_t { Off = 0, TProxy = 1, Redirect = 2 };

// "AsIs", "Enable", "Disable"; a number without a name is written as its decimal text.
std::string String(SocketConfig_TCPFastOpenState v);
std::optional<SocketConfig_TCPFastOpenState> TCPFastOpenStateFromName(std::string_view name);
// "Off", "TProxy", "Redirect"; a number without a name is written as its decimal text.
std::string String(SocketConfig_TProxyMode v);
std::optional<SocketConfig_TProxyMode> TProxyModeFromName(std::string_view name);
inline bool IsEnabled(SocketConfig_TProxyMode m) { return m != SocketConfig_TProxyMode::Off; }

// Used when a setting has no dial time-out of its own.
inline constexpr clock::Duration kDefaultDialTimeout = std::chrono::seconds(16);

class SocketSetting : public i::DialerListener {
 public:
  SocketSetting() = default;
  SocketSetting(const SocketSetting&) = default;
  SocketSetting& operator=(const SocketSetting&) = default;

  // Every field zero leaves the socket as the system makes it.
  uint32_t mark = 0;
  SocketConfig_TCPFastOpenState tfo = SocketConfig_TCPFastOpenState::AsIs;
  SocketConfig_TProxyMode tproxy = SocketConfig_TProxyMode::Off;
  bool receive_original_dest_address = false;
  std::vector<uint8_t> bind_address;  // source IP of UDP dials (4 or 16 bytes)
  uint32_t bind_port = 0;             // source port of UDP dials
  bool accept_proxy_protocol = false;
  int32_t tcp_keep_alive_interval = 0;  // seconds
  uint32_t tfo_queue_length = 0;
  int32_t tcp_keep_alive_idle = 0;  // seconds
  // Interface indexes: recorded, logged and compared, never applied to the socket.
  uint32_t bind_to_device4 = 0;
  uint32_t bind_to_device6 = 0;
  // Applied with SO_BINDTODEVICE; empty = unbound.
  std::string bind_to_device_name;
  int64_t rx_buf_size = 0;
  int64_t tx_buf_size = 0;
  bool force_buf_size = false;
  std::string local_addr4;
  std::string local_addr6;
  clock::Duration dial_timeout{};  // zero: kDefaultDialTimeout
  uint64_t tcp_brutal_send_rate = 0;

  // The system dialer with this setting.
  boost::asio::awaitable<Result<std::shared_ptr<buf::Conn>>> Dial(Context ctx,
                                                                  net::Destination dst) override;
  // The system listener's packet socket with this setting.
  boost::asio::awaitable<Result<std::shared_ptr<udp::UdpConn>>> ListenPacket(
      Context ctx, std::string network, std::string address) override;

  // A copy of every field.
  std::shared_ptr<SocketSetting> Copy() const { return std::make_shared<SocketSetting>(*this); }
  // A copy of every field but the device name, which stays empty.
  std::shared_ptr<SocketSetting> Dulplicate() const {
    auto c = Copy();
    c->bind_to_device_name.clear();
    return c;
  }

  uint32_t GetMark() const { return mark; }
  SocketConfig_TCPFastOpenState GetTfo() const { return tfo; }
  SocketConfig_TProxyMode GetTproxy() const { return tproxy; }
  bool GetReceiveOriginalDestAddress() const { return receive_original_dest_address; }
  const std::vector<uint8_t>& GetBindAddress() const { return bind_address; }
  uint32_t GetBindPort() const { return bind_port; }
  bool GetAcceptProxyProtocol() const { return accept_proxy_protocol; }
  int32_t GetTcpKeepAliveInterval() const { return tcp_keep_alive_interval; }
  uint32_t GetTfoQueueLength() const { return tfo_queue_length; }
  int32_t GetTcpKeepAliveIdle() const { return tcp_keep_alive_idle; }
  uint32_t GetBindToDevice4() const { return bind_to_device4; }
  uint32_t GetBindToDevice6() const { return bind_to_device6; }
  int64_t GetRxBufSize() const { return rx_buf_size; }
  int64_t GetTxBufSize() const { return tx_buf_size; }
  bool GetForceBufSize() const { return force_buf_size; }
  const std::string& GetLocalAddr4() const { return local_addr4; }
  const std::string& GetLocalAddr6() const { return local_addr6; }
  uint64_t GetTcpBrutalSendRate() const { return tcp_brutal_send_rate; }
};

}  // namespace quarl::transport
