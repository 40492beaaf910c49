#include "proxy/trojan/client.h"

#include <utility>

#include "common/buf/copy.h"
#include "common/buf/reader.h"
#include "common/buf/rw.h"
#include "common/buf/writer.h"
#include "common/log/log.h"
#include "common/log/log_context.h"
#include "common/pipe/pipe.h"
#include "proxy/client.h"
#include "proxy/flow_conn.h"
#include "proxy/relay.h"
#include "proxy/trojan/vision_security.h"

namespace quarl::trojan {

namespace asio = boost::asio;

namespace {

// Packets are parsed from small reads; the buffered reader keeps them to one read of the
// connection per chunk.
std::shared_ptr<PacketReader> PacketReaderOf(const std::shared_ptr<buf::Conn>& conn) {
  return std::make_shared<PacketReader>(
      std::make_shared<buf::BufferedReader>(buf::NewReader(conn)));
}

std::shared_ptr<buf::Reader> ReaderFor(const net::Destination& dst,
                                       const std::shared_ptr<buf::Conn>& conn) {
  if (dst.network == net::Network::UDP) return PacketReaderOf(conn);
  return buf::NewReader(conn);
}

// The writer chain of a stream flow: the header goes in front of the first data, both held by
// the buffered writer until buffering is switched off.
struct StreamChain {
  std::shared_ptr<buf::BufferedWriter> buffered;
  std::shared_ptr<ConnWriter> conn_writer;
  std::shared_ptr<buf::Writer> writer;  // conn_writer, or a packet writer in front of it
};

StreamChain NewStreamChain(const std::shared_ptr<buf::Conn>& conn, const net::Destination& dst,
                           std::shared_ptr<const MemoryAccount> account, bool use_vision) {
  StreamChain c;
  c.buffered = std::make_shared<buf::BufferedWriter>(buf::NewConnWriter(conn));
  c.conn_writer = std::make_shared<ConnWriter>(c.buffered, dst, std::move(account), use_vision);
  if (dst.network == net::Network::UDP) {
    c.writer = std::make_shared<PacketWriter>(c.conn_writer, dst);
  } else {
    c.writer = c.conn_writer;
  }
  return c;
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<buf::Conn>>> Client::Dial(const Context& ctx,
                                                                 bool log_dial) {
  net::Destination server = proxy::ServerDestination(settings_.address, settings_.port_picker.get(),
                                                     net::Port(0), net::Network::TCP);
  Result<std::shared_ptr<buf::Conn>> conn;
  if (log_dial) {
    conn = co_await proxy::DialServer(ctx, *settings_.dialer, std::move(server), "trojan dialed ok",
                                      "local addr", proxy::ProxyConnLocalAddr);
  } else {
    conn = co_await settings_.dialer->Dial(ctx, std::move(server));
  }
  if (!conn) {
    co_return Err(errors::Wrap("failed to find an available destination, {}", conn.error()));
  }
  co_return conn;
}

std::shared_ptr<buf::Conn> Client::MaybeVision(const Context& ctx, std::shared_ptr<buf::Conn> conn,
                                               const net::Destination& dst) const {
  if (!settings_.vision) return conn;
  vision::FindSecurityLayer find = settings_.find_security;
  if (!find) find = VisionSecurityLayers();
  return std::make_shared<vision::VConn>(ctx, std::move(conn), HeaderLen(dst), std::move(find));
}

asio::awaitable<Error> Client::HandleFlow(Context ctx, net::Destination dst, i::StreamPtr rw) {
  if (!dst.IsValid()) co_return errors::New("target not specified");
  auto dialed = co_await Dial(ctx, true);
  if (!dialed) co_return dialed.error();
  std::shared_ptr<buf::Conn> conn = MaybeVision(ctx, std::move(*dialed), dst);

  StreamChain chain = NewStreamChain(conn, dst, settings_.account, settings_.vision);
  if (Error first = co_await proxy::CopyFirstPayload(*rw, *chain.writer, kFirstPayloadWait)) {
    conn->Close();
    co_return errors::Wrap("copy once timeout: {}", first);
  }
  // Whenever the first copy carried nothing (its wait failed, or a read deadline passed and the
  // copy counts that as success), the header goes out alone now. Left for the relay's first write,
  // it would never leave when the target speaks first: the server opens the target only once it
  // has the header, so neither side would ever send.
  if (Error e = co_await chain.conn_writer->WriteHeader()) {
    conn->Close();
    co_return errors::Wrap("failed to write request header: {}", e);
  }
  if (Error e = co_await chain.buffered->SetBuffered(false)) {
    conn->Close();
    co_return errors::Join(errors::New("failed to flush payload"), e);
  }
  std::shared_ptr<buf::Reader> reader = ReaderFor(dst, conn);
  Error err = co_await proxy::Relay(std::move(ctx), *rw, *rw, *reader, *chain.writer);
  conn->Close();
  if (err) co_return errors::Wrap("failed to relay: {}", err);
  co_return Error();
}

asio::awaitable<Error> Client::HandlePacketConn(Context ctx, net::Destination dst,
                                                i::PacketStreamPtr rw) {
  auto dialed = co_await Dial(ctx, false);
  if (!dialed) co_return dialed.error();
  std::shared_ptr<buf::Conn> conn = MaybeVision(ctx, std::move(*dialed), dst);
  auto conn_writer = std::make_shared<ConnWriter>(buf::NewConnWriter(conn), dst, settings_.account,
                                                  settings_.vision);
  PacketRW packets(std::make_shared<PacketWriter>(conn_writer), PacketReaderOf(conn), conn);
  Error err = co_await proxy::RelayUDPPacketConn(std::move(ctx), *rw, packets);
  conn->Close();
  co_return err;
}

asio::awaitable<Result<std::shared_ptr<i::FlowConn>>> Client::ProxyDial(Context ctx,
                                                                        net::Destination dst,
                                                                        buf::MultiBuffer initial) {
  if (!dst.IsValid()) {
    initial.Release();
    co_return Err(errors::New("target not specified"));
  }
  auto dialed = co_await Dial(ctx, false);
  if (!dialed) {
    initial.Release();
    co_return Err(dialed.error());
  }
  std::shared_ptr<buf::Conn> conn = std::move(*dialed);
  if (log::Enabled(log::Level::kWarn)) {
    const net::Destination local = conn->LocalAddr();
    const net::Destination remote = conn->RemoteAddr();
    const log::Logger logger = log::FromContext(ctx);
    if (local.IsValid() && remote.IsValid()) {
      if (log::Enabled(log::Level::kDebug)) {
        logger.Debug("trojan dialed ok", log::F("laddr", local.NetAddr()),
                     log::F("raddr", remote.NetAddr()));
      }
    } else {
      logger.Warn("trojan dialed ok, but addr is nil");
    }
  }

  // Another handler dials through this one and expects the plain stream: never Vision here.
  StreamChain chain = NewStreamChain(conn, dst, settings_.account, false);
  Error e;
  if (!initial.IsEmpty()) {
    e = co_await chain.writer->WriteMultiBuffer(std::move(initial));
  } else {
    initial.Release();
    e = co_await chain.conn_writer->WriteHeader();
  }
  if (!e) e = co_await chain.buffered->SetBuffered(false);
  if (e) {
    conn->Close();
    co_return Err(e);
  }
  co_return std::make_shared<proxy::FlowConn>(ReaderFor(dst, conn), chain.writer, conn,
                                              [conn] { return conn->Close(); });
}

asio::awaitable<Result<std::shared_ptr<udp::UdpConn>>> Client::ListenPacket(Context ctx,
                                                                            net::Destination dst) {
  auto dialed = co_await Dial(ctx, false);
  if (!dialed) co_return Err(dialed.error());
  std::shared_ptr<buf::Conn> conn = std::move(*dialed);
  auto conn_writer =
      std::make_shared<ConnWriter>(buf::NewConnWriter(conn), dst, settings_.account, false);
  co_return std::make_shared<PacketRW>(std::make_shared<PacketWriter>(conn_writer),
                                       PacketReaderOf(conn), conn);
}

}  // namespace quarl::trojan
