#include "app/create/outbound/clients.h"

#include "proxy/uot/uot.h"

namespace quarl::create::outbound {
namespace {

ProtocolClients Make() {
  ProtocolClients c;
  c.mux = [](std::shared_ptr<i::Handler>,
             MuxStrategy) -> Result<std::shared_ptr<::quarl::outbound::MuxClientManager>> {
    return Err(errors::New("mux is not supported yet"));
  };
  c.uot = std::make_shared<uot::Framing>();
  return c;
}

}  // namespace

const ProtocolClients& BuiltInClients() {
  static const ProtocolClients clients = Make();
  return clients;
}

}  // namespace quarl::create::outbound
