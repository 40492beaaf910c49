#include "proxy/portforward/door.h"

#include "common/buf/reader.h"
#include "common/buf/rw.h"
#include "common/buf/writer.h"
#include "common/log/log.h"
#include "common/log/log_context.h"

namespace quarl::portforward {

namespace asio = boost::asio;

namespace {

// A buffer writer of a stream connection that keeps its half-close, so that the end of one
// direction travels through.
class StreamWriter final : public buf::Writer {
 public:
  explicit StreamWriter(std::shared_ptr<buf::Conn> conn) : conn_(std::move(conn)) {}
  asio::awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override {
    auto [rest, err] = co_await buf::WriteMultiBuffer(*conn_, std::move(mb));
    rest.Release();
    co_return err;
  }
  asio::awaitable<Error> CloseWrite() override { return conn_->CloseWrite(); }

 private:
  std::shared_ptr<buf::Conn> conn_;
};

}  // namespace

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
    if (auto w = std::dynamic_pointer_cast<buf::Writer>(conn)) {
      writer = std::move(w);
    } else {
      writer = std::make_shared<StreamWriter>(conn);
    }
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
