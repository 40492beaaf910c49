#pragma once

// One QUIC v1 connection without I/O (RFC 9000, 9001, 9002): datagrams go in through Receive and
// come out of Send, and time moves through Deadline and HandleTimeout, read from the injectable
// clock (common/clock), so a driver owns the socket and a test owns time.
//
// This core runs the handshake and the connection's life: the three packet-number spaces with
// their ACKs, CRYPTO data per level on the TLS core in QUIC mode, the discarding of Initial and
// Handshake keys, HANDSHAKE_DONE, the 3x anti-amplification limit of a server before the client's
// address is validated, client Initials padded to 1200 bytes, coalesced packets, loss detection
// and PTO for handshake data, PING keep-alive, the idle time-out, CONNECTION_CLOSE and the closing
// and draining periods, stateless resets and Version Negotiation.
//
// Loss detection and congestion control run in recovery::Recovery (NewReno, paced, unless a
// controller is set; it can be replaced while the connection runs). The streams live in a
// streams::StreamManager made once the peer's transport parameters are known: STREAM data is
// sent within the congestion window and the pacer's budget, lost ranges and control frames go
// out again, and a peer that breaks a stream or flow-control limit is closed with the code of
// its error. DATAGRAM frames (RFC 9221) share the packets with stream data, taking turns with it,
// within the same window; they are never sent again when lost.
//
// Ownership: the connection owns its TLS state, keys and buffers. It is not thread-safe: its
// driver calls it from one loop only.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/clock/clock.h"
#include "common/errors/errors.h"
#include "transport/congestion/controller.h"
#include "transport/quic/conn/ack_tracker.h"
#include "transport/quic/conn/crypto_stream.h"
#include "transport/quic/protection/protection.h"
#include "transport/quic/recovery/recovery.h"
#include "transport/quic/streams/stream_manager.h"
#include "transport/quic/wire/frame.h"
#include "transport/quic/wire/header.h"
#include "transport/quic/wire/transport_params.h"
#include "transport/security/tls13/quic_tls.h"

namespace quarl::tls13 {
struct ClientConfig;
struct ServerConfig;
}  // namespace quarl::tls13

namespace quarl::quic::conn {

using namespace std::chrono_literals;

// How the connection ended.
enum class CloseKind : uint8_t {
  kNone,                // still open
  kLocal,               // we sent CONNECTION_CLOSE
  kPeer,                // the peer sent CONNECTION_CLOSE
  kIdleTimeout,         // nothing heard for the idle time-out
  kStatelessReset,      // the peer's stateless reset came
  kVersionNegotiation,  // the server speaks no version we do
  kHandshakeTimeout,    // the handshake did not complete in time
};

struct CloseInfo {
  CloseKind kind = CloseKind::kNone;
  bool application = false;  // the code is an application's (0x1d)
  uint64_t code = 0;
  uint64_t frame_type = 0;
  std::string reason;
};

// "quic: idle timeout", "quic: stateless reset", "quic: no common version", "quic: handshake
// timeout"; a close by either side is an error naming its code ("quic: closed by peer: ...").
const Error& ErrIdleTimeout();
const Error& ErrStatelessReset();
const Error& ErrNoCommonVersion();
const Error& ErrHandshakeTimeout();
// "quic: key update not possible yet": before the handshake is confirmed, or while the last
// update is not yet answered and acknowledged.
const Error& ErrKeyUpdateTooEarly();

// A datagram larger than the connection can send now; `max_payload` is the largest it takes.
struct DatagramTooLarge {
  size_t max_payload = 0;
};
// "quic: datagram too large" carrying DatagramTooLarge (errors::As).
Error NewDatagramTooLarge(size_t max_payload);
// "quic: datagrams are off": this side takes none (Options::max_datagram_frame_size is 0).
const Error& ErrDatagramsOff();
// "quic: peer takes no datagrams": its parameters name no size and none is assumed.
const Error& ErrPeerTakesNoDatagrams();

// The stream limits and windows a connection announces unless told otherwise.
wire::TransportParameters DefaultParameters();

struct Options {
  // Our idle time-out (0: none); the connection uses the smaller of both sides' non-zero ones.
  clock::Duration max_idle_timeout = 30s;
  // Sends a PING after this long without sending anything ack-eliciting (0: never).
  clock::Duration keep_alive = 0s;
  // The longest the whole handshake may take (0: no limit besides the idle time-out).
  clock::Duration handshake_timeout = 10s;
  clock::Duration max_ack_delay = 25ms;
  uint8_t ack_delay_exponent = 3;
  // The length of the connection ids this endpoint issues (short headers do not carry it).
  size_t cid_len = 8;
  // The largest UDP payload sent (1200 is valid on every path QUIC runs on).
  size_t max_datagram_size = 1200;
  // CRYPTO bytes buffered beyond what TLS read, per level.
  size_t crypto_buffer = 64 * 1024;
  // Server: the stateless-reset token sent for the connection id it chose.
  std::optional<std::array<uint8_t, 16>> stateless_reset_token;
  // The key the tokens of the further ids we issue (NEW_CONNECTION_ID) come from, so an
  // endpoint that lost the connection can still reset it; random tokens when unset.
  std::optional<std::array<uint8_t, 32>> stateless_reset_key;
  // The ids of the peer's we keep at once (our active_connection_id_limit, at least 2); we issue
  // the peer as many as it keeps, up to this many too. A zero `cid_len` issues none.
  uint64_t active_connection_id_limit = 4;
  // Transport parameters beyond the connection ids and the time-outs: the initial windows
  // (initial_max_data, initial_max_stream_data_*) and the stream counts we let the peer open.
  wire::TransportParameters params = DefaultParameters();
  // How far the receive windows may grow by auto-tuning from the initial ones in `params`.
  uint64_t max_stream_receive_window = 6 * 1024 * 1024;
  uint64_t max_connection_receive_window = 15 * 1024 * 1024;
  // The order the parameters are sent in (empty: ascending identifiers).
  std::vector<wire::ParameterEntry> param_order;
  // Server, after a Retry: the client's first destination id, from the token it brought back
  // (the Initial that opens the connection is to the Retry's id, which seeds the keys).
  std::optional<wire::ConnectionId> retry_original_dcid;
  // The connection id this side chooses (an endpoint that routes by it picks it); random when
  // unset. Its length should be `cid_len`.
  std::optional<wire::ConnectionId> source_cid;
  // DATAGRAM frames: the largest frame (type, length and payload) we take from the peer; 0 turns
  // datagrams off both ways.
  uint64_t max_datagram_frame_size = 0;
  // Whether our transport parameters announce that size. Left out, datagrams still come in, up to
  // the larger of it and 1200 bytes, from a peer that assumes we take them.
  bool announce_datagram_frame_size = true;
  // The size we assume for a peer whose parameters name none (0: such a peer gets no datagrams).
  uint64_t assumed_peer_datagram_frame_size = 0;
  // Path MTU discovery (RFC 8899, raising only): once the handshake is confirmed, PING probes
  // padded to larger sizes up to this UDP payload size go out one at a time, and each size
  // acknowledged becomes the size packets are sent at (and the congestion controller's). A size
  // lost three times ends the search. 0: no discovery.
  size_t max_path_mtu = 0;
  // Our packets in one key phase before we update the keys (0: only as the AEAD's
  // confidentiality limit nears).
  uint64_t key_update_packets = 0;
  // Datagrams held each way (to send, and received but not yet taken); more are dropped.
  size_t datagram_queue = 1024;
  // A client whose first flight looks like the Chrome browser's: an 8-byte destination id and an
  // empty source id (so no ids of ours are issued either), packet numbers from 1, the transport
  // parameters of the browser (what `params` and the options hold, plus its version information,
  // connection options, 1472-byte UDP payload and a GREASE parameter) in a new order each time,
  // and the ClientHello cut into pieces spread over 1250-byte Initials (two for a post-quantum
  // hello): the start and the end in the first, the middle in the second, each packet's CRYPTO
  // frames shuffled among PING frames and runs of PADDING.
  bool browser_initial = false;
  // Random bytes (connection ids); tests fix them.
  std::function<void(std::span<uint8_t>)> random;
};

class Connection {
 public:
  enum class State : uint8_t { kHandshake, kEstablished, kClosing, kDraining, kClosed };

  // A client to `server_name` as the TLS configuration says; its first flight is ready to Send.
  static Result<std::unique_ptr<Connection>> Client(std::shared_ptr<const tls13::ClientConfig> tls,
                                                    Options options);
  // A server for the client whose first Initial has this header: the client's connection ids
  // name the connection. Pass that datagram to Receive next.
  static Result<std::unique_ptr<Connection>> Server(std::shared_ptr<const tls13::ServerConfig> tls,
                                                    Options options,
                                                    const wire::PacketHeader& first_initial);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // A datagram from the peer; it is decrypted in place. Bad packets are dropped; a protocol error
  // closes the connection (the CONNECTION_CLOSE is then ready to Send).
  //
  // `from` is the sender's address in the driver's own encoding (empty: as before). A server
  // whose confirmed connection gets its newest packet from another address moves there at once,
  // so a client behind a rebinding NAT keeps its connection; until the new address answers a
  // PATH_CHALLENGE it is sent at most three times what came from it, and if it does not answer
  // in time the connection goes back to the old one. Clients never move (nor probe).
  void Receive(wire::MutableBytes datagram, std::string_view from = {});
  // The address Send's datagrams are for (what Receive was given; empty before).
  const std::string& PeerPath() const { return path_.addr; }
  // Whether that address is proven (answered our challenge, or carried the handshake).
  bool PeerPathValidated() const { return path_.validated; }
  // Moves to a new address so far, and what the last one proven was sent and had received
  // before its answer came.
  struct PathRecord {
    uint64_t moves = 0;
    uint64_t validated = 0;
    uint64_t sent_before_answer = 0, received_before_answer = 0;
  };
  const PathRecord& PathHistory() const { return path_record_; }
  // Writes the next datagram into `out` and returns its length; 0 when nothing is to be sent now
  // (or allowed: the amplification limit, the draining period).
  size_t Send(wire::MutableBytes out);
  // When HandleTimeout must run (TimePoint::max() when nothing waits).
  clock::TimePoint Deadline() const;
  // Runs what fell due: ACKs to send, loss, PTO probes, keep-alive, idle and closing ends.
  void HandleTimeout();
  // Closes with an application error (CONNECTION_CLOSE 0x1d; 0x1c with APPLICATION_ERROR while
  // the handshake runs, as the peer may not have 1-RTT keys). A closed connection stays closed.
  void Close(uint64_t application_code, std::string reason);
  // Closes with a transport error (0x1c).
  void CloseTransport(wire::TransportCode code, std::string reason, uint64_t frame_type = 0);

  State GetState() const { return state_; }
  bool HandshakeComplete() const { return handshake_complete_; }
  bool HandshakeConfirmed() const { return handshake_confirmed_; }
  bool IsClient() const { return client_; }
  bool AddressValidated() const { return address_validated_; }
  // Client 0-RTT (RFC 9001 section 4.6): when the TLS configuration offers early data on a
  // resumed session, streams open at once within the limits the session remembered, and their
  // data goes out in 0-RTT packets until the handshake completes. If the server refuses the
  // early data, what those packets carried is sent again in 1-RTT packets; if it takes it, its
  // new limits only raise the remembered ones.
  bool EarlyDataAttempted() const { return early_attempted_; }
  // Whether stream data may be written now, before the handshake completes.
  bool EarlyDataPossible() const { return zero_rtt_keys_.has_value() && !handshake_complete_; }
  // Known once the handshake completes (both sides: a server whose TLS configuration takes
  // early data reads the client's 0-RTT packets until then).
  bool EarlyDataAccepted() const { return early_accepted_; }
  bool Closed() const { return state_ == State::kClosed; }
  // Whether any packet of the peer's has been opened (a server made for a forged Initial has
  // none and can be dropped at once).
  bool Opened() const { return got_valid_packet_; }
  const CloseInfo& GetCloseInfo() const { return close_; }
  // The error the connection ended with (none while open).
  Error CloseError() const;
  const std::string& Alpn() const { return tls_->Alpn(); }
  const wire::TransportParameters& PeerParameters() const { return peer_params_; }
  // The connection id we chose (the peer's packets carry it) and the one we send to.
  const wire::ConnectionId& SourceCid() const { return scid_; }
  const wire::ConnectionId& DestinationCid() const { return dcid_; }
  // The client's first destination connection id (the Initial keys' seed).
  const wire::ConnectionId& OriginalDcid() const { return odcid_; }
  // Bytes received and sent in datagrams (what the amplification limit counts).
  uint64_t BytesReceived() const { return bytes_received_; }
  uint64_t BytesSent() const { return bytes_sent_; }
  // The current probe time-out (RFC 9002 section 6.2.1) of the application space.
  clock::Duration Pto() const;
  clock::Duration SmoothedRtt() const;

  // The streams, once the peer's transport parameters are known (null before).
  streams::StreamManager* Streams() { return streams_.get(); }
  // Streams whose state moved since the last call (data, credit, acknowledgements, resets);
  // `all` is set when something touched every stream (connection credit, the end).
  std::vector<uint64_t> TakeStreamEvents(bool& all);
  // Replaces the congestion controller of the running connection (null: NewReno again); the new
  // controller gets the RTT statistics before any other call.
  void SetController(std::unique_ptr<congestion::Controller> controller);
  const recovery::Recovery& GetRecovery() const { return rec_; }
  // Moves our 1-RTT packets to the next key phase (RFC 9001 section 6); the peer follows.
  Error InitiateKeyUpdate();
  // Key phases we started and the peer started.
  uint64_t KeyUpdatesSent() const { return key_updates_sent_; }
  uint64_t KeyUpdatesReceived() const { return key_updates_received_; }

  // Connection ids we issued since the last call (an endpoint routes them to us from now on),
  // and those the peer retired (no longer ours).
  std::vector<wire::ConnectionId> TakeIssuedCids() { return std::exchange(issued_cids_, {}); }
  std::vector<wire::ConnectionId> TakeRetiredCids() { return std::exchange(retired_cids_, {}); }
  // Whether packets to this id are ours (any id we issued and the peer did not retire).
  bool IsLocalCid(const wire::ConnectionId& cid) const;
  // The peer's ids we hold (the one we send to among them).
  size_t PeerCidCount() const { return peer_cids_.size(); }

  // Datagrams. QueueDatagram fails with NewDatagramTooLarge beyond MaxDatagramPayload, and drops
  // the datagram silently when the queue is full (the network may drop it just as well).
  Error QueueDatagram(std::span<const uint8_t> payload);
  // The largest payload a datagram may have now: the peer's limit and one 1-RTT packet of ours
  // (0 when datagrams cannot be sent, or not yet).
  size_t MaxDatagramPayload() const;
  // The oldest datagram received and not yet taken.
  std::optional<std::vector<uint8_t>> TakeDatagram();
  bool HasDatagram() const { return !datagrams_in_.empty(); }
  // Whether a datagram arrived since the last call.
  bool TakeDatagramArrived() { return std::exchange(datagram_arrived_, false); }
  // Datagrams dropped for a full queue, sending and receiving.
  uint64_t DatagramsDropped() const { return datagrams_dropped_; }
  // Tests and fuzzing: these encoded frames go out as they are, in the next 1-RTT packet.
  void SendRawFramesForTesting(std::string frames) { raw_frames_ = std::move(frames); }

 private:
  enum Space : uint8_t { kInitial = 0, kHandshake = 1, kApp = 2 };
  struct StreamRange {
    uint64_t id = 0, offset = 0, length = 0;
    bool fin = false;
  };
  // What a packet carried that must be sent again if it is lost.
  struct SentPacket {
    bool ack_eliciting = false;
    std::vector<std::pair<uint64_t, uint64_t>> crypto;  // offset, length
    std::vector<StreamRange> stream;
    std::vector<wire::Frame> control;
    // NEW_CONNECTION_ID and RETIRE_CONNECTION_ID, sent again when lost.
    std::vector<wire::Frame> cid_frames;
    bool handshake_done = false;
    bool path_challenge = false;
    size_t mtu_probe = 0;      // the size this probe tried
    int64_t ack_largest = -1;  // the largest number its ACK frame acknowledged, if it had one
  };
  struct PnSpace {
    explicit PnSpace(bool immediate, size_t crypto_limit)
        : acks(immediate), crypto_in(crypto_limit) {}
    std::optional<protection::PacketKeys> send_keys;
    std::optional<protection::PacketKeys> recv_keys;  // Initial and Handshake
    bool discarded = false;
    uint64_t next_pn = 0;
    int64_t largest_acked = -1;
    AckTracker acks;
    CryptoReceiver crypto_in;
    CryptoSender crypto_out;
    std::map<uint64_t, SentPacket> sent;
    int probes = 0;  // ack-eliciting packets owed to a PTO
  };
  // One packet being put together before it is written.
  struct Plan;

  Connection(bool client, Options options);
  Error StartClient(std::shared_ptr<const tls13::ClientConfig> tls);
  Error StartServer(std::shared_ptr<const tls13::ServerConfig> tls,
                    const wire::PacketHeader& first_initial);
  Result<std::string> EncodeLocalParameters() const;
  Error ApplyPeerParameters();
  // 0-RTT keys from the early secret, and the streams within the remembered limits.
  Error StartEarlyData(const std::string& secret);
  // The handshake completed after 0-RTT: the refused packets' frames go again.
  void FinishEarlyData();

  // Whether the packet opened; `stop` when the rest of the datagram must be left alone.
  bool ReceivePacket(const wire::PacketHeader& h, wire::MutableBytes packet, bool& stop);
  void HandleRetry(const wire::PacketHeader& h, wire::Bytes packet);
  Error HandleFrames(Space s, wire::Bytes payload, bool& ack_eliciting,
                     uint64_t& failed_frame_type);
  Error CheckStream(uint64_t id) const;
  Error HandleAck(Space s, const wire::Ack& ack);
  Error HandleCrypto(Space s, const wire::Crypto& c);
  void HandlePeerClose(const wire::ConnectionClose& c);
  Error PumpTls();
  Error InstallSecret(tls13::Level level, bool write, const std::string& secret);
  void DiscardSpace(Space s);
  void OnHandshakeConfirmed();
  bool IsStatelessReset(wire::Bytes datagram) const;

  Error HandleStreamFrame(const wire::Frame& f);
  Error HandleDatagram(const wire::Datagram& d);
  Error HandleNewConnectionId(const wire::NewConnectionId& f);
  Error HandleRetireConnectionId(const wire::RetireConnectionId& f);
  // Issues ids until the peer holds as many as it (and we) allow.
  void IssueCids();
  // The largest UDP payload we send: ours, within the peer's max_udp_payload_size.
  size_t SendSize() const;
  // The next size to probe (0: none, or not now), and the probe itself.
  size_t NextMtuProbe() const;
  size_t SendMtuProbe(wire::MutableBytes out, size_t size);
  void NoteStream(uint64_t id);
  void MakeStreams();
  // The frames of a packet the peer acknowledged, or that recovery declared lost.
  void OnPacketAcked(Space s, uint64_t pn);
  void OnPacketLost(Space s, uint64_t pn);
  void OnLossTimeout();
  void UpdateAmplification();
  // The probe time-out with the peer's ack delay (the closing period counts three of them).
  clock::Duration PtoOf(Space s) const;
  clock::Duration IdleTimeout() const;
  void EnterClosing();
  void EnterDraining();
  void Finish(CloseKind kind);

  size_t BuildDatagram(wire::MutableBytes out, size_t budget);
  // The browser-shaped first flight: cuts the Initial CRYPTO data into the packets' pieces once,
  // then writes the next of those packets (0 when none is left).
  void PlanBrowserInitials();
  size_t WriteBrowserInitial(wire::MutableBytes out);
  size_t BuildClose(wire::MutableBytes out, size_t budget);
  bool FillPlan(Space s, Plan& plan, size_t room, bool force_ack);
  size_t WritePacket(Space s, Plan& plan, wire::MutableBytes out);
  size_t AmplificationBudget() const;
  // What the unproven address we moved to may still be sent (SIZE_MAX once proven).
  size_t PathBudget() const;
  void MoveTo(std::string_view from, size_t datagram_size);

  bool client_;
  Options opt_;
  State state_ = State::kHandshake;
  std::unique_ptr<tls13::QuicTLS> tls_;
  PnSpace spaces_[3];
  // A client's 0-RTT send keys, and a server's receive keys, until the handshake completes.
  std::optional<protection::PacketKeys> zero_rtt_keys_;
  std::optional<protection::PacketKeys> zero_rtt_recv_keys_;
  bool receiving_zero_rtt_ = false;
  bool early_attempted_ = false;
  bool early_accepted_ = false;
  // Our first 1-RTT packet number (the 0-RTT ones come before it).
  uint64_t first_1rtt_pn_ = 0;
  std::optional<protection::ReceiveKeyPhases> app_recv_;
  bool send_key_phase_ = false;
  // Our first packet number in the current key phase.
  uint64_t send_phase_first_pn_ = 0;
  uint64_t key_updates_sent_ = 0, key_updates_received_ = 0;
  tls13::Level tls_level_in_[3] = {tls13::Level::kInitial, tls13::Level::kHandshake,
                                   tls13::Level::kApplication};
  wire::ConnectionId scid_, dcid_, odcid_;
  bool dcid_from_server_ = false;  // a client takes the server's id from its first Initial
  // A client answered by a Retry: the id it chose and the token our Initials carry from then on.
  std::optional<wire::ConnectionId> retry_scid_;
  std::string retry_token_;
  bool got_valid_packet_ = false;
  wire::TransportParameters peer_params_;
  bool peer_params_applied_ = false;
  bool handshake_complete_ = false;
  bool handshake_confirmed_ = false;
  bool handshake_done_pending_ = false;
  bool address_validated_ = false;
  std::vector<std::array<uint8_t, 8>> path_responses_;
  uint64_t bytes_received_ = 0;
  uint64_t bytes_sent_ = 0;

  recovery::Recovery rec_;
  // The pacer held a packet back: Deadline wakes the driver when it lets one go.
  bool pacing_blocked_ = false;
  std::unique_ptr<streams::StreamManager> streams_;
  std::vector<uint64_t> stream_events_;
  std::string raw_frames_;
  bool stream_events_all_ = false;
  // Ids we issued and the peer may use, by sequence number (0 is scid_).
  struct LocalCid {
    wire::ConnectionId cid;
    std::array<uint8_t, 16> token{};
  };
  std::map<uint64_t, LocalCid> local_cids_;
  uint64_t next_local_seq_ = 1;
  // The peer's ids by sequence number, with their reset tokens; dcid_ is the one of dcid_seq_.
  struct PeerCid {
    wire::ConnectionId cid;
    std::optional<std::array<uint8_t, 16>> token;
  };
  std::map<uint64_t, PeerCid> peer_cids_;
  uint64_t dcid_seq_ = 0;
  uint64_t peer_retire_prior_to_ = 0;
  std::vector<wire::Frame> cid_frames_out_;
  std::vector<wire::ConnectionId> issued_cids_, retired_cids_;
  // The destination id of the packet whose frames are being handled.
  wire::ConnectionId packet_dcid_;
  // Where we send, and the proven address we came from while the current one is checked.
  struct PathState {
    std::string addr;
    bool validated = true;
    uint64_t received = 0, sent = 0;
  };
  PathState path_;
  std::optional<PathState> fallback_;
  PathRecord path_record_;
  std::optional<std::array<uint8_t, 8>> challenge_;
  bool challenge_pending_ = false;
  clock::TimePoint challenge_end_ = clock::TimePoint::max();
  // Set by a 1-RTT packet that opened, is the newest so far and carries more than probing
  // frames: only such a packet moves the connection (RFC 9000 section 9.3).
  bool newest_non_probing_ = false;
  bool packet_non_probing_ = false;
  // Path MTU discovery: the probe in flight (0: none), failures at that size, and the end.
  size_t mtu_probe_in_flight_ = 0;
  int mtu_probe_failures_ = 0;
  bool mtu_search_done_ = false;
  std::deque<std::vector<uint8_t>> datagrams_out_;
  std::deque<std::vector<uint8_t>> datagrams_in_;
  bool datagram_arrived_ = false;
  // Datagrams and stream data take turns at the front of packets.
  bool datagrams_first_ = true;
  uint64_t datagrams_dropped_ = 0;

  clock::TimePoint started_;
  clock::TimePoint last_activity_;
  clock::TimePoint last_eliciting_sent_{};
  bool eliciting_since_receive_ = false;
  bool keep_alive_due_ = false;

  // The browser-shaped Initials still to be written: each is its CRYPTO pieces (offset, bytes).
  std::deque<std::vector<std::pair<uint64_t, std::string>>> browser_initials_;
  bool browser_initials_planned_ = false;
  size_t browser_initials_written_ = 0;

  CloseInfo close_;
  clock::TimePoint close_end_ = clock::TimePoint::max();
  bool close_pending_ = false;  // a CONNECTION_CLOSE is to be sent
  // Packets received while closing, answered by a CONNECTION_CLOSE with exponential backoff.
  uint32_t closing_received_ = 0;
  uint32_t closing_next_answer_ = 1;
};

}  // namespace quarl::quic::conn
