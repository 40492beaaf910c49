/*
 * Runs the client side of VMess: it picks a server, dials it, sends the encoded request and
 * decodes the response. HandleFlow relays an existing stream with one task per direction, while
 * ProxyDial and DialWithInitialData send the request header at once and return a connection that
 * decodes the response header at its first read. These paths share Prepare, which turns the
 * destination and the server's account into a request header and a session, and that session must
 * live until the response body reader exists. On each path the request header is encoded before
 * the body writer is made, and both write through one buffered writer that SetBuffered(false) then
 * switches to direct writing. A server announced in a response header goes into the shared server
 * picker, where later dials can find it.
 */
#include "proxy/vmess/client.h"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <string>

#include "common/buf/copy.h"
#include "common/buf/reader.h"
#include "common/buf/writer.h"
#include "common/log/log.h"
#include "common/log/log_context.h"
#include "common/pipe/pipe.h"
#include "common/protocol/server_picker.h"
#include "i/user.h"
#include "proxy/client.h"
#include "proxy/relay.h"
#include "proxy/vmess/account.h"
#include "proxy/vmess/encoding.h"
#include "proxy/vmess/outbound_config.h"

namespace quarl::vmess {

namespace asio = boost::asio;
using kivo::proxy::vmess::SecurityType_AES128_GCM;
using kivo::proxy::vmess::SecurityType_AUTO;
using kivo::proxy::vmess::SecurityType_CHACHA20_POLY1305;
using kivo::proxy::vmess::SecurityType_NONE;
using kivo::proxy::vmess::SecurityType_ZERO;

namespace {

// Stands for a variable that is not set, which keeps it apart from one that is set to an empty
// value. A variable holding this very text counts as unset.
constexpr std::string_view kNotDefined = "NOT_DEFINED_AT_ALL";
constexpr std::string_view kMuxCoolDomain = "v1.mux.cool";

// Trims white space at both ends, turns dots into underscores and raises the rest to upper case:
// "d2ave.aead.disabled" becomes "D2AVE_AEAD_DISABLED". The casts to unsigned char are needed
// because isspace and toupper are undefined for negative char values.
std::string NormalizeEnvName(std::string_view name) {
  while (!name.empty() && std::isspace(static_cast<unsigned char>(name.front()))) {
    name.remove_prefix(1);
  }
  while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back()))) {
    name.remove_suffix(1);
  }
  std::string out(name);
  for (char& c : out) {
    c = c == '.' ? '_' : char(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

// The name as written is looked up first, so it wins over the normalized one when both are set.
std::string EnvValue(const std::function<const char*(const char*)>& getenv, std::string_view name) {
  const std::string exact(name);
  if (const char* v = getenv(exact.c_str())) return v;
  if (const char* v = getenv(NormalizeEnvName(name).c_str())) return v;
  return std::string(kNotDefined);
}

// Gives null both for a null account and for an account of another type, so callers need only one
// check.
const MemoryAccount* AsVmess(const std::shared_ptr<const protocol::Account>& a) {
  return dynamic_cast<const MemoryAccount*>(a.get());
}

// The connection ProxyDial returns: the response header is read at the first read, so that
// dialling does not wait for the server.
class ClientBufConn final : public i::FlowConn {
 public:
  ClientBufConn(std::shared_ptr<buf::Conn> conn, std::shared_ptr<buf::Writer> writer, Context ctx,
                std::shared_ptr<Client> client, net::Destination server, Client::Prepared prepared,
                bool close_write)
      : conn_(std::move(conn)),
        writer_(std::move(writer)),
        ctx_(std::move(ctx)),
        client_(std::move(client)),
        server_(std::move(server)),
        prepared_(std::move(prepared)),
        close_write_(close_write) {}

  asio::awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override {
    // A null reader_ marks that the response header has not been decoded yet; it is set only after
    // the header and the body reader have both succeeded.
    if (!reader_) {
      // One buffered reader serves the header and then the body, so bytes that arrive together
      // with the header are not lost to the body.
      auto buffered = std::make_shared<buf::BufferedReader>(buf::NewReader(conn_));
      auto header = co_await prepared_->session->DecodeResponseHeader(buffered);
      if (!header) co_return Err(errors::Wrap("failed to read header, {}", header.error()));
      client_->HandleCommand(*header, server_, prepared_->request);
      auto body = prepared_->session->DecodeResponseBody(*ctx_, prepared_->request, buffered);
      if (!body) {
        co_return Err(errors::Wrap("failed to start encoding response, {}", body.error()));
      }
      reader_ = std::move(*body);
      // The context, the client and the session are needed only up to here, so they are let go
      // rather than held for the life of the connection. The body reader must therefore keep no
      // reference to prepared_->request or to *ctx_.
      ctx_.reset();
      client_.reset();
      prepared_.reset();
    }
    co_return co_await reader_->ReadMultiBuffer();
  }
  asio::awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override {
    return writer_->WriteMultiBuffer(std::move(mb));
  }
  asio::awaitable<Error> CloseWrite() override {
    // An empty MultiBuffer is the end marker of the chunk stream. It has to go out before the
    // writer is closed, and it is skipped when the request has no chunk stream, where no such
    // marker exists.
    if (close_write_) {
      if (Error e = co_await writer_->WriteMultiBuffer(buf::MultiBuffer())) co_return e;
    }
    co_return co_await writer_->CloseWrite();
  }
  Error Close() override { return conn_->Close(); }

 private:
  std::shared_ptr<buf::Conn> conn_;
  std::shared_ptr<buf::Reader> reader_;
  std::shared_ptr<buf::Writer> writer_;
  std::optional<Context> ctx_;
  std::shared_ptr<Client> client_;
  net::Destination server_;
  // Holds a value until the first successful ReadMultiBuffer and is empty afterwards, so code that
  // runs later must not dereference it.
  std::optional<Client::Prepared> prepared_;
  bool close_write_;
};

// The byte-stream connection of Dial and DialWithInitialData.
class ClientConn final : public buf::Conn {
 public:
  ClientConn(std::shared_ptr<buf::Conn> conn, std::shared_ptr<buf::ByteWriter> writer,
             std::shared_ptr<Client> client, net::Destination server, Client::Prepared prepared,
             bool close_write)
      : conn_(std::move(conn)),
        writer_(std::move(writer)),
        client_(std::move(client)),
        server_(std::move(server)),
        prepared_(std::move(prepared)),
        close_write_(close_write) {}

  asio::awaitable<Result<size_t>> Read(std::span<std::byte> dst) override {
    if (!reader_) {
      // Header and body are both read from conn_ directly, with no buffered reader between them as
      // in ClientBufConn. A header decoder that read ahead would have to keep the extra bytes for
      // the body itself.
      auto header = co_await prepared_->session->DecodeResponseHeader(conn_);
      if (!header) co_return Err(errors::Wrap("failed to read header, {}", header.error()));
      // Must come before the resets below, since it uses the client and the request that they
      // drop.
      client_->HandleCommand(*header, server_, prepared_->request);
      auto body = prepared_->session->DecodeResponseBody1(prepared_->request, conn_);
      if (!body) {
        co_return Err(errors::Wrap("failed to start encoding response, {}", body.error()));
      }
      reader_ = std::move(*body);
      client_.reset();
      prepared_.reset();
    }
    co_return co_await reader_->Read(dst);
  }
  asio::awaitable<Result<size_t>> Write(std::span<const std::byte> src) override {
    if (src.empty()) co_return size_t(0);  // an empty write would end the chunk stream
    co_return co_await writer_->Write(src);
  }
  // Sends the end of the chunk stream; the connection itself stays open both ways.
  asio::awaitable<Error> CloseWrite() override {
    // Without a chunk stream there is no marker to send, so this succeeds without writing
    // anything.
    if (!close_write_) co_return Error();
    const std::span<const std::byte> end_marker;
    // Goes to writer_ directly because this class's own Write drops empty input before it reaches
    // the writer.
    auto n = co_await writer_->Write(end_marker);
    if (!n) co_return n.error();
    co_return Error();
  }
  Error SetReadDeadline(clock::TimePoint t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(clock::TimePoint t) override { return conn_->SetWriteDeadline(t); }
  net::Destination LocalAddr() const override { return conn_->LocalAddr(); }
  net::Destination RemoteAddr() const override { return conn_->RemoteAddr(); }
  Error Close() override { return conn_->Close(); }

 private:
  std::shared_ptr<buf::Conn> conn_;
  std::shared_ptr<buf::ByteReader> reader_;
  std::shared_ptr<buf::ByteWriter> writer_;
  std::shared_ptr<Client> client_;
  net::Destination server_;
  std::optional<Client::Prepared> prepared_;
  bool close_write_;
};

}  // namespace

// The two settings are read differently. The first needs the exact text "true", so "TRUE" or "1"
// leaves the AEAD header on; padding is switched on by the variable being set at all, even to
// "false". The lookup function is a parameter, so the result need not depend on the real
// environment.
EnvSettings ReadEnvSettings(const std::function<const char*(const char*)>& getenv) {
  EnvSettings s;
  s.aead_disabled = EnvValue(getenv, "d2ave.aead.disabled") == "true";
  s.padding = EnvValue(getenv, "d2ave.padding") != kNotDefined;
  return s;
}

const EnvSettings& ProcessEnvSettings() {
  // Initialized once, at the first call, and C++ makes this safe between threads. Later changes to
  // the environment have no effect, and the warning is logged at most once per process.
  static const EnvSettings settings = [] {
    EnvSettings s = ReadEnvSettings([](const char* name) { return std::getenv(name); });
    if (s.aead_disabled) {
      log::Warn(
          "VMess AEAD header disabled by the environment: every VMess node sends the legacy "
          "header",
          log::F("setting", "d2ave.aead.disabled"));
    }
    return s;
  }();
  return settings;
}

// Maps an account's security type to the type and option bits that go into the request. Each type
// starts with the chunk stream on, and the later steps adjust that, so their order matters.
RequestSecurity RequestOptions(protocol::SecurityType s, bool authenticated_length,
                               bool padding_setting) {
  RequestSecurity r{s, protocol::Bitmask(kOptionChunkStream)};
  const bool aead = s == SecurityType_AES128_GCM || s == SecurityType_CHACHA20_POLY1305;
  if (aead || s == SecurityType_NONE) r.option = protocol::Bitmask(0x05);
  // Global padding is added only on top of chunk masking. The two AEAD types get it whatever the
  // setting says, while NONE depends on padding_setting.
  if (r.option.Has(kOptionChunkMasking) && (padding_setting || aead || s == SecurityType_AUTO)) {
    r.option.Set(kOptionGlobalPadding);
  }
  // ZERO is sent as NONE with chunking and masking removed. The cleared kOptionChunkStream is also
  // what tells the senders below to leave out the end marker.
  if (s == SecurityType_ZERO) {
    r.security = SecurityType_NONE;
    r.option.Clear(kOptionChunkStream);
    r.option.Clear(kOptionChunkMasking);
  }
  if (authenticated_length) r.option.Set(kOptionAuthenticatedLength);
  return r;
}

// env_ is initialized from settings_, not from the parameter, which has been moved from by then;
// settings_ must stay declared before env_ in the class. Settings given by the caller replace
// those of the process.
Client::Client(ClientSettings settings)
    : settings_(std::move(settings)), env_(settings_.env ? *settings_.env : ProcessEnvSettings()) {}

// Builds the request and the session without sending anything; the header goes out when the caller
// passes p.request to EncodeRequestHeader. Fails for an account that is null or not a
// MemoryAccount, and when the session cannot be made.
Result<Client::Prepared> Client::Prepare(
    const net::Destination& dst, const std::shared_ptr<const protocol::Account>& account) const {
  const MemoryAccount* a = AsVmess(account);
  if (a == nullptr) return Err(errors::New("vmess: server without a VMess account"));
  Prepared p;
  auto& r = p.request;
  r.version = 1;
  r.command = dst.network == net::Network::UDP ? protocol::RequestCommand::UDP
                                               : protocol::RequestCommand::TCP;
  // This one domain overrides the command chosen from the network, so a TCP and a UDP destination
  // both become Mux. The comparison is exact, including case.
  if (dst.address.IsDomain() && dst.address.Domain() == kMuxCoolDomain) {
    r.command = protocol::RequestCommand::Mux;
  }
  r.address = dst.address;
  r.port = dst.port;
  const RequestSecurity sec =
      RequestOptions(a->Security(), a->AuthenticatedLengthExperiment(), env_.padding);
  r.security = sec.security;
  r.option = sec.option;
  r.account = account;
  r.user = a->User();
  // The AEAD header needs both conditions: one alternative id on the account is enough to select
  // the legacy header, even when the environment leaves AEAD enabled.
  const bool is_aead = !env_.aead_disabled && a->AlterIDs().empty();
  auto session = ClientSession::New(is_aead, protocol::DefaultIDHash, BehaviorSeed(a->ID().UUID()),
                                    settings_.entropy);
  if (!session) return Err(session.error());
  p.session = std::move(*session);
  return p;
}

void Client::HandleSwitchAccount(const protocol::CommandSwitchAccount& c,
                                 const net::Destination& server, protocol::SecurityType security) {
  // The node's own security, never a weaker one the announcement would imply.
  auto account = NewAccountOfID(c.id, c.alter_ids, security);
  net::Destination dest{c.host ? c.host : server.address, c.port, net::Network::TCP};
  log::Info("vmess server announced another server", log::F("host", dest.address.String()),
            log::F("port", dest.port.Value()), log::F("valid_min", int(c.valid_min)));
  // The validity runs from the moment the response header is handled, not from the dial; a
  // valid_min of 10 ends ten minutes from now.
  auto until = clock::Now() + std::chrono::minutes(c.valid_min);
  settings_.server_picker->AddServer(std::make_shared<protocol::ServerSpec>(
      std::move(dest), std::move(account), protocol::BeforeTime(until)));
}

void Client::HandleCommand(const protocol::ResponseHeader& header, const net::Destination& server,
                           const protocol::RequestHeader& request) {
  // The cast gives null for a header without a command as well as for a command of another kind,
  // and both are ignored.
  const auto* c = dynamic_cast<const protocol::CommandSwitchAccount*>(header.command.get());
  if (c == nullptr) return;
  const MemoryAccount* a = AsVmess(request.account);
  // The account's type is preferred because the request's may have been rewritten: for a ZERO
  // account request.security is NONE. The request's type serves only when the account is not a
  // MemoryAccount.
  HandleSwitchAccount(*c, server, a ? a->Security() : request.security);
}

// Sets the caller's server before dialling, since the caller needs its account and destination
// after a successful dial. It is null when the picker has none to offer.
asio::awaitable<Result<std::shared_ptr<buf::Conn>>> Client::DialPicked(
    const Context& ctx, std::shared_ptr<protocol::ServerSpec>& server) {
  server = settings_.server_picker->PickServer();
  if (!server) co_return Err(errors::New("no valid server"));
  net::Destination dest = server->Destination();
  auto conn =
      co_await proxy::DialServer(ctx, *settings_.dialer, std::move(dest), "vmess client dial ok",
                                 "local addr", proxy::ProxyConnLocalAddr);
  co_return conn;
}

asio::awaitable<Error> Client::HandleFlow(Context ctx, net::Destination dst, i::StreamPtr rw) {
  const log::Logger logger = log::FromContext(ctx);
  std::shared_ptr<protocol::ServerSpec> server = settings_.server_picker->PickServer();
  if (!server) {
    co_return errors::Wrap("failed to find an available destination, {}",
                           errors::New("no valid server"));
  }
  const net::Destination server_dest = server->Destination();
  // The check spares formatting the address when debug logging is off.
  if (log::Enabled(log::Level::kDebug)) {
    logger.Debug("vmess client dial", log::F("dst", server_dest.NetAddr()));
  }
  auto dialed =
      co_await proxy::DialServer(ctx, *settings_.dialer, server_dest, "vmess client dial ok",
                                 "local addr", proxy::ProxyConnLocalAddr);
  if (!dialed)
    co_return errors::Wrap("failed to find an available destination, {}", dialed.error());
  std::shared_ptr<buf::Conn> conn = std::move(*dialed);
  // The connection is already open here, so from this point each early return has to close it
  // first.
  if (!dst.IsValid()) {
    conn->Close();
    co_return errors::New("target not specified");
  }
  auto prepared = Prepare(dst, server->GetProtocolSetting());
  if (!prepared) {
    conn->Close();
    co_return errors::Wrap("failed to encode request, {}", prepared.error());
  }
  auto session = prepared->session;
  // Both tasks use the request, so it moves into one shared constant object. prepared->request is
  // moved from after this line and must not be read again.
  auto request = std::make_shared<const protocol::RequestHeader>(std::move(prepared->request));
  // Keeps the client alive for the response task's call to HandleCommand. shared_from_this works
  // only on a client owned by a shared_ptr, which is how ClientMaker creates it.
  auto self = shared_from_this();

  // The lambda is itself a coroutine, so its captures live in the function object and not in the
  // coroutine frame. That object must outlive the running task, which is why both are moved into
  // RelayWithHeaders and not called here.
  proxy::DirectionFunc request_task = [rw, conn, session, request,
                                       logger]() -> asio::awaitable<Error> {
    auto buffered = std::make_shared<buf::BufferedWriter>(buf::NewWriter(conn));
    if (Error e = co_await session->EncodeRequestHeader(*request, *buffered)) {
      co_return errors::Wrap("failed to encode request, {}", e);
    }
    auto writer = session->EncodeRequestBody(*request, buffered);
    if (!writer) co_return errors::Wrap("failed to start encoding, {}", writer.error());
    // Runs while the writer is still buffered, so the first payload can leave together with the
    // request header instead of in a write of its own.
    if (Error first = co_await proxy::CopyFirstPayload(*rw, **writer, kFirstPayloadWait)) {
      co_return errors::Wrap("failed to write first payload, {}", first);
    }
    // Ends the gathering phase before the bulk copy; from here on the body writer's output is no
    // longer held back in the buffer.
    if (Error e = co_await buffered->SetBuffered(false)) co_return e;
    if (Error e = co_await buf::Copy(*rw, **writer)) {
      co_return errors::Wrap("leftToRight failed, {}", e);
    }
    // The end marker follows the last payload, and only a request with a chunk stream has one.
    // Writing it any earlier would end the body before its data.
    if (request->option.Has(kOptionChunkStream)) {
      if (Error e = co_await (*writer)->WriteMultiBuffer(buf::MultiBuffer())) co_return e;
    }
    co_await (*writer)->CloseWrite();
    logger.Debug("vmess client request done");
    co_return Error();
  };
  proxy::DirectionFunc response_task = [rw, conn, session, request, self, server_dest, ctx,
                                        logger]() -> asio::awaitable<Error> {
    // The same reader is passed on to the body decoder below, so what it has read beyond the
    // header stays available.
    auto buffered = std::make_shared<buf::BufferedReader>(buf::NewReader(conn));
    auto header = co_await session->DecodeResponseHeader(buffered);
    if (!header) co_return errors::Wrap("failed to read header, {}", header.error());
    // server_dest is the address this flow actually dialled; an announcement without a host falls
    // back to it.
    self->HandleCommand(*header, server_dest, *request);
    auto reader = session->DecodeResponseBody(ctx, *request, buffered);
    if (!reader) co_return errors::Wrap("failed to start encoding response, {}", reader.error());
    if (Error e = co_await buf::Copy(**reader, *rw)) {
      co_return errors::Wrap("rightToLeft failed, {}", e);
    }
    // Passes the end of the response on to the local side once all of it has been copied.
    co_await rw->CloseWrite();
    logger.Debug("vmess client response done");
    co_return Error();
  };
  // ctx can be moved here because response_task already holds its own copy. The close below runs
  // whether the relay succeeded or failed.
  Error err = co_await proxy::RelayWithHeaders(std::move(ctx), std::move(request_task),
                                               std::move(response_task));
  conn->Close();
  co_return err;
}

asio::awaitable<Result<std::shared_ptr<i::FlowConn>>> Client::ProxyDial(Context ctx,
                                                                        net::Destination dst,
                                                                        buf::MultiBuffer initial) {
  std::shared_ptr<protocol::ServerSpec> server;
  auto dialed = co_await DialPicked(ctx, server);
  if (!dialed) {
    // This function owns initial, so each failure before the write releases its buffers; once they
    // have been moved into WriteMultiBuffer they belong to the writer.
    initial.Release();
    co_return Err(errors::Wrap("failed to dial, {}", dialed.error()));
  }
  std::shared_ptr<buf::Conn> conn = std::move(*dialed);
  auto prepared = Prepare(dst, server->GetProtocolSetting());
  if (!prepared) {
    initial.Release();
    conn->Close();
    co_return Err(errors::Wrap("failed to encode request, {}", prepared.error()));
  }
  auto buffered = std::make_shared<buf::BufferedWriter>(buf::NewWriter(conn));
  if (Error e = co_await prepared->session->EncodeRequestHeader(prepared->request, *buffered)) {
    initial.Release();
    conn->Close();
    co_return Err(errors::Wrap("failed to encode request, {}", e));
  }
  auto writer = prepared->session->EncodeRequestBody(prepared->request, buffered);
  if (!writer) {
    initial.Release();
    conn->Close();
    co_return Err(errors::Wrap("failed to start encoding, {}", writer.error()));
  }
  // The check is more than a shortcut: writing an empty MultiBuffer would send the end marker and
  // finish the request body at once.
  if (!initial.IsEmpty()) {
    if (Error e = co_await (*writer)->WriteMultiBuffer(std::move(initial))) {
      conn->Close();
      co_return Err(e);
    }
  }
  initial.Release();
  // Needed even without initial data, as the request header is still sitting in the buffered
  // writer and the server would otherwise not see it.
  if (Error e = co_await buffered->SetBuffered(false)) {
    conn->Close();
    co_return Err(e);
  }
  // Read before the call below, which moves the request away; the order in which constructor
  // parameters are initialized is not fixed.
  const bool close_write = prepared->request.option.Has(kOptionChunkStream);
  co_return std::make_shared<ClientBufConn>(conn, std::move(*writer), std::move(ctx),
                                            shared_from_this(), server->Destination(),
                                            std::move(*prepared), close_write);
}

asio::awaitable<Result<std::shared_ptr<buf::Conn>>> Client::Dial(Context ctx,
                                                                 net::Destination dst) {
  // No initial data, so only the request header is sent before the connection is returned.
  const std::span<const std::byte> none;
  auto conn = co_await DialWithInitialData(std::move(ctx), std::move(dst), none);
  co_return conn;
}

// The byte-stream counterpart of ProxyDial. The initial span is not copied here, so the caller
// must keep its bytes valid until this coroutine has finished.
asio::awaitable<Result<std::shared_ptr<buf::Conn>>> Client::DialWithInitialData(
    Context ctx, net::Destination dst, std::span<const std::byte> initial) {
  std::shared_ptr<protocol::ServerSpec> server;
  auto dialed = co_await DialPicked(ctx, server);
  if (!dialed) co_return Err(errors::Wrap("failed to dial, {}", dialed.error()));
  std::shared_ptr<buf::Conn> conn = std::move(*dialed);
  auto prepared = Prepare(dst, server->GetProtocolSetting());
  if (!prepared) {
    conn->Close();
    co_return Err(errors::Wrap("failed to encode request, {}", prepared.error()));
  }
  auto buffered = std::make_shared<buf::BufferedWriter>(buf::NewWriter(conn));
  if (Error e = co_await prepared->session->EncodeRequestHeader(prepared->request, *buffered)) {
    conn->Close();
    co_return Err(errors::Wrap("failed to encode request, {}", e));
  }
  auto writer = prepared->session->EncodeRequestBodyIO(prepared->request, buffered);
  if (!writer) {
    conn->Close();
    co_return Err(errors::Wrap("failed to start encoding, {}", writer.error()));
  }
  // As in ProxyDial, an empty write here would end the chunk stream.
  if (!initial.empty()) {
    auto n = co_await (*writer)->Write(initial);
    if (!n) {
      conn->Close();
      co_return Err(n.error());
    }
  }
  if (Error e = co_await buffered->SetBuffered(false)) {
    conn->Close();
    co_return Err(e);
  }
  const bool close_write = prepared->request.option.Has(kOptionChunkStream);
  co_return std::make_shared<ClientConn>(conn, std::move(*writer), shared_from_this(),
                                         server->Destination(), std::move(*prepared), close_write);
}

asio::awaitable<Result<std::shared_ptr<udp::UdpConn>>> Client::ListenPacket(Context ctx,
                                                                            net::Destination) {
  // The factory is optional; without one, UDP sessions fail here with an error instead of calling
  // an empty function.
  if (!settings_.packet_conn) co_return Err(errors::New("vmess: UDP sessions are not available"));
  // The packet connection is given the executor this coroutine runs on. The destination parameter
  // is unnamed because it plays no part in creating the session.
  auto ex = co_await asio::this_coro::executor;
  co_return settings_.packet_conn(ex, std::move(ctx), shared_from_this());
}

asio::awaitable<Error> Client::HandlePacketConn(Context ctx, net::Destination dst,
                                                i::PacketStreamPtr rw) {
  // ctx is copied here because the relay below still needs it.
  auto conn = co_await ListenPacket(ctx, std::move(dst));
  if (!conn) co_return conn.error();
  Error err = co_await proxy::RelayUDPPacketConn(std::move(ctx), *rw, **conn);
  (*conn)->Close();
  co_return err;
}

Result<std::shared_ptr<const protocol::Account>> NewAccount(AccountSettings s) {
  // The id goes in as text because NewMemoryAccount takes the user's secret in that form and
  // derives the UUID from it. Both experiment flags are passed as off.
  auto account = NewMemoryAccount(std::make_shared<i::ClientUser>(s.id.String()),
                                  uint16_t(s.alter_id), s.security, false, false);
  if (!account) return Err(account.error());
  return std::shared_ptr<const protocol::Account>(std::move(*account));
}

i::Maker<OutboundSettings, i::Handler> ClientMaker(PacketConnMaker packet_conn) {
  // The maker can be called many times, so packet_conn is copied into each client's settings,
  // while the picker and the dialer are moved out of the settings passed to that one call.
  return [packet_conn =
              std::move(packet_conn)](OutboundSettings s) -> Result<std::shared_ptr<i::Handler>> {
    ClientSettings settings;
    settings.server_picker = std::move(s.server_picker);
    settings.dialer = std::move(s.dialer);
    settings.packet_conn = packet_conn;
    return std::shared_ptr<i::Handler>(std::make_shared<Client>(std::move(settings)));
  };
}

}  // namespace quarl::vmess
