#include "proxy/client.h"

#include "common/buf/copy.h"
#include "common/buf/multi_buffer.h"
#include "common/log/log_context.h"
#include "common/pipe/pipe.h"
#include "common/task/join.h"
#include "proxy/server.h"

namespace quarl::proxy {

namespace asio = boost::asio;

net::Destination ServerDestination(const net::Address& address, i::PortSelector* picker,
                                   net::Port port, net::Network network) {
  if (picker) port = net::Port(picker->SelectPort());
  return net::Destination{address, port, network};
}

std::string ProxyConnLocalAddr(buf::Conn& conn) { return conn.LocalAddr().NetAddr(); }

asio::awaitable<Result<std::shared_ptr<buf::Conn>>> DialServer(
    const Context& ctx, i::Dialer& dialer, net::Destination server, log::Msg dial_ok,
    std::string_view addr_key, LocalAddrFunc local_addr) {
  auto conn = co_await dialer.Dial(ctx, std::move(server));
  if (conn && log::Enabled(log::Level::kDebug)) {
    log::FromContext(ctx).Debug(dial_ok, log::F(addr_key, local_addr(**conn)));
  }
  co_return conn;
}

asio::awaitable<buf::MultiBuffer> ReadFirstPayload(buf::Reader& reader, clock::Duration wait) {
  auto* tr = reader.AsTimeoutReader();
  if (!tr) co_return buf::MultiBuffer();
  auto r = co_await tr->ReadMultiBufferTimeout(wait);
  if (!r) co_return buf::MultiBuffer();
  co_return std::move(*r);
}

asio::awaitable<Error> CopyFirstPayload(buf::Reader& reader, buf::Writer& writer,
                                        clock::Duration wait) {
  Error e = co_await buf::CopyOnceTimeout(reader, writer, wait);
  if (!e) co_return e;
  // A time-out read's own time-out, a read deadline that passed, and a reader with neither.
  if (errors::Is(e, buf::ErrNotTimeoutReader()) || errors::Is(e, pipe::ErrIOTimeout()) ||
      buf::IsTimeout(e)) {
    co_return Error();
  }
  co_return e;
}

asio::awaitable<Error> RelayWithHeaders(Context ctx, DirectionFunc request,
                                        DirectionFunc response) {
  // The functions stay in this frame until both directions have ended.
  auto up = request();
  auto down = response();
  co_return co_await task::Join(std::move(ctx), std::move(up), std::move(down));
}

}  // namespace quarl::proxy
