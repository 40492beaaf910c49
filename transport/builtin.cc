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

namespace quarl::transport {

void RegisterBuiltinTransports(i::TransportRegistry& r) {
  tcp::RegisterTransport(r);
  kcp::RegisterTransport(r);
  websocket::RegisterTransport(r);
  httpupgrade::RegisterTransport(r);
  grpctransport::RegisterTransport(r);
  httptransport::RegisterTransport(r);
  splithttp::RegisterTransport(r);
}

void RegisterBuiltinSecurity(i::SecurityRegistry& r) {
  tls::RegisterSecurity(r);
  reality::RegisterSecurity(r);
}

const i::TransportRegistry& BuiltinTransports() {
  static const i::TransportRegistry registry = [] {
    i::TransportRegistry r;
    RegisterBuiltinTransports(r);
    return r;
  }();
  return registry;
}

const i::SecurityRegistry& BuiltinSecurity() {
  static const i::SecurityRegistry registry = [] {
    i::SecurityRegistry r;
    RegisterBuiltinSecurity(r);
    return r;
  }();
  return registry;
}

}  // namespace quarl::transport
