#include "proxy/portforward/door.h"

#include "common/buf/reader.h"
#include "common/buf/rw.h"
#include "common/buf/writer.h"
#include "common/log/log.h"
#include "common/log/log_context.h"

namespace quarl::portforward {

namespace asio = boost::asio;

asio::awaitable<Error> Door::Process(Context ctx, proxy::ConnPtr conn) {
  log::FromContext(ctx).Debug("dokodemo process");
  net::Network network = net::Network::Unknown;
  switch (conn->LocalAddr().network) {
    case net::Network::TCP:
    case net::Network::UDP:
    case net::Network::UNIX:
      network = conn->LocalAddr().network;
      break;
    default:
      break;
  }
  if (!settings_.Address || network == net::Network::Unknown) {
    co_return errors::New("unable to get destination");
  }

  // A datagram session reads one datagram per buffer and sends each buffer as one datagram.
  std::shared_ptr<buf::Reader> reader = buf::NewReader(conn);
  std::shared_ptr<buf::Writer> writer;
  if (network == net::Network::TCP) {
    writer = buf::NewConnWriter(conn);
  } else {
    writer = std::make_shared<buf::SequentialWriter>(conn);
  }
  auto rw = std::make_shared<buf::RWD>(std::move(reader), std::move(writer), conn);
  const net::Destination dest{settings_.Address, settings_.Port, network};
  if (Error err = co_await settings_.Handler->HandleFlow(std::move(ctx), dest, std::move(rw))) {
    co_return errors::Wrap("failed to dispatch reader writer, {}", err);
  }
  co_return Error();
}

}  // namespace quarl::portforward
