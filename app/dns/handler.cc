#include "app/dns/handler.h"

#include <boost/asio/this_coro.hpp>

#include <utility>

#include "app/dns/hijack.h"
#include "app/dns/server.h"
#include "common/buf/reader.h"
#include "common/dns/io.h"
#include "common/dns/message/message.h"
#include "common/log/log.h"
#include "common/session/session.h"
#include "common/task/run.h"
#include "common/task/task.h"
#include "common/udp/packet.h"

namespace quarl::dns {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> AnswerOne(std::shared_ptr<DnsMetaServer> server,
                                std::shared_ptr<dnsio::MessageWriter> w, Context ctx, buf::Buffer b,
                                DnsMsgMeta meta, bool tcp) {
  auto reply = co_await server->HandleQuery(std::move(ctx), std::move(meta), tcp);
  if (!reply) {
    log::Error("failed to handle DNS message", log::Err(reply.error()));
    co_return;
  }
  if (Error err = MsgIntoBuffer(*reply, b)) {
    log::Error("failed to pack DNS message", log::Err(err));
    co_return;
  }
  if (Error err = co_await w->WriteMessage(std::move(b))) {
    log::Error("failed to write reply DNS message back", log::Err(err));
  }
}

asio::awaitable<Error> Serve(std::shared_ptr<DnsMetaServer> server, Context ctx,
                             std::shared_ptr<dnsio::MessageReader> r,
                             std::shared_ptr<dnsio::MessageWriter> w) {
  // Without an inbound source the client counts as a zero one: it is still a
  // client.
  const net::Destination src = session::SourceFromContext(ctx);
  const bool tcp = src.network == net::Network::TCP;
  auto ex = co_await asio::this_coro::executor;
  task::RunFunction loop = [=]() -> asio::awaitable<Error> {
    for (;;) {
      auto b = co_await r->ReadMessage();
      if (!b) {
        if (errors::Is(b.error(), errors::Eof())) co_return Error();
        co_return b.error();
      }
      auto bytes = b->Bytes();
      auto query = dnsmsg::Unpack(
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
      if (!query) co_return errors::Wrap("failed to unpack DNS message: {}", query.error());
      task::Spawn(ex,
                  AnswerOne(server, w, ctx, std::move(*b), DnsMsgMeta{std::move(*query), src}, tcp),
                  "dns query");
    }
  };
  std::vector<task::RunFunction> fns{std::move(loop)};
  co_return co_await task::Run(ctx, std::move(fns));
}

}  // namespace

asio::awaitable<Error> DnsHandler::HandleFlow(Context ctx, net::Destination dst, i::StreamPtr rw) {
  std::shared_ptr<dnsio::MessageReader> r;
  std::shared_ptr<dnsio::MessageWriter> w;
  std::shared_ptr<buf::Reader> reader(rw, rw.get());
  std::shared_ptr<buf::Writer> writer(rw, rw.get());
  if (dst.network == net::Network::TCP) {
    r = std::make_shared<dnsio::TCPReader>(reader);
    w = std::make_shared<dnsio::TCPWriter>(writer);
  } else {
    r = std::make_shared<dnsio::UDPReader>(reader);
    w = std::make_shared<dnsio::UDPWriter>(writer);
  }
  co_return co_await Serve(dns_server_, std::move(ctx), std::move(r), std::move(w));
}

asio::awaitable<Error> DnsHandler::HandlePacketConn(Context ctx, net::Destination dst,
                                                    i::PacketStreamPtr rw) {
  std::shared_ptr<udp::PacketReader> reader(rw, rw.get());
  std::shared_ptr<udp::PacketWriter> writer(rw, rw.get());
  auto r = std::make_shared<dnsio::PacketReaderToMessageReader>(reader);
  auto w = std::make_shared<dnsio::PackerWriterToMessageWriter>(dst, writer);
  co_return co_await Serve(dns_server_, std::move(ctx), std::move(r), std::move(w));
}

}  // namespace quarl::dns
