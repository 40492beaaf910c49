#pragma once

// A TLS 1.3 server connection on libcrypto over any connection of the core: the handshake of
// ServerHandshake driven over the record layer of RecordLayer, the counterpart of Conn. It offers
// what the libssl connection offers (the byte and buffer streams, the secured-connection interface,
// the handshake address) and, for layers that take the stream over below TLS, the decrypted bytes
// not yet read
// (`Input`) and the received bytes not yet decrypted (`RawInput`).
//
// The handshake runs at the first read or write, or when `Handshake`, the negotiated protocol or
// the handshake address is asked; whichever comes first runs it and the others wait for it. One
// Conn is driven from one strand; a read and a write may be pending together. A byte read decrypts
// one record at a time, as it is asked for; a buffer read also opens the whole records received
// already, unless `SetReadOneRecord(true)`: then nothing past the data handed out is decrypted, so
// that bytes the peer sends without TLS after a record stay raw.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "common/buf/io.h"
#include "common/net/address.h"
#include "common/sync/wait_queue.h"
#include "transport/security/engine.h"
#include "transport/security/inner_io.h"
#include "transport/security/pending_records.h"
#include "transport/security/tls13/config.h"
#include "transport/security/tls13/handshake.h"
#include "transport/security/tls13/record.h"
#include "transport/security/tls13/server_handshake.h"

namespace quarl::tls13 {

class ServerConn final : public security::SecureConn, public buf::DdlReaderWriter {
 public:
  // The server over `conn`, which the new connection owns. No I/O happens here.
  static std::shared_ptr<ServerConn> Server(std::shared_ptr<buf::Conn> conn,
                                            std::shared_ptr<const ServerConfig> config);
  ~ServerConn() override;

  // buf::Conn
  boost::asio::awaitable<Result<size_t>> Read(std::span<std::byte> dst) override;
  boost::asio::awaitable<Result<size_t>> Write(std::span<const std::byte> src) override;
  Error Close() override;
  Error SetWriteDeadline(clock::TimePoint t) override;
  Error SetReadDeadline(clock::TimePoint t) override;
  // Sends close_notify and ends the writing side of the connection underneath.
  boost::asio::awaitable<Error> CloseWrite() override;

  // buf::DdlReaderWriter
  boost::asio::awaitable<Result<buf::MultiBuffer>> ReadMultiBuffer() override;
  boost::asio::awaitable<Error> WriteMultiBuffer(buf::MultiBuffer mb) override;

  // security::SecureConn
  boost::asio::awaitable<Error> Handshake() override;
  std::shared_ptr<buf::Conn> NetConn() const override { return inner_; }
  std::string NegotiatedProtocol() const override { return hs_.Alpn(); }
  uint16_t Version() const override;
  size_t Buffered() const override { return size_t(input_.Len()) + records_.RawLen(); }
  boost::asio::awaitable<Result<std::string>> GetConnectionApplicationProtocol() override;

  buf::MultiBuffer Input() override;
  buf::MultiBuffer RawInput() override { return records_.TakeRaw(); }
  void SetReadOneRecord(bool one) override { read_one_record_ = one; }

  // Sends a KeyUpdate now (after the handshake); `request_peer` asks the client to update too.
  boost::asio::awaitable<Error> UpdateKeys(bool request_peer);

  // After the handshake.
  const ServerHandshake& HandshakeState() const { return hs_; }

 private:
  ServerConn(std::shared_ptr<buf::Conn> conn, std::shared_ptr<const ServerConfig> config);

  boost::asio::awaitable<Error> DoHandshake();
  // Acts on the handshake's events: seals what it sends, switches keys.
  Error RunEvents();
  // Takes one record from the received bytes (reading more when `may_wait`); false when none was
  // whole and waiting was not allowed.
  boost::asio::awaitable<Result<bool>> ReadRecord(bool may_wait);
  Error HandleRecord(RecordLayer::Record rec);
  // Reads records until there is decrypted data, answering what the peer asks for meanwhile; the
  // end of the stream once the peer has sent close_notify.
  boost::asio::awaitable<Error> AwaitInput();
  // The error after sending the alert that `alert` names (best effort).
  Error Abort(uint8_t alert, Error err);
  boost::asio::awaitable<Error> Fill();
  boost::asio::awaitable<Error> Flush();
  size_t MaxPlain() const;

  std::shared_ptr<buf::Conn> inner_;
  buf::Reader* inner_reader_ = nullptr;
  buf::Writer* inner_writer_ = nullptr;
  std::shared_ptr<const ServerConfig> config_;
  ServerHandshake hs_;
  RecordLayer records_;
  buf::MultiBuffer input_;  // decrypted, not yet read
  bool in_eof_ = false;     // the connection underneath ended
  bool close_notified_ = false;
  bool read_one_record_ = false;
  Error read_err_;  // sticky once the record layer failed
  Level read_level_ = Level::kInitial;
  bool ccs_sent_ = false;
  security::PendingRecords out_;  // records not yet written, and the flush that writes them

  sync::WaitQueue wait_;          // guards the gate's flags; wakes handshake and flush waiters
  security::HandshakeGate gate_;  // who runs the handshake, and how it ended
};

}  // namespace quarl::tls13
