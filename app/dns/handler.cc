#include "app/dns/handler.h"

#include <boost/asio/this_coro.hpp>

#include <array>
#include <utility>

#include <fmt/format.h>

#include "app/dns/hijack.h"
#include "app/dns/server.h"
#include "common/buf/reader.h"
#include "common/dns/message/message.h"
#include "common/log/log.h"
#include "common/session/session.h"
#include "common/task/run.h"
#include "common/task/task.h"
#include "common/udp/packet.h"

namespace quarl::dns {

namespace asio = boost::asio;

namespace {

// Until the shared message streams exist, the three framings live here.
class MessageReader {
 public:
  virtual ~MessageReader() = default;
  virtual asio::awaitable<Result<buf::Buffer>> ReadMessage() = 0;
};

class MessageWriter {
 public:
  virtual ~MessageWriter() = default;
  virtual asio::awaitable<Error> WriteMessage(buf::Buffer b) = 0;
};

// The largest message a pooled buffer holds behind its headroom.
constexpr int32_t kMaxStreamMessage = buf::kWritable;

// Two length bytes (big-endian) before each message.
class TCPReader final : public MessageReader {
 public:
  explicit TCPReader(std::shared_ptr<buf::Reader> r)
      : r_(std::make_shared<buf::BufferedReader>(std::move(r))) {}
  asio::awaitable<Result<buf::Buffer>> ReadMessage() override {
    std::array<std::byte, 2> len_bytes{};
    if (Error err = co_await r_->ReadFull(len_bytes)) co_return Err(err);
    const int32_t n =
        (std::to_integer<int32_t>(len_bytes[0]) << 8) | std::to_integer<int32_t>(len_bytes[1]);
    if (n > kMaxStreamMessage) {
      co_return Err(errors::New(fmt::format("message size too large: {}", n)));
    }
    buf::Buffer b = buf::Buffer::New();
    if (n > 0) {
      if (Error err = co_await r_->ReadFull(b.Extend(n))) co_return Err(err);
    }
    co_return b;
  }

 private:
  std::shared_ptr<buf::BufferedReader> r_;
};

class TCPWriter final : public MessageWriter {
 public:
  explicit TCPWriter(std::shared_ptr<buf::Writer> w) : w_(std::move(w)) {}
  asio::awaitable<Error> WriteMessage(buf::Buffer b) override {
    if (!b || b.IsEmpty()) co_return Error();
    buf::Buffer len = buf::Buffer::New();
    auto l = len.Extend(2);
    l[0] = std::byte(b.Len() >> 8);
    l[1] = std::byte(b.Len() & 0xff);
    buf::MultiBuffer mb;
    mb.PushBack(std::move(len));
    mb.PushBack(std::move(b));
    // Length and message in one write, so concurrent replies never interleave.
    co_return co_await w_->WriteMultiBuffer(std::move(mb));
  }

 private:
  std::shared_ptr<buf::Writer> w_;
};

// Each buffer of the flow is one message.
class UDPReader final : public MessageReader {
 public:
  explicit UDPReader(std::shared_ptr<buf::Reader> r) : r_(std::move(r)) {}
  asio::awaitable<Result<buf::Buffer>> ReadMessage() override {
    while (cache_.Size() == 0) {
      auto mb = co_await r_->ReadMultiBuffer();
      if (!mb) co_return Err(mb.error());
      cache_ = std::move(*mb);
    }
    co_return cache_.PopFront();
  }

 private:
  std::shared_ptr<buf::Reader> r_;
  buf::MultiBuffer cache_;
};

class UDPWriter final : public MessageWriter {
 public:
  explicit UDPWriter(std::shared_ptr<buf::Writer> w) : w_(std::move(w)) {}
  asio::awaitable<Error> WriteMessage(buf::Buffer b) override {
    co_return co_await w_->WriteMultiBuffer(buf::MultiBuffer(std::move(b)));
  }

 private:
  std::shared_ptr<buf::Writer> w_;
};

class PacketReaderToMessageReader final : public MessageReader {
 public:
  explicit PacketReaderToMessageReader(std::shared_ptr<udp::PacketReader> r) : r_(std::move(r)) {}
  asio::awaitable<Result<buf::Buffer>> ReadMessage() override {
    auto p = co_await r_->ReadPacket();
    if (!p) co_return Err(p.error());
    co_return std::move(p->payload);
  }

 private:
  std::shared_ptr<udp::PacketReader> r_;
};

class PacketWriterToMessageWriter final : public MessageWriter {
 public:
  PacketWriterToMessageWriter(net::Destination src, std::shared_ptr<udp::PacketWriter> w)
      : src_(std::move(src)), w_(std::move(w)) {}
  asio::awaitable<Error> WriteMessage(buf::Buffer b) override {
    udp::Packet p{std::move(b), src_, {}};
    co_return co_await w_->WritePacket(std::move(p));
  }

 private:
  net::Destination src_;
  std::shared_ptr<udp::PacketWriter> w_;
};

asio::awaitable<void> AnswerOne(std::shared_ptr<DnsMetaServer> server,
                                std::shared_ptr<MessageWriter> w, Context ctx, buf::Buffer b,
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
                             std::shared_ptr<MessageReader> r, std::shared_ptr<MessageWriter> w) {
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
  std::shared_ptr<MessageReader> r;
  std::shared_ptr<MessageWriter> w;
  std::shared_ptr<buf::Reader> reader(rw, rw.get());
  std::shared_ptr<buf::Writer> writer(rw, rw.get());
  if (dst.network == net::Network::TCP) {
    r = std::make_shared<TCPReader>(reader);
    w = std::make_shared<TCPWriter>(writer);
  } else {
    r = std::make_shared<UDPReader>(reader);
    w = std::make_shared<UDPWriter>(writer);
  }
  co_return co_await Serve(dns_server_, std::move(ctx), std::move(r), std::move(w));
}

asio::awaitable<Error> DnsHandler::HandlePacketConn(Context ctx, net::Destination dst,
                                                    i::PacketStreamPtr rw) {
  std::shared_ptr<udp::PacketReader> reader(rw, rw.get());
  std::shared_ptr<udp::PacketWriter> writer(rw, rw.get());
  auto r = std::make_shared<PacketReaderToMessageReader>(reader);
  auto w = std::make_shared<PacketWriterToMessageWriter>(dst, writer);
  co_return co_await Serve(dns_server_, std::move(ctx), std::move(r), std::move(w));
}

}  // namespace quarl::dns
