#include "transport/protocols/websocket/register.h"

#include "kivo/transport/protocols/websocket/websocket.pb.h"
#include "transport/protocols/websocket/websocket.h"

namespace quarl::websocket {
namespace {

using kivo::transport::protocols::websocket::WebsocketConfig;
namespace gp = google::protobuf;

// The server name of a security layer's message (TLS and REALITY both have one), or empty.
std::string ServerNameOf(const gp::Message& security) {
  const gp::FieldDescriptor* f = security.GetDescriptor()->FindFieldByName("server_name");
  if (f == nullptr || f->type() != gp::FieldDescriptor::TYPE_STRING || f->is_repeated()) return {};
  return security.GetReflection()->GetString(security, f);
}

}  // namespace

void RegisterTransport(i::TransportRegistry& registry) {
  registry.Add<WebsocketConfig>(
      [](const WebsocketConfig& m, const i::DialBuild& b) -> Result<std::shared_ptr<i::Dialer>> {
        if (b.security != nullptr && m.host().empty() && b.protocol != nullptr) {
          // Through reflection: the message may be of another class than the generated one.
          const gp::FieldDescriptor* host = b.protocol->GetDescriptor()->FindFieldByName("host");
          b.protocol->GetReflection()->SetString(b.protocol, host, ServerNameOf(*b.security));
        }
        QUARL_ASSIGN_OR_RETURN(auto engine, b.engine());
        WebsocketConfig config = m;
        if (b.security != nullptr && config.host().empty()) {
          config.set_host(ServerNameOf(*b.security));
        }
        return std::make_shared<Dialer>(std::move(config), std::move(engine), b.socket);
      });
}

void RegisterListener(i::TransportListenerRegistry& registry) {
  registry.Add<WebsocketConfig>(
      [](const WebsocketConfig& m, const i::ListenBuild&) -> Result<i::TransportListen> {
        i::TransportListen t;
        t.use_h2 = false;
        t.serve = i::ServeWith([m](Context ctx, net::Destination dst,
                                   std::shared_ptr<i::Listener> inner, i::AddConn add) {
          return Listen(std::move(ctx), std::move(dst), m, std::move(inner), std::move(add));
        });
        return t;
      });
}

}  // namespace quarl::websocket
