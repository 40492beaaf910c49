#include "transport/builtin.h"

#include "transport/protocols/grpc/register.h"
#include "transport/protocols/http/register.h"
#include "transport/protocols/httpupgrade/register.h"
#include "transport/protocols/kcp/register.h"
#include "transport/protocols/splithttp/register.h"
#include "transport/protocols/tcp/register.h"
#include "transport/protocols/websocket/register.h"
#include "transport/security/reality/register.h"
#include "transport/security/tls/register.h"
#include "transport/security/tls13/tls_listener.h"

namespace quarl::transport {

void RegisterBuiltinTransports(i::TransportRegistry& r, i::TransportListenerRegistry& l) {
  tcp::RegisterTransport(r), tcp::RegisterListener(l);
  kcp::RegisterTransport(r), kcp::RegisterListener(l);
  websocket::RegisterTransport(r), websocket::RegisterListener(l);
  httpupgrade::RegisterTransport(r), httpupgrade::RegisterListener(l);
  grpctransport::RegisterTransport(r), grpctransport::RegisterListener(l);
  httptransport::RegisterTransport(r), httptransport::RegisterListener(l);
  splithttp::RegisterTransport(r), splithttp::RegisterListener(l);
}

void RegisterBuiltinSecurity(i::SecurityRegistry& r, i::SecurityListenerRegistry& l) {
  tls::RegisterSecurity(r), tls13::RegisterTlsListener(l);
  reality::RegisterSecurity(r), reality::RegisterListener(l);
}

namespace {

struct Builtin {
  i::TransportRegistry transports;
  i::TransportListenerRegistry transport_listeners;
  i::SecurityRegistry security;
  i::SecurityListenerRegistry security_listeners;
};

const Builtin& TheBuiltin() {
  static const Builtin b = [] {
    Builtin b;
    RegisterBuiltinTransports(b.transports, b.transport_listeners);
    RegisterBuiltinSecurity(b.security, b.security_listeners);
    return b;
  }();
  return b;
}

}  // namespace

const i::TransportRegistry& BuiltinTransports() { return TheBuiltin().transports; }
const i::TransportListenerRegistry& BuiltinTransportListeners() {
  return TheBuiltin().transport_listeners;
}
const i::SecurityRegistry& BuiltinSecurity() { return TheBuiltin().security; }
const i::SecurityListenerRegistry& BuiltinSecurityListeners() {
  return TheBuiltin().security_listeners;
}

}  // namespace quarl::transport
