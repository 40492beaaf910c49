#pragma once

// A TLS connection (client or server) on libssl over any connection of the core. libssl never
// touches the connection underneath: it reads records from, and writes them to, pooled buffers
// that this class fills and drains with the inner connection's awaitable reads and writes (one
// vectored read or write per batch where the inner connection is a buffer stream too).
//
// A TLS 1.3 client takes its records over from libssl once the handshake is done (unless it keeps
// sessions for resumption, whose tickets libssl must read): it seals data in place in the pooled
// buffers that carry it and opens records from the buffers they were read into, with the traffic
// secrets libssl logged, so no record is copied into or out of libssl. It answers key updates
// itself and passes over session tickets it has no use for.
//
// The handshake runs at the first read or write, or when `Handshake`, the negotiated protocol or
// the handshake address is asked; whichever comes first runs it and the others wait for it. Like
// the socket connections, one Conn is driven from one strand; a read and a write may be pending
// together.

#include <boost/asio/awaitable.hpp>

#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "common/buf/io.h"
#include "common/net/address.h"
#include "common/sync/wait_queue.h"
#include "transport/security/engine.h"
#include "transport/security/inner_io.h"
#include "transport/security/pending_records.h"
#include "transport/security/tls/config.h"
#include "transport/security/tls13/record.h"

typedef struct ssl_st SSL;
typedef struct bio_st BIO;

namespace quarl::tls {

namespace detail {
struct ConnHooks;
}  // namespace detail

class Conn final : public security::SecureConn, public buf::DdlReaderWriter {
 public:
  // The client and server side over `conn`, which the new connection owns. No I/O happens here.
  static std::shared_ptr<Conn> Client(std::shared_ptr<buf::Conn> conn,
                                      std::shared_ptr<const Config> config);
  static std::shared_ptr<Conn> Server(std::shared_ptr<buf::Conn> conn,
                                      std::shared_ptr<const Config> config);
  ~Conn() override;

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
  std::string NegotiatedProtocol() const override;
  uint16_t Version() const override;
  size_t Buffered() const override;
  boost::asio::awaitable<Result<std::string>> GetConnectionApplicationProtocol() override;

  // Completes the handshake if needed; the handshake's server name as an address (an IP address
  // when it parses as one, else a domain), or nothing when the handshake failed or had no name.
  boost::asio::awaitable<std::optional<net::Address>> HandshakeAddress();

  // After the handshake: the peer's leaf certificate (DER), empty when it sent none.
  std::string PeerCertificate() const;
  // After the handshake: whether it resumed an earlier session.
  bool SessionReused() const;
  bool IsServer() const { return server_; }
  // After the handshake: whether this connection seals and opens its records itself.
  bool SealsOwnRecords() const { return own_ != nullptr; }

  // The decrypted bytes of the current record not yet read, and the received bytes libssl has
  // not taken yet.
  buf::MultiBuffer Input() override;
  buf::MultiBuffer RawInput() override;
  void SetReadOneRecord(bool one) override { read_one_record_ = one; }

  // For the record layer's BIO.
  void AppendOut(const char* data, size_t len);
  size_t TakeIn(char* data, size_t len);
  bool InputEnded() const { return in_eof_ && in_.empty(); }

 private:
  Conn(std::shared_ptr<buf::Conn> conn, std::shared_ptr<const Config> config, bool server);

  boost::asio::awaitable<Error> DoHandshake();
  // Reads more records from the connection underneath; an end of stream is noted, not returned.
  boost::asio::awaitable<Error> Fill();
  // Writes what libssl produced; one writer at a time.
  boost::asio::awaitable<Error> Flush();
  // Decrypted bytes into `dst`, reading records as needed; 0 only at the end of the stream.
  boost::asio::awaitable<Result<size_t>> ReadSome(std::span<std::byte> dst, bool may_wait);
  Error SslError(int ret, const char* what);

  // Records after a TLS 1.3 client's handshake (see the top of the file).
  void TakeOverRecords();
  // Opens one record (reading more when `may_wait`); false when none was whole and waiting was not
  // allowed.
  boost::asio::awaitable<Result<bool>> OwnReadRecord(bool may_wait);
  Error OwnHandleRecord(tls13::RecordLayer::Record rec);
  Error OwnHandshakeMessages();
  // Seals a fatal alert and makes `err` the error of every later read.
  Error OwnAbort(uint8_t alert, Error err);
  boost::asio::awaitable<Result<size_t>> OwnRead(std::span<std::byte> dst);
  boost::asio::awaitable<Result<buf::MultiBuffer>> OwnReadMultiBuffer();

  std::shared_ptr<buf::Conn> inner_;
  buf::Reader* inner_reader_ = nullptr;  // the same object as a buffer stream, when it is one
  buf::Writer* inner_writer_ = nullptr;
  std::shared_ptr<const Config> config_;
  std::unique_ptr<detail::ConnHooks> hooks_;
  SSL* ssl_ = nullptr;
  const bool server_;

  std::deque<buf::Buffer> in_;  // raw record bytes not yet taken by libssl
  size_t in_len_ = 0;
  bool in_eof_ = false;
  bool read_one_record_ = false;
  security::PendingRecords out_;  // records not yet written, and the flush that writes them

  std::unique_ptr<tls13::RecordLayer> own_;  // set once the records are ours
  const tls13::Suite* suite_ = nullptr;
  std::string read_secret_, write_secret_;  // the current traffic secrets, for key updates
  buf::MultiBuffer input_;                  // opened, not yet read
  std::string handshake_in_;                // post-handshake messages not yet whole
  bool close_notified_ = false;
  Error read_err_;  // sticky once the records failed

  sync::WaitQueue wait_;  // its lock guards the gate's flags; wakes handshake and flush waiters
  security::HandshakeGate gate_;  // who runs the handshake, and how it ended
};

}  // namespace quarl::tls
