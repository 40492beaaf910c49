#include "app/dns/handler.h"

#include <boost/asio/this_coro.hpp>

#include <utility>

#include "app/dns/hijack.h"
#include "app/dns/server.h"
#include "common/buf/reader.h"
#include "common/dns/io.h"
#include "common/dns/message/message.h"
#include "common/log/log.h"
#include "common/semaphore/semaphore.h"
#include "common/session/session.h"
#include "common/task/run.h"
#include "common/task/task.h"
#include "common/udp/packet.h"

namespace quarl::dns {

namespace asio = boost::asio;

namespace {

// What the queries of one flow share: a token per query read and not yet answered (reading waits
// for one, so a client that pipelines and reads slowly holds at most this many answers in the
// core), and the right to write (one reply at a time, so a reply that meets a full send buffer is
// finished before the next one starts and the length-prefixed stream stays whole).
struct FlowState {
  explicit FlowState(std::shared_ptr<dnsio::MessageWriter> writer)
      : w(std::move(writer)), in_flight(kMaxQueriesInFlight), writing(1) {}
  std::shared_ptr<dnsio::MessageWriter> w;
  semaphore::Instance in_flight;
  semaphore::Instance writing;
};

// Writes one reply alone on the flow, then gives back the query's token.
asio::awaitable<void> WriteReply(std::shared_ptr<FlowState> st, buf::Buffer b) {
  // A free turn is taken at once: a wait that could go on at once still costs a round of the loop
  // before the reply leaves.
  if (!st->writing.TryWait()) {
    if (Error err = co_await st->writing.Wait()) {
      b.Release();
      st->in_flight.Signal();
      co_return;
    }
  }
  Error err = co_await st->w->WriteMessage(std::move(b));
  st->writing.Signal();
  st->in_flight.Signal();
  if (err) log::Error("failed to write reply DNS message back", log::Err(err));
}

asio::awaitable<void> AnswerOne(std::shared_ptr<DnsMetaServer> server,
                                std::shared_ptr<FlowState> st, Context ctx, buf::Buffer b,
                                DnsMsgMeta meta, bool tcp) {
  auto reply = co_await server->HandleQuery(std::move(ctx), std::move(meta), tcp);
  if (!reply) {
    b.Release();
    st->in_flight.Signal();
    log::Error("failed to handle DNS message", log::Err(reply.error()));
    co_return;
  }
  if (Error err = MsgIntoBuffer(*reply, b)) {
    b.Release();
    st->in_flight.Signal();
    log::Error("failed to pack DNS message", log::Err(err));
    co_return;
  }
  // A free turn is taken at once and the reply written from here: a coroutine more on the way out
  // is code more that a miss, which meets the process after a pause, runs cold.
  if (!st->writing.TryWait()) {
    co_await WriteReply(std::move(st), std::move(b));
    co_return;
  }
  Error err = co_await st->w->WriteMessage(std::move(b));
  st->writing.Signal();
  st->in_flight.Signal();
  if (err) log::Error("failed to write reply DNS message back", log::Err(err));
}

// Only queries are answered. A reply (QR set) gets nothing back: answering it would let a spoofed
// datagram whose source is this port, or any peer that answers replies, bounce the same message
// back and forth for ever. Another operation gets NOTIMP, itself a reply, so that ends there.
enum class Verdict { kAnswer, kDrop, kNotImplemented };

Verdict Judge(const dnsmsg::Message& m) {
  if (m.header.response) return Verdict::kDrop;
  if (m.header.opcode != dnsmsg::kOpcodeQuery) return Verdict::kNotImplemented;
  return Verdict::kAnswer;
}

asio::awaitable<Error> Serve(std::shared_ptr<DnsMetaServer> server, Context ctx,
                             std::shared_ptr<dnsio::MessageReader> r,
                             std::shared_ptr<dnsio::MessageWriter> w) {
  // Without an inbound source the client counts as a zero one: it is still a
  // client.
  const net::Destination src = session::SourceFromContext(ctx);
  const bool tcp = src.network == net::Network::TCP;
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<FlowState>(std::move(w));
  task::RunFunction loop = [=]() -> asio::awaitable<Error> {
    for (;;) {
      if (!st->in_flight.TryWait()) {
        if (Error err = co_await st->in_flight.Wait()) co_return err;
      }
      auto b = co_await r->ReadMessage();
      if (!b) {
        st->in_flight.Signal();
        if (errors::Is(b.error(), errors::Eof())) co_return Error();
        co_return b.error();
      }
      auto bytes = b->Bytes();
      auto query = dnsmsg::Unpack(
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
      if (!query) {
        st->in_flight.Signal();
        co_return errors::Wrap("failed to unpack DNS message: {}", query.error());
      }
      switch (Judge(*query)) {
        case Verdict::kDrop:
          log::Debug("DNS reply dropped", log::F("id", query->header.id));
          b->Release();
          st->in_flight.Signal();
          continue;
        case Verdict::kNotImplemented: {
          dnsmsg::Message reply = EmptyReply(*query);
          reply.header.rcode = dnsmsg::kRcodeNotImplemented;
          if (Error err = MsgIntoBuffer(reply, *b)) {
            b->Release();
            st->in_flight.Signal();
            log::Error("failed to pack DNS message", log::Err(err));
            continue;
          }
          task::Spawn(ex, WriteReply(st, std::move(*b)), "dns reply");
          continue;
        }
        case Verdict::kAnswer:
          break;
      }
      task::Spawn(
          ex, AnswerOne(server, st, ctx, std::move(*b), DnsMsgMeta{std::move(*query), src}, tcp),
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
