/*
 * Carries a caller's stream or packet session to one Shadowsocks server. A call dials the server,
 * wraps the connection in the protocol's encrypting writer and decrypting reader, and then either
 * relays through them or hands them to the caller. The final target travels inside the request
 * header, while the dial goes to the configured server. For TCP the request salt is made before
 * anything is written, because the response side compares the server's salt with it. The calls
 * that relay close the connection themselves; ProxyDial and ListenPacket leave that to the object
 * they return.
 */
#include "proxy/shadowsocks/client.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <utility>
#include <vector>

#include "common/buf/copy.h"
#include "common/buf/reader.h"
#include "common/buf/socket_conn.h"
#include "common/buf/writer.h"
#include "common/log/log.h"
#include "common/log/log_context.h"
#include "common/net/endpoint.h"
#include "common/pipe/pipe.h"
#include "proxy/client.h"
#include "proxy/flow_conn.h"
#include "proxy/relay.h"
#include "proxy/shadowsocks/protocol.h"
#include "transport/socket_conns.h"

namespace quarl::shadowsocks {

namespace asio = boost::asio;

namespace {

// The header names the final target, not the server being dialled. The account in the settings
// must not be null, since its user is read here. Under a UDPWriter this is the session's default
// target: a packet with a target of its own is encoded for that one.
protocol::RequestHeader Request(const ClientSettings& s, const net::Destination& dst,
                                protocol::RequestCommand command) {
  protocol::RequestHeader r;
  r.version = 1;
  r.command = command;
  r.address = dst.address;
  r.port = dst.port;
  r.account = s.account;
  r.user = s.account->User();
  return r;
}

// The response side of a connection from ProxyDial: the server's salt is read at the first read,
// so that dialling does not wait for the server to answer.
class ResponseReader final : public buf::Reader {
 public:
  // own_salt must be the salt the request was written with, or a reflected request would pass for
  // an answer.
  ResponseReader(std::shared_ptr<const MemoryAccount> account, std::shared_ptr<buf::Conn> conn,
                 std::vector<std::byte> own_salt)
      : account_(std::move(account)), conn_(std::move(conn)), own_salt_(std::move(own_salt)) {}

  // The first call waits for the server's salt and sets reader_; later calls go straight to it.
  // Reads must not overlap: the call suspends in between, so two of them could both find reader_
  // empty and both try to take the salt from the connection. If the salt is refused, the error
  // goes to the caller and reader_ stays empty.
  asio::awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override {
    if (!reader_) {
      // The buffer goes along into ReadTCPResponse, because a read from the connection can bring
      // more than the salt and those bytes belong to the chunks after it.
      auto buffered = std::make_shared<buf::BufferedReader>(buf::NewReader(conn_));
      auto r = co_await ReadTCPResponse(account_, std::move(buffered), own_salt_);
      if (!r) co_return Err(r.error());
      reader_ = std::move(*r);
    }
    co_return co_await reader_->ReadMultiBuffer();
  }

 private:
  std::shared_ptr<const MemoryAccount> account_;
  std::shared_ptr<buf::Conn> conn_;
  std::vector<std::byte> own_salt_;
  // Empty until the response's salt has been read and accepted, and so also the mark for that.
  std::shared_ptr<buf::Reader> reader_;
};

}  // namespace

asio::awaitable<Result<std::shared_ptr<buf::Conn>>> Client::Dial(Context ctx,
                                                                 net::Network network) {
  // Named, not a temporary of the co_await expression (which g++ 12 may destroy twice).
  net::Destination server = proxy::ServerDestination(settings_.address, settings_.port_picker.get(),
                                                     net::Port(0), network);
  auto conn = co_await settings_.dialer->Dial(std::move(ctx), std::move(server));
  co_return conn;
}

// The coroutine keeps only a reference to ctx and a view of addr_key, so both must outlive the
// co_await. The reference leaves ctx with the caller, which needs it again for its logger and
// relay.
asio::awaitable<Result<std::shared_ptr<buf::Conn>>> Client::DialLogged(const Context& ctx,
                                                                       net::Network network,
                                                                       std::string_view addr_key) {
  net::Destination server = proxy::ServerDestination(settings_.address, settings_.port_picker.get(),
                                                     net::Port(0), network);
  auto conn = co_await proxy::DialServer(ctx, *settings_.dialer, std::move(server),
                                         "shadowsocks dial ok", addr_key, proxy::ProxyConnLocalAddr);
  co_return conn;
}

// Whatever is not TCP takes the UDP path, a destination with no network set included.
asio::awaitable<Error> Client::HandleFlow(Context ctx, net::Destination dst, i::StreamPtr rw) {
  if (dst.network == net::Network::TCP) {
    co_return co_await HandleTCPFlow(std::move(ctx), std::move(dst), std::move(rw));
  }
  co_return co_await HandleUDPFlow(std::move(ctx), std::move(dst), std::move(rw));
}

// Each direction deals with its own header before it copies, so a server that speaks first can be
// read while the request side still waits for data from the user.
asio::awaitable<Error> Client::HandleTCPFlow(Context ctx, net::Destination dst, i::StreamPtr rw) {
  protocol::RequestHeader request = Request(settings_, dst, protocol::RequestCommand::TCP);
  auto dialed = co_await DialLogged(ctx, net::Network::TCP, "local addr");
  if (!dialed) {
    co_return errors::Wrap("failed to dial to {}, {}", dst.NetAddr(), dialed.error());
  }
  std::shared_ptr<buf::Conn> conn = std::move(*dialed);
  // Taken now because ctx is moved into the relay below, and both tasks log after that.
  const log::Logger logger = log::FromContext(ctx);

  // Made before either direction starts: the response side checks the server's salt against it.
  auto salt = NewRequestSalt(*settings_.account);
  if (!salt) {
    // The close at the end of the function is not reached from here, so this early return has to
    // close the connection itself.
    conn->Close();
    co_return errors::Wrap("connnection ends with error: {}",
                           errors::Base("failed to write request", salt.error()));
  }
  // Everything is captured by value, so the task does not depend on this function's variables. The
  // captures live in the closure and not in the coroutine's frame, so whoever runs the task must
  // keep the closure until the coroutine has ended.
  auto request_task = [rw, conn, request, logger, salt = *salt]() -> asio::awaitable<Error> {
    auto buffered = std::make_shared<buf::BufferedWriter>(buf::NewWriter(conn));
    auto writer = co_await WriteTCPRequest(request, buffered, salt);
    if (!writer) co_return errors::Base("failed to write request", writer.error());
    if (Error first = co_await proxy::CopyFirstPayload(*rw, **writer, kFirstPayloadWait)) {
      co_return errors::Base("failed to write A request payload", first);
    }
    // Up to here salt, header and first data have only been gathered. Turning buffering off sends
    // them in one write, and later chunks go out as they are copied. Without this step a request
    // with no early data would stay in the buffer, and a server waiting for it would not answer.
    if (Error e = co_await buffered->SetBuffered(false)) co_return e;
    if (Error e = co_await buf::Copy(*rw, **writer)) {
      logger.Debug("failed to transport all TCP request", log::F("err", e));
      co_return errors::Wrap("failed to transport all TCP request: {}", e);
    }
    // The user's end of stream becomes a half-close, which leaves the other direction open for the
    // rest of the reply. A failed copy returns earlier and skips it.
    co_return co_await (*writer)->CloseWrite();
  };
  auto response_task = [rw, conn, account = settings_.account, logger,
                        salt = *salt]() -> asio::awaitable<Error> {
    auto buffered = std::make_shared<buf::BufferedReader>(buf::NewReader(conn));
    auto reader = co_await ReadTCPResponse(account, std::move(buffered), salt);
    if (!reader) co_return reader.error();
    if (Error e = co_await buf::Copy(**reader, *rw)) {
      logger.Debug("failed to transport all TCP response", log::F("err", e));
      co_return errors::Wrap("failed to transport all TCP response: {}", e);
    }
    co_return co_await rw->CloseWrite();
  };
  Error err = co_await proxy::RelayWithHeaders(std::move(ctx), std::move(request_task),
                                               std::move(response_task));
  conn->Close();
  if (err) co_return errors::Wrap("connnection ends with error: {}", err);
  co_return Error();
}

// The stream's buffers are sent under the one header built from dst. The relay takes reader and
// writer by reference, which works because it is awaited before this frame and its locals go away.
asio::awaitable<Error> Client::HandleUDPFlow(Context ctx, net::Destination dst, i::StreamPtr rw) {
  auto dialed = co_await DialLogged(ctx, net::Network::UDP, "laddr");
  if (!dialed) {
    co_return errors::Wrap("failed to dial to {}, {}", dst.NetAddr(), dialed.error());
  }
  std::shared_ptr<buf::Conn> conn = std::move(*dialed);
  auto writer = std::make_shared<buf::SequentialWriter>(
      std::make_shared<UDPWriter>(conn, Request(settings_, dst, protocol::RequestCommand::UDP)));
  UDPReader reader(conn, settings_.account);
  Error err = co_await proxy::Relay(std::move(ctx), *rw, *rw, reader, *writer);
  conn->Close();
  co_return err;
}

asio::awaitable<Error> Client::HandlePacketConn(Context ctx, net::Destination dst,
                                                i::PacketStreamPtr rw) {
  auto dialed = co_await Dial(ctx, dst.network);
  if (!dialed) co_return dialed.error();
  std::shared_ptr<buf::Conn> conn = std::move(*dialed);
  PacketRW packets(
      std::make_shared<UDPWriter>(conn, Request(settings_, dst, protocol::RequestCommand::UDP)),
      std::make_shared<UDPReader>(conn, settings_.account), conn);
  Error err = co_await proxy::RelayUDPPacketConn(std::move(ctx), *rw, packets);
  conn->Close();
  co_return err;
}

// For TCP this returns once the request is sent, not once the server has answered; ResponseReader
// puts that off to the first read. Failures after the dial close the connection here, and on
// success the returned FlowConn closes it.
asio::awaitable<Result<std::shared_ptr<i::FlowConn>>> Client::ProxyDial(Context ctx,
                                                                        net::Destination dst,
                                                                        buf::MultiBuffer initial) {
  if (!dst.IsValid()) co_return Err(errors::New("target not specified"));
  if (dst.network == net::Network::TCP) {
    auto dialed = co_await DialLogged(ctx, net::Network::TCP, "laddr");
    if (!dialed) {
      co_return Err(errors::Wrap("failed to dial to {}, {}", dst.NetAddr(), dialed.error()));
    }
    std::shared_ptr<buf::Conn> conn = std::move(*dialed);
    auto buffered = std::make_shared<buf::BufferedWriter>(buf::NewWriter(conn));
    const protocol::RequestHeader request = Request(settings_, dst, protocol::RequestCommand::TCP);
    auto salt = NewRequestSalt(*settings_.account);
    if (!salt) {
      conn->Close();
      co_return Err(errors::Base("failed to write request", salt.error()));
    }
    auto writer = co_await WriteTCPRequest(request, buffered, *salt);
    if (!writer) {
      conn->Close();
      co_return Err(errors::Base("failed to write request", writer.error()));
    }
    // Written while the writer still buffers, so the data leaves together with salt and header.
    // With no initial data the header goes out alone and at once, since there is no user stream
    // here to wait for.
    if (!initial.IsEmpty()) {
      if (Error e = co_await (*writer)->WriteMultiBuffer(std::move(initial))) {
        conn->Close();
        co_return Err(errors::Base("failed to write initial data", e));
      }
    }
    initial.Release();
    if (Error e = co_await buffered->SetBuffered(false)) {
      conn->Close();
      co_return Err(e);
    }
    // The salt can be moved now that WriteTCPRequest is done with it; the reader needs it for the
    // check at its first read.
    auto reader = std::make_shared<ResponseReader>(settings_.account, conn, std::move(*salt));
    co_return std::make_shared<proxy::FlowConn>(reader, std::move(*writer), conn,
                                                [conn] { return conn->Close(); });
  }
  initial.Release();
  auto dialed = co_await DialLogged(ctx, net::Network::UDP, "laddr");
  if (!dialed) {
    co_return Err(errors::Wrap("failed to dial to {}, {}", dst.NetAddr(), dialed.error()));
  }
  std::shared_ptr<buf::Conn> conn = std::move(*dialed);
  auto writer = std::make_shared<buf::SequentialWriter>(
      std::make_shared<UDPWriter>(conn, Request(settings_, dst, protocol::RequestCommand::UDP)));
  auto reader = std::make_shared<UDPReader>(conn, settings_.account);
  co_return std::make_shared<proxy::FlowConn>(reader, writer, conn,
                                              [conn] { return conn->Close(); });
}

// Gives the caller the same packet view that HandlePacketConn relays through. The server is
// dialled over UDP whatever dst.network says; dst fills the header and the error text.
asio::awaitable<Result<std::shared_ptr<udp::UdpConn>>> Client::ListenPacket(Context ctx,
                                                                            net::Destination dst) {
  auto dialed = co_await Dial(ctx, net::Network::UDP);
  if (!dialed) {
    co_return Err(errors::Wrap("failed to dial to {}, {}", dst.NetAddr(), dialed.error()));
  }
  std::shared_ptr<buf::Conn> conn = std::move(*dialed);
  co_return std::make_shared<PacketRW>(
      std::make_shared<UDPWriter>(conn, Request(settings_, dst, protocol::RequestCommand::UDP)),
      std::make_shared<UDPReader>(conn, settings_.account), conn);
}

}  // namespace quarl::shadowsocks
