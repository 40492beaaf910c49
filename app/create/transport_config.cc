#include "app/create/transport_config.h"

#include <chrono>

#include "common/serial/serial.h"
#include "i/dns.h"
#include "transport/protocols/tcp/register.h"

namespace quarl::create {
namespace {

using Message = std::shared_ptr<google::protobuf::Message>;
namespace pb = kivo::transport;

// A copy of the message set in the oneof `name` of `config`, or null when none is set.
Message SetMessageOf(const pb::TransportConfig& config, const char* name) {
  const auto* oneof = config.GetDescriptor()->FindOneofByName(name);
  const auto* field = config.GetReflection()->GetOneofFieldDescriptor(config, oneof);
  if (field == nullptr) return nullptr;
  const auto& m = config.GetReflection()->GetMessage(config, field);
  Message copy(m.New());
  copy->CopyFrom(m);
  return copy;
}

Result<Message> Unpack(const google::protobuf::Any& any, std::string_view what) {
  auto m = serial::GetInstanceOf(any);
  if (!m) return Err(errors::Wrap("failed to decode {}: {}", what, m.error()));
  return Message(std::move(*m));
}

std::shared_ptr<transport::SocketSetting> SocketSettingOf(const pb::SocketConfig& s) {
  auto out = std::make_shared<transport::SocketSetting>();
  out->mark = s.mark();
  out->tfo = static_cast<transport::SocketConfig_TCPFastOpenState>(s.tfo());
  out->tproxy = static_cast<transport::SocketConfig_TProxyMode>(s.tproxy());
  out->receive_original_dest_address = s.receive_original_dest_address();
  out->bind_address.assign(s.bind_address().begin(), s.bind_address().end());
  out->bind_port = s.bind_port();
  out->accept_proxy_protocol = s.accept_proxy_protocol();
  out->tcp_keep_alive_interval = s.tcp_keep_alive_interval();
  out->tfo_queue_length = s.tfo_queue_length();
  out->tcp_keep_alive_idle = s.tcp_keep_alive_idle();
  // The schema has one interface index; binding follows it for both families.
  out->bind_to_device4 = s.bind_to_device();
  out->bind_to_device6 = s.bind_to_device();
  out->rx_buf_size = s.rx_buf_size();
  out->tx_buf_size = s.tx_buf_size();
  out->force_buf_size = s.force_buf_size();
  out->local_addr4 = s.local_addr4();
  out->local_addr6 = s.local_addr6();
  out->dial_timeout = std::chrono::seconds(s.dial_timeout());
  out->tcp_brutal_send_rate = s.tcp_brutal_send_rate();
  return out;
}

}  // namespace

Result<Message> TransportProtocolConfig(const pb::TransportConfig& config) {
  if (auto m = SetMessageOf(config, "protocol")) return m;
  if (config.has_transport_protocol()) {
    return Unpack(config.transport_protocol(), "transport protocol");
  }
  return Message();
}

Result<Message> TransportSecurityConfig(const pb::TransportConfig& config) {
  if (auto m = SetMessageOf(config, "security")) return m;
  if (config.has_security_protocol()) {
    return Unpack(config.security_protocol(), "transport security");
  }
  return Message();
}

Result<std::shared_ptr<transport::Config>> TransportConfigToMemoryConfig(
    const pb::TransportConfig* config, std::shared_ptr<i::ECHResolver> dns_server) {
  auto out = std::make_shared<transport::Config>();
  out->dns_server = std::move(dns_server);
  if (config == nullptr) {
    out->protocol = tcp::DefaultTransportConfig();
    out->socket = std::make_shared<transport::SocketSetting>();
    return out;
  }
  auto protocol = TransportProtocolConfig(*config);
  if (!protocol) return Err(protocol.error());
  auto security = TransportSecurityConfig(*config);
  if (!security) return Err(security.error());
  out->protocol = std::move(*protocol);
  out->security = std::move(*security);
  out->socket = config->has_socket() ? SocketSettingOf(config->socket())
                                     : std::make_shared<transport::SocketSetting>();
  return out;
}

}  // namespace quarl::create
