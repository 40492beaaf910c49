#include "transport/protocols/tcp/dial.h"

#include <google/protobuf/any.pb.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>

#include "transport/headers/factory.h"

namespace quarl::tcp {

namespace {

// The message an Any holds, as a message of the generated types.
Result<std::unique_ptr<google::protobuf::Message>> InstanceOf(const google::protobuf::Any& any) {
  std::string_view url = any.type_url();
  auto slash = url.rfind('/');
  std::string name(slash == std::string_view::npos ? url : url.substr(slash + 1));
  const auto* desc =
      google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(name);
  if (desc == nullptr) return Err(errors::New("unknown message type: " + name));
  const auto* proto = google::protobuf::MessageFactory::generated_factory()->GetPrototype(desc);
  if (proto == nullptr) return Err(errors::New("unknown message type: " + name));
  std::unique_ptr<google::protobuf::Message> m(proto->New());
  if (!any.UnpackTo(m.get())) return Err(errors::New("failed to unpack " + name));
  return m;
}

}  // namespace

boost::asio::awaitable<Result<std::shared_ptr<buf::Conn>>> Dial(
    Context ctx, net::Destination dst, const TcpConfig& config,
    std::shared_ptr<security::Engine> engine, std::shared_ptr<i::Dialer> dialer) {
  auto raw = co_await dialer->Dial(ctx, dst);
  if (!raw) co_return raw;
  std::shared_ptr<buf::Conn> conn = std::move(*raw);
  if (engine) {
    // Named first: g++ 12 destroys a temporary of a co_await expression twice.
    std::vector<security::Option> opts;
    opts.emplace_back(security::OptionWithDestination{dst});
    auto secured = co_await security::Secure(ctx, *engine, conn, std::move(opts));
    if (!secured) co_return Err(secured.error());
    conn = std::move(*secured);
  }
  if (config.has_header_settings()) {
    auto msg = InstanceOf(config.header_settings());
    if (!msg) {
      conn->Close();
      co_return Err(msg.error());
    }
    auto auth = headers::CreateConnectionAuthenticator(**msg);
    if (!auth) {
      conn->Close();
      co_return Err(errors::Wrap("failed to create connection authenticator: {}", auth.error()));
    }
    // Inside the security layer: the camouflage travels encrypted when TLS is on.
    conn = (*auth)->Client(std::move(conn));
  }
  co_return conn;
}

}  // namespace quarl::tcp
