#include "transport/quic/conn/connection.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <deque>

#include "transport/quic/streams/errors.h"
#include "transport/security/tls13/config.h"
#include "transport/security/tls13/server_handshake.h"

namespace quarl::quic::conn {

namespace {

using wire::Bytes;
using wire::MutableBytes;
using wire::TransportCode;

constexpr clock::Duration kGranularity = 1ms;
// The largest STREAM frame header: type, id and offset varints, a two-byte length.
constexpr size_t kStreamFrameOverhead = 1 + 8 + 8 + 2;
// The largest frame overhead of a CRYPTO frame header (type, offset and length varints).
constexpr size_t kCryptoFrameOverhead = 1 + 8 + 4;
// The AEAD tag, and the least a packet must carry after its number for the sample.
constexpr size_t kTag = protection::kTagLen;
constexpr size_t kMinInitialDatagram = 1200;
// The browser's datagrams, Initials included, and the UDP payload size its parameters name.
constexpr size_t kBrowserDatagram = 1250;
constexpr uint64_t kBrowserMaxUdpPayload = 1472;
// CRYPTO bytes a browser-shaped Initial carries at most, leaving room for the frames' headers
// and the PINGs among them.
constexpr size_t kBrowserCryptoPerPacket = 1100;

Bytes AsBytes(std::string_view s) {
  return Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

std::string_view AsView(Bytes b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

wire::PacketType TypeOf(int space) {
  switch (space) {
    case 0:
      return wire::PacketType::kInitial;
    case 1:
      return wire::PacketType::kHandshake;
    default:
      return wire::PacketType::kOneRtt;
  }
}

// Ends a frame walk early without being an error of the peer's.
const Error& kStopWalk() {
  static const Error e = errors::New("quic: stop");
  return e;
}

recovery::Space RSpace(int s) { return recovery::Space(s); }

clock::TimePoint FromTime(recovery::Time t) {
  return clock::TimePoint(
      std::chrono::duration_cast<clock::TimePoint::duration>(std::chrono::nanoseconds(t)));
}

}  // namespace

wire::TransportParameters DefaultParameters() {
  wire::TransportParameters p;
  p.initial_max_data = 768 * 1024;
  p.initial_max_stream_data_bidi_local = 512 * 1024;
  p.initial_max_stream_data_bidi_remote = 512 * 1024;
  p.initial_max_stream_data_uni = 512 * 1024;
  p.initial_max_streams_bidi = 100;
  p.initial_max_streams_uni = 100;
  return p;
}

const Error& ErrIdleTimeout() {
  static const Error e = errors::New("quic: idle timeout");
  return e;
}
const Error& ErrStatelessReset() {
  static const Error e = errors::New("quic: stateless reset");
  return e;
}
const Error& ErrNoCommonVersion() {
  static const Error e = errors::New("quic: no common version");
  return e;
}
const Error& ErrKeyUpdateTooEarly() {
  static const Error e = errors::New("quic: key update not possible yet");
  return e;
}
const Error& ErrHandshakeTimeout() {
  static const Error e = errors::New("quic: handshake timeout");
  return e;
}

Error NewDatagramTooLarge(size_t max_payload) {
  return errors::NewTyped(DatagramTooLarge{max_payload}, "quic: datagram too large");
}
const Error& ErrDatagramsOff() {
  static const Error e = errors::New("quic: datagrams are off");
  return e;
}
const Error& ErrPeerTakesNoDatagrams() {
  static const Error e = errors::New("quic: peer takes no datagrams");
  return e;
}

namespace {
// The largest payload whose DATAGRAM frame (type, length, payload) fits in `frame` bytes.
size_t LargestDatagramPayload(uint64_t frame) {
  // Each length-field width caps the payload; the best width gives the answer.
  constexpr std::pair<uint64_t, uint64_t> kWidths[] = {
      {1, 63}, {2, 16383}, {4, (uint64_t{1} << 30) - 1}, {8, wire::kMaxVarint}};
  uint64_t best = 0;
  for (auto [len, cap] : kWidths) {
    if (frame < 1 + len) break;
    best = std::max(best, std::min(frame - 1 - len, cap));
  }
  return size_t(std::min<uint64_t>(best, SIZE_MAX));
}

// What the peer's transport parameters let our streams send.
streams::PeerLimits PeerLimitsOf(const wire::TransportParameters& p) {
  streams::PeerLimits l;
  l.max_data = p.initial_max_data;
  l.max_stream_data_bidi_local = p.initial_max_stream_data_bidi_local;
  l.max_stream_data_bidi_remote = p.initial_max_stream_data_bidi_remote;
  l.max_stream_data_uni = p.initial_max_stream_data_uni;
  l.max_streams_bidi = p.initial_max_streams_bidi;
  l.max_streams_uni = p.initial_max_streams_uni;
  return l;
}
}  // namespace

namespace {
// A number below `n` (n > 0) from the connection's random source.
uint64_t RandomBelow(const std::function<void(std::span<uint8_t>)>& random, uint64_t n) {
  uint64_t v = 0;
  random(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&v), sizeof v));
  return v % n;
}

template <typename T>
void Shuffle(const std::function<void(std::span<uint8_t>)>& random, std::vector<T>& v) {
  for (size_t i = v.size(); i > 1; --i) std::swap(v[i - 1], v[RandomBelow(random, i)]);
}
}  // namespace

struct Connection::Plan {
  std::vector<wire::Frame> frames;
  size_t payload = 0;  // encoded frame bytes
  size_t padding = 0;  // PADDING bytes added at the end
  bool ack_eliciting = false;
  bool has_ack = false;
  SentPacket record;
  // The DATAGRAM frames' payloads, which the frames point into until the packet is written (a
  // payload's bytes stay where they are when the vector grows). A vector: a deque would allocate
  // for every packet planned, carrying datagrams or not.
  std::vector<std::vector<uint8_t>> owned;
  std::string raw;  // frames encoded elsewhere, after the others
  // Fixed at planning time so sizes add up.
  uint64_t pn = 0;
  size_t pn_len = 4;
  size_t header_len = 0;
  // A client's 0-RTT packet (application space, long header, early keys).
  bool zero_rtt = false;
};

Connection::Connection(bool client, Options options)
    : client_(client),
      opt_(std::move(options)),
      spaces_{PnSpace(true, opt_.crypto_buffer), PnSpace(true, opt_.crypto_buffer),
              PnSpace(false, opt_.crypto_buffer)},
      rec_(recovery::Recovery::Config{.is_server = !client,
                                      .peer_max_ack_delay = 25 * recovery::kMillisecond,
                                      .max_datagram_size = recovery::ByteCount(
                                          std::max<size_t>(opt_.max_datagram_size, 1200))}) {
  if (!opt_.random) {
    opt_.random = [](std::span<uint8_t> out) { RAND_bytes(out.data(), int(out.size())); };
  }
  if (client_ && opt_.browser_initial) {
    // The browser's source id is empty, so it issues none, and it keeps the peer's default
    // number of ids.
    opt_.cid_len = 0;
    opt_.active_connection_id_limit = 2;
  }
  started_ = clock::Now();
  last_activity_ = started_;
}

Connection::~Connection() = default;

Result<std::unique_ptr<Connection>> Connection::Client(
    std::shared_ptr<const tls13::ClientConfig> tls, Options options) {
  std::unique_ptr<Connection> c(new Connection(true, std::move(options)));
  if (Error e = c->StartClient(std::move(tls))) return Err(e);
  return c;
}

Result<std::unique_ptr<Connection>> Connection::Server(
    std::shared_ptr<const tls13::ServerConfig> tls, Options options,
    const wire::PacketHeader& first_initial) {
  std::unique_ptr<Connection> c(new Connection(false, std::move(options)));
  if (Error e = c->StartServer(std::move(tls), first_initial)) return Err(e);
  return c;
}

Error Connection::StartClient(std::shared_ptr<const tls13::ClientConfig> tls) {
  // RFC 9000 section 7.2: the first destination id is random and at least 8 bytes.
  std::array<uint8_t, 20> b{};
  opt_.random(std::span<uint8_t>(b.data(), 8));
  odcid_ = wire::ConnectionId(Bytes(b.data(), 8));
  dcid_ = odcid_;
  opt_.random(std::span<uint8_t>(b.data(), opt_.cid_len));
  scid_ = opt_.source_cid ? *opt_.source_cid : wire::ConnectionId(Bytes(b.data(), opt_.cid_len));
  local_cids_[0] = LocalCid{scid_, {}};
  auto send = protection::PacketKeys::Initial(odcid_.Span(), true);
  auto recv = protection::PacketKeys::Initial(odcid_.Span(), false);
  if (!send) return send.error();
  if (!recv) return recv.error();
  spaces_[kInitial].send_keys = std::move(*send);
  spaces_[kInitial].recv_keys = std::move(*recv);
  // A client's address is validated by definition; the limit binds servers only.
  address_validated_ = true;
  // The browser numbers its packets from 1.
  if (opt_.browser_initial) spaces_[kInitial].next_pn = 1;
  auto tp = EncodeLocalParameters();
  if (!tp) return tp.error();
  auto made = tls13::NewQuicClientTLS(std::move(tls), std::move(*tp));
  if (!made) return made.error();
  tls_ = std::move(*made);
  if (Error e = tls_->Start()) return e;
  return PumpTls();
}

Error Connection::StartServer(std::shared_ptr<const tls13::ServerConfig> tls,
                              const wire::PacketHeader& first_initial) {
  if (first_initial.type != wire::PacketType::kInitial || first_initial.dcid.size() < 8) {
    return wire::ErrProtocolViolation();
  }
  odcid_ = first_initial.dcid;
  dcid_ = first_initial.scid;
  std::array<uint8_t, 20> b{};
  opt_.random(std::span<uint8_t>(b.data(), opt_.cid_len));
  scid_ = opt_.source_cid ? *opt_.source_cid : wire::ConnectionId(Bytes(b.data(), opt_.cid_len));
  local_cids_[0] = LocalCid{scid_, opt_.stateless_reset_token.value_or(std::array<uint8_t, 16>{})};
  peer_cids_[0] = PeerCid{dcid_, std::nullopt};
  // A token from our Retry proved the client's address.
  if (opt_.retry_original_dcid) address_validated_ = true;
  auto send = protection::PacketKeys::Initial(odcid_.Span(), false);
  auto recv = protection::PacketKeys::Initial(odcid_.Span(), true);
  if (!send) return send.error();
  if (!recv) return recv.error();
  spaces_[kInitial].send_keys = std::move(*send);
  spaces_[kInitial].recv_keys = std::move(*recv);
  auto tp = EncodeLocalParameters();
  if (!tp) return tp.error();
  auto made = tls13::NewQuicServerTLS(std::move(tls), std::move(*tp));
  if (!made) return made.error();
  tls_ = std::move(*made);
  // A ticket's early data is taken only while the limits it was issued under still hold.
  const wire::TransportParameters& p = opt_.params;
  std::string context;
  for (uint64_t v : {p.initial_max_data, p.initial_max_stream_data_bidi_local,
                     p.initial_max_stream_data_bidi_remote, p.initial_max_stream_data_uni,
                     p.initial_max_streams_bidi, p.initial_max_streams_uni,
                     opt_.announce_datagram_frame_size ? opt_.max_datagram_frame_size : 0,
                     std::max<uint64_t>(opt_.active_connection_id_limit, 2)}) {
    for (int i = 7; i >= 0; --i) context.push_back(char(v >> (8 * i)));
  }
  tls_->SetEarlyDataContext(std::move(context));
  return tls_->Start();
}

Result<std::string> Connection::EncodeLocalParameters() const {
  wire::TransportParameters p = opt_.params;
  p.max_idle_timeout_ms = uint64_t(
      std::chrono::duration_cast<std::chrono::milliseconds>(opt_.max_idle_timeout).count());
  p.ack_delay_exponent = opt_.ack_delay_exponent;
  p.max_ack_delay_ms =
      uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(opt_.max_ack_delay).count());
  p.initial_source_connection_id = scid_;
  p.active_connection_id_limit = std::max<uint64_t>(opt_.active_connection_id_limit, 2);
  if (opt_.max_datagram_frame_size > 0 && opt_.announce_datagram_frame_size) {
    p.max_datagram_frame_size = opt_.max_datagram_frame_size;
  }
  if (!client_) {
    p.original_destination_connection_id = opt_.retry_original_dcid.value_or(odcid_);
    if (opt_.retry_original_dcid) p.retry_source_connection_id = odcid_;
    p.stateless_reset_token = opt_.stateless_reset_token;
  }
  std::vector<wire::ParameterEntry> order = opt_.param_order;
  // The browser's own parameters beside the known ones; they must outlive the encoding.
  std::array<uint8_t, 12> version_information{0, 0, 0, 1, 0, 0, 0, 1};
  std::array<uint8_t, 3> grease_value{};
  static constexpr uint8_t kConnectionOptions[] = {'O', 'R', 'I', 'G'};
  if (client_ && opt_.browser_initial && order.empty()) {
    using Id = wire::TransportParameterId;
    using wire::ParameterEntry;
    p.max_udp_payload_size = kBrowserMaxUdpPayload;
    // Chosen version 1, offered versions 1 and a GREASE version (0x?a?a?a?a).
    opt_.random(std::span<uint8_t>(version_information.data() + 8, 4));
    for (size_t i = 8; i < 12; ++i)
      version_information[i] = uint8_t((version_information[i] & 0xf0) | 0x0a);
    opt_.random(grease_value);
    uint64_t grease_id =
        wire::GreaseParameterId(RandomBelow(opt_.random, (wire::kMaxVarint - 27) / 31));
    for (Id id : {Id::kInitialMaxStreamDataUni, Id::kInitialSourceConnectionId, Id::kInitialMaxData,
                  Id::kInitialMaxStreamsBidi, Id::kInitialMaxStreamDataBidiRemote,
                  Id::kInitialMaxStreamsUni, Id::kMaxIdleTimeout, Id::kMaxUdpPayloadSize,
                  Id::kInitialMaxStreamDataBidiLocal}) {
      order.push_back(ParameterEntry::Known(id));
    }
    if (p.max_datagram_frame_size)
      order.push_back(ParameterEntry::Known(Id::kMaxDatagramFrameSize));
    order.push_back(ParameterEntry::Raw(0x11, Bytes(version_information.data(), 12)));
    order.push_back(ParameterEntry::Raw(0x3128, Bytes(kConnectionOptions, 4)));
    order.push_back(ParameterEntry::Raw(grease_id, Bytes(grease_value.data(), 3)));
    // What the browser leaves out is sent only when this connection's value is not the default
    // the peer would assume.
    wire::TransportParameters defaults;
    if (p.ack_delay_exponent != defaults.ack_delay_exponent) {
      order.push_back(ParameterEntry::Known(Id::kAckDelayExponent));
    }
    if (p.max_ack_delay_ms != defaults.max_ack_delay_ms) {
      order.push_back(ParameterEntry::Known(Id::kMaxAckDelay));
    }
    if (p.active_connection_id_limit != defaults.active_connection_id_limit) {
      order.push_back(ParameterEntry::Known(Id::kActiveConnectionIdLimit));
    }
    if (p.disable_active_migration)
      order.push_back(ParameterEntry::Known(Id::kDisableActiveMigration));
    Shuffle(opt_.random, order);
  }
  if (order.empty()) order = wire::DefaultParameterOrder(p);
  std::string out(wire::TransportParametersSize(p, order), '\0');
  wire::Writer w(MutableBytes(reinterpret_cast<uint8_t*>(out.data()), out.size()));
  if (Error e = wire::EncodeTransportParameters(w, p, order)) return Err(e);
  out.resize(w.Written());
  return out;
}

Error Connection::ApplyPeerParameters() {
  if (peer_params_applied_) return Error();
  const std::string& raw = tls_->PeerTransportParameters();
  auto p = wire::DecodeTransportParameters(AsBytes(raw),
                                           client_ ? wire::Sender::kServer : wire::Sender::kClient);
  if (!p) return p.error();
  // RFC 9000 section 7.3: the ids both sides used must be the ones the parameters name.
  if (!p->initial_source_connection_id || !(*p->initial_source_connection_id == dcid_)) {
    return wire::ErrTransportParameter();
  }
  if (client_ && (!p->original_destination_connection_id ||
                  !(*p->original_destination_connection_id == odcid_))) {
    return wire::ErrTransportParameter();
  }
  // After a Retry the server must name the id it chose there, and without one it must not.
  if (client_ && (p->retry_source_connection_id.has_value() != retry_scid_.has_value() ||
                  (retry_scid_ && !(*p->retry_source_connection_id == *retry_scid_)))) {
    return wire::ErrTransportParameter();
  }
  if (p->max_udp_payload_size < 1200 || p->ack_delay_exponent > 20 ||
      p->max_ack_delay_ms >= (uint64_t{1} << 14)) {
    return wire::ErrTransportParameter();
  }
  peer_params_ = std::move(*p);
  peer_params_applied_ = true;
  if (client_) peer_cids_[0].token = peer_params_.stateless_reset_token;
  rec_.SetPeerMaxAckDelay(recovery::Duration(peer_params_.max_ack_delay_ms) *
                          recovery::kMillisecond);
  if (!streams_) {
    MakeStreams();
    return Error();
  }
  // The streams were made for 0-RTT from the remembered limits, and may already be in use.
  const auto& used = streams_->Limits();
  if (used.OpenedLocal(streams::Dir::kBidi) > peer_params_.initial_max_streams_bidi ||
      used.OpenedLocal(streams::Dir::kUni) > peer_params_.initial_max_streams_uni ||
      streams_->ConnectionCredit().Used() > peer_params_.initial_max_data) {
    // Only a server that refused the early data may lower them (RFC 9000 section 7.4.1); the
    // streams already opened would then break its new limits.
    return errors::New("quic: the server lowered its limits below what early data used");
  }
  streams_->RaisePeerLimits(PeerLimitsOf(peer_params_));
  return Error();
}

Error Connection::StartEarlyData(const std::string& secret) {
  std::shared_ptr<const tls13::Session> session = tls_->EarlySession();
  if (!session || session->quic_transport_parameters.empty()) return Error();
  auto remembered = wire::DecodeTransportParameters(AsBytes(session->quic_transport_parameters),
                                                    wire::Sender::kServer);
  // Without the limits the session was issued under, nothing may be sent early.
  if (!remembered) return Error();
  auto aead = protection::AeadForSuite(session->suite);
  if (!aead) return aead.error();
  auto keys = protection::PacketKeys::FromSecret(*aead, AsBytes(secret));
  if (!keys) return keys.error();
  zero_rtt_keys_ = std::move(*keys);
  early_attempted_ = true;
  // RFC 9000 section 7.4.1: only the limits are remembered; the rest waits for the handshake.
  wire::TransportParameters& p = peer_params_;
  p.initial_max_data = remembered->initial_max_data;
  p.initial_max_stream_data_bidi_local = remembered->initial_max_stream_data_bidi_local;
  p.initial_max_stream_data_bidi_remote = remembered->initial_max_stream_data_bidi_remote;
  p.initial_max_stream_data_uni = remembered->initial_max_stream_data_uni;
  p.initial_max_streams_bidi = remembered->initial_max_streams_bidi;
  p.initial_max_streams_uni = remembered->initial_max_streams_uni;
  MakeStreams();
  return Error();
}

void Connection::FinishEarlyData() {
  if (!early_attempted_) return;
  zero_rtt_keys_.reset();
  early_accepted_ = tls_->EarlyDataAccepted();
  if (early_accepted_) return;
  // The server dropped every 0-RTT packet: their frames go again, now in 1-RTT packets.
  PnSpace& sp = spaces_[kApp];
  std::vector<uint64_t> sent;
  for (const auto& [pn, _] : sp.sent) sent.push_back(pn);
  for (uint64_t pn : sent) OnPacketLost(kApp, pn);
  rec_.ForgetSent(RSpace(kApp), recovery::ToTime(clock::Now()));
}

void Connection::MakeStreams() {
  streams::Config c;
  c.is_server = !client_;
  const wire::TransportParameters& ours = opt_.params;
  c.initial_stream_receive_window =
      std::max({ours.initial_max_stream_data_bidi_local, ours.initial_max_stream_data_bidi_remote,
                ours.initial_max_stream_data_uni});
  c.max_stream_receive_window =
      std::max(opt_.max_stream_receive_window, c.initial_stream_receive_window);
  c.initial_connection_receive_window = ours.initial_max_data;
  c.max_connection_receive_window =
      std::max(opt_.max_connection_receive_window, ours.initial_max_data);
  c.max_incoming_bidi = ours.initial_max_streams_bidi;
  c.max_incoming_uni = ours.initial_max_streams_uni;
  streams_ = std::make_unique<streams::StreamManager>(c, PeerLimitsOf(peer_params_));
}

void Connection::NoteStream(uint64_t id) {
  // Nobody may be collecting them: past a bound, one "everything moved" stands for the lot.
  if (stream_events_all_) return;
  if (stream_events_.size() >= 4096) {
    stream_events_.clear();
    stream_events_all_ = true;
    return;
  }
  stream_events_.push_back(id);
}

std::vector<uint64_t> Connection::TakeStreamEvents(bool& all) {
  all = std::exchange(stream_events_all_, false);
  return std::exchange(stream_events_, {});
}

void Connection::SetController(std::unique_ptr<congestion::Controller> controller) {
  rec_.SetController(std::move(controller));
}

clock::Duration Connection::SmoothedRtt() const {
  return std::chrono::nanoseconds(rec_.Rtt().Smoothed());
}

// ---------------------------------------------------------------------------------------------
// Receiving.

bool Connection::IsStatelessReset(Bytes datagram) const {
  std::array<uint8_t, 16> token{};
  if (!wire::StatelessResetToken(datagram, token)) return false;
  // Every id of the peer's we hold carries a token it may end the connection with.
  bool match = false;
  for (const auto& [seq, pc] : peer_cids_) {
    if (pc.token && protection::TokensEqual(token, *pc.token)) match = true;
  }
  return match;
}

bool Connection::IsLocalCid(const wire::ConnectionId& cid) const {
  for (const auto& [seq, lc] : local_cids_) {
    if (lc.cid == cid) return true;
  }
  return false;
}

void Connection::Receive(MutableBytes datagram, std::string_view from) {
  if (state_ == State::kClosed || state_ == State::kDraining) return;
  bytes_received_ += datagram.size();
  bool elsewhere = false;
  if (!from.empty() && !client_) {
    if (path_.addr.empty()) path_.addr = std::string(from);
    elsewhere = from != path_.addr;
    if (!elsewhere) path_.received += datagram.size();
  }
  newest_non_probing_ = false;
  UpdateAmplification();
  if (state_ == State::kClosing) {
    // Any packet in the closing period is answered by our close again, less and less often.
    ++closing_received_;
    if (closing_received_ >= closing_next_answer_) {
      closing_next_answer_ *= 2;
      close_pending_ = true;
    }
    return;
  }
  uint32_t version = 0;
  if (client_ && wire::PeekLongHeaderVersion(datagram, version) && version == 0) {
    // Version Negotiation: only before any valid packet, and only if it does not list ours
    // (RFC 9000 section 6.2); a list with version 1 is forged or late and is ignored.
    if (got_valid_packet_) return;
    auto vn = wire::ParseVersionNegotiation(datagram);
    if (!vn || AsView(vn->dcid) != AsView(scid_.Span()) ||
        AsView(vn->scid) != AsView(odcid_.Span())) {
      return;
    }
    if (std::find(vn->versions.begin(), vn->versions.end(), wire::kVersion1) !=
        vn->versions.end()) {
      return;
    }
    close_.kind = CloseKind::kVersionNegotiation;
    Finish(CloseKind::kVersionNegotiation);
    return;
  }
  wire::Coalesced parts = wire::SplitCoalesced(datagram, opt_.cid_len);
  bool opened = false;
  for (size_t i = 0; i < parts.packets.size(); ++i) {
    const wire::PacketHeader& h = parts.packets[i];
    // A server's first Initials, and the client's 0-RTT packets, still carry the id the client
    // made up.
    bool ours = IsLocalCid(h.dcid) ||
                (!client_ &&
                 (h.type == wire::PacketType::kInitial || h.type == wire::PacketType::kZeroRtt) &&
                 h.dcid == odcid_);
    if (!ours) continue;
    packet_dcid_ = h.dcid;
    size_t offset = size_t(parts.bytes[i].data() - datagram.data());
    MutableBytes packet = datagram.subspan(offset, parts.bytes[i].size());
    bool stop = false;
    if (ReceivePacket(h, packet, stop)) opened = true;
    if (stop || (state_ != State::kHandshake && state_ != State::kEstablished)) return;
  }
  if (elsewhere && newest_non_probing_ && handshake_confirmed_ && state_ == State::kEstablished) {
    MoveTo(from, datagram.size());
  }
  // A datagram none of whose packets opened may be the peer's stateless reset (RFC 9000
  // section 10.3.1).
  if (!opened && IsStatelessReset(datagram)) {
    close_.kind = CloseKind::kStatelessReset;
    Finish(CloseKind::kStatelessReset);
  }
}

bool Connection::ReceivePacket(const wire::PacketHeader& h, MutableBytes packet, bool& stop) {
  Space s = kApp;
  switch (h.type) {
    case wire::PacketType::kInitial:
      s = kInitial;
      break;
    case wire::PacketType::kHandshake:
      s = kHandshake;
      break;
    case wire::PacketType::kOneRtt:
      s = kApp;
      break;
    case wire::PacketType::kZeroRtt:
      // Only a server that took the client's early data opens these.
      if (client_ || !zero_rtt_recv_keys_) return false;
      s = kApp;
      break;
    case wire::PacketType::kRetry:
      HandleRetry(h, packet);
      stop = true;
      return false;
    default:
      // 0-RTT (not accepted), other versions: dropped.
      return false;
  }
  if (h.type != wire::PacketType::kOneRtt && h.version != wire::kVersion1) return false;
  PnSpace& sp = spaces_[s];
  if (sp.discarded) return false;
  protection::Unprotected u;
  const bool zero_rtt = h.type == wire::PacketType::kZeroRtt;
  if (zero_rtt) {
    auto opened =
        protection::UnprotectPacket(*zero_rtt_recv_keys_, packet, h.pn_offset, sp.acks.Largest());
    if (!opened) return false;
    u = *opened;
  } else if (s == kApp) {
    if (!app_recv_) return false;
    auto opened = app_recv_->Open(packet, h.pn_offset, sp.acks.Largest());
    if (!opened) {
      // So many forged packets that the keys' integrity is in doubt (RFC 9001 section 6.6).
      if (app_recv_->IntegrityLimitReached()) {
        CloseTransport(TransportCode::kAeadLimitReached, "too many forged packets");
        stop = true;
      }
      return false;
    }
    u = opened->packet;
    // The peer moved to the next key phase: our packets follow it (RFC 9001 section 6.2),
    // unless it was answering an update of ours.
    if (opened->key_updated && sp.send_keys && send_key_phase_ != app_recv_->Phase()) {
      auto next = sp.send_keys->Next();
      if (next) {
        sp.send_keys = std::move(*next);
        send_key_phase_ = !send_key_phase_;
        send_phase_first_pn_ = sp.next_pn;
        ++key_updates_received_;
      }
    }
  } else {
    if (!sp.recv_keys) return false;
    auto opened =
        protection::UnprotectPacket(*sp.recv_keys, packet, h.pn_offset, sp.acks.Largest());
    if (!opened) return false;
    u = *opened;
  }
  uint8_t reserved = h.type == wire::PacketType::kOneRtt ? (u.header.first_byte & 0x18)
                                                         : (u.header.first_byte & 0x0c);
  if (reserved != 0) {
    CloseTransport(TransportCode::kProtocolViolation, "reserved bits set");
    stop = true;
    return true;
  }
  if (sp.acks.IsDuplicate(u.pn)) return true;
  got_valid_packet_ = true;
  if (client_ && s == kInitial && !dcid_from_server_) {
    // The server's first Initial chooses the id we send to from now on.
    dcid_ = h.scid;
    dcid_from_server_ = true;
    peer_cids_[0] = PeerCid{dcid_, std::nullopt};
  }
  if (!client_ && s == kHandshake && !address_validated_) {
    // Only the client could have opened a Handshake packet: its address is proven.
    address_validated_ = true;
    UpdateAmplification();
  }
  clock::TimePoint now = clock::Now();
  bool eliciting = false;
  uint64_t failed_frame_type = 0;
  receiving_zero_rtt_ = zero_rtt;
  Error err =
      HandleFrames(s, Bytes(u.payload.data(), u.payload.size()), eliciting, failed_frame_type);
  receiving_zero_rtt_ = false;
  if (state_ == State::kDraining || state_ == State::kClosed) {
    stop = true;
    return true;
  }
  if (err) {
    auto code = wire::TransportCodeOf(err);
    if (code == TransportCode::kInternalError) code = streams::CodeOf(err);
    if (const auto* t = errors::As<TransportCode>(err)) code = *t;
    CloseTransport(code, err.Message(), failed_frame_type);
    stop = true;
    return true;
  }
  if (s == kApp && packet_non_probing_ && (sp.acks.Empty() || u.pn > sp.acks.Largest())) {
    newest_non_probing_ = true;
  }
  sp.acks.OnReceived(u.pn, eliciting, now, s == kApp ? opt_.max_ack_delay : 0ns);
  last_activity_ = now;
  eliciting_since_receive_ = false;
  if (!client_ && s == kHandshake) DiscardSpace(kInitial);
  return true;
}

Error Connection::InitiateKeyUpdate() {
  PnSpace& sp = spaces_[kApp];
  // Only once the handshake is confirmed, the peer answered our last update, and a packet of
  // the current phase was acknowledged (RFC 9001 section 6.1).
  if (!handshake_confirmed_ || !app_recv_ || !sp.send_keys || state_ != State::kEstablished ||
      send_key_phase_ != app_recv_->Phase() || sp.largest_acked < int64_t(send_phase_first_pn_)) {
    return ErrKeyUpdateTooEarly();
  }
  auto next = sp.send_keys->Next();
  if (!next) return next.error();
  sp.send_keys = std::move(*next);
  send_key_phase_ = !send_key_phase_;
  send_phase_first_pn_ = sp.next_pn;
  ++key_updates_sent_;
  return Error();
}

void Connection::HandleRetry(const wire::PacketHeader& h, Bytes packet) {
  // One Retry, before anything else from the server, with its integrity tag over our first id
  // and an id of its own (RFC 9000 section 17.2.5.2).
  if (!client_ || got_valid_packet_ || retry_scid_ || h.version != wire::kVersion1) return;
  if (h.token.empty() || h.scid == dcid_) return;
  if (!protection::VerifyRetryIntegrity(odcid_.Span(), packet)) return;
  auto send = protection::PacketKeys::Initial(h.scid.Span(), true);
  auto recv = protection::PacketKeys::Initial(h.scid.Span(), false);
  if (!send || !recv) return;
  retry_scid_ = h.scid;
  retry_token_ = std::string(AsView(h.token));
  dcid_ = h.scid;
  PnSpace& sp = spaces_[kInitial];
  sp.send_keys = std::move(*send);
  sp.recv_keys = std::move(*recv);
  // The hello goes again, to the new id with the token; what was sent before was not lost.
  sp.crypto_out.ResendUnacked();
  sp.sent.clear();
  rec_.ForgetSent(RSpace(kInitial), recovery::ToTime(clock::Now()));
  // The server kept none of our 0-RTT packets either: their frames go again after the Retry.
  if (zero_rtt_keys_) {
    PnSpace& app = spaces_[kApp];
    std::vector<uint64_t> sent;
    for (const auto& [pn, _] : app.sent) sent.push_back(pn);
    for (uint64_t pn : sent) OnPacketLost(kApp, pn);
    rec_.ForgetSent(RSpace(kApp), recovery::ToTime(clock::Now()));
  }
}

Error Connection::HandleFrames(Space s, Bytes payload, bool& ack_eliciting,
                               uint64_t& failed_frame_type) {
  packet_non_probing_ = false;
  auto one = [&](wire::Frame&& f) -> Error {
    Error err;
    if (!std::holds_alternative<wire::PathChallenge>(f) &&
        !std::holds_alternative<wire::PathResponse>(f) &&
        !std::holds_alternative<wire::NewConnectionId>(f) &&
        !std::holds_alternative<wire::Padding>(f)) {
      packet_non_probing_ = true;
    }
    std::visit(
        [&](auto& fr) {
          using T = std::decay_t<decltype(fr)>;
          if constexpr (std::is_same_v<T, wire::Ack>) {
            err = HandleAck(s, fr);
          } else if constexpr (std::is_same_v<T, wire::Crypto>) {
            err = HandleCrypto(s, fr);
          } else if constexpr (std::is_same_v<T, wire::ConnectionClose>) {
            HandlePeerClose(fr);
          } else if constexpr (std::is_same_v<T, wire::HandshakeDone>) {
            if (!client_) {
              err = wire::ErrProtocolViolation();
            } else {
              OnHandshakeConfirmed();
            }
          } else if constexpr (std::is_same_v<T, wire::NewToken>) {
            if (!client_) err = wire::ErrProtocolViolation();
          } else if constexpr (std::is_same_v<T, wire::Datagram>) {
            err = HandleDatagram(fr);
          } else if constexpr (std::is_same_v<T, wire::NewConnectionId>) {
            err = HandleNewConnectionId(fr);
          } else if constexpr (std::is_same_v<T, wire::RetireConnectionId>) {
            err = HandleRetireConnectionId(fr);
          } else if constexpr (std::is_same_v<T, wire::PathChallenge>) {
            if (path_responses_.size() < 4) path_responses_.push_back(fr.data);
          } else if constexpr (std::is_same_v<T, wire::PathResponse>) {
            if (challenge_ && fr.data == *challenge_) {
              // The address we moved to is the client's: it gets what it asks for again.
              ++path_record_.validated;
              path_record_.sent_before_answer = path_.sent;
              path_record_.received_before_answer = path_.received;
              path_.validated = true;
              fallback_.reset();
              challenge_.reset();
              challenge_pending_ = false;
              challenge_end_ = clock::TimePoint::max();
            }
          } else if constexpr (std::is_same_v<T, wire::Stream> ||
                               std::is_same_v<T, wire::ResetStream> ||
                               std::is_same_v<T, wire::StopSending> ||
                               std::is_same_v<T, wire::MaxStreamData> ||
                               std::is_same_v<T, wire::StreamDataBlocked> ||
                               std::is_same_v<T, wire::MaxData> ||
                               std::is_same_v<T, wire::MaxStreams> ||
                               std::is_same_v<T, wire::DataBlocked> ||
                               std::is_same_v<T, wire::StreamsBlocked>) {
            err = HandleStreamFrame(f);
          } else {
            // PADDING, PING.
          }
        },
        f);
    if (err) return err;
    // A close ends the walk: nothing after it counts.
    if (state_ == State::kDraining || state_ == State::kClosed) return kStopWalk();
    return Error();
  };
  wire::PayloadSummary summary;
  Error err = wire::ForEachFrame(
      payload, receiving_zero_rtt_ ? wire::PacketType::kZeroRtt : TypeOf(s), one, &summary);
  ack_eliciting = summary.ack_eliciting;
  failed_frame_type = summary.failed_frame_type;
  if (err == kStopWalk()) return Error();
  return err;
}

Error Connection::HandleNewConnectionId(const wire::NewConnectionId& f) {
  // A peer that sends us packets to an empty id has no ids to give (RFC 9000 section 19.15).
  if (dcid_.size() == 0) return wire::ErrProtocolViolation();
  if (f.retire_prior_to > f.sequence || f.cid.size() == 0) return wire::ErrFrameEncoding();
  auto cid_limit = [] {
    return errors::NewTyped(TransportCode::kConnectionIdLimitError, "quic: too many ids", Error());
  };
  auto retire = [&](uint64_t seq) {
    if (cid_frames_out_.size() >= 64) return false;
    cid_frames_out_.push_back(wire::RetireConnectionId{seq});
    return true;
  };
  if (f.sequence < peer_retire_prior_to_) {
    // Already retired by a later frame: it is retired at once.
    return retire(f.sequence) ? Error() : cid_limit();
  }
  bool added = false;
  if (auto it = peer_cids_.find(f.sequence); it != peer_cids_.end()) {
    // A repeat of a frame we had is harmless; the same number for another id is not.
    if (!(it->second.cid == f.cid) || it->second.token != f.reset_token) {
      return wire::ErrProtocolViolation();
    }
  } else {
    for (const auto& [seq, pc] : peer_cids_) {
      if (pc.cid == f.cid) return wire::ErrProtocolViolation();
    }
    peer_cids_[f.sequence] = PeerCid{f.cid, f.reset_token};
    added = true;
  }
  // A frame that ends the connection leaves no id behind it: the table never holds more than
  // the limit, also while the connection closes.
  auto refuse = [&] {
    if (added) peer_cids_.erase(f.sequence);
    return cid_limit();
  };
  if (f.retire_prior_to > peer_retire_prior_to_) {
    peer_retire_prior_to_ = f.retire_prior_to;
    for (auto it = peer_cids_.begin(); it != peer_cids_.end() && it->first < f.retire_prior_to;) {
      if (!retire(it->first)) return refuse();
      it = peer_cids_.erase(it);
    }
    if (dcid_seq_ < f.retire_prior_to) {
      // The id we send to is gone: the oldest one left takes its place.
      dcid_seq_ = peer_cids_.begin()->first;
      dcid_ = peer_cids_.begin()->second.cid;
    }
  }
  if (peer_cids_.size() > std::max<uint64_t>(opt_.active_connection_id_limit, 2)) {
    return refuse();
  }
  return Error();
}

Error Connection::HandleRetireConnectionId(const wire::RetireConnectionId& f) {
  // An empty id cannot be retired, nor one never issued, nor the one the frame came to.
  if (scid_.size() == 0 || f.sequence >= next_local_seq_) return wire::ErrProtocolViolation();
  auto it = local_cids_.find(f.sequence);
  if (it == local_cids_.end()) return Error();  // retired before
  if (it->second.cid == packet_dcid_) return wire::ErrProtocolViolation();
  retired_cids_.push_back(it->second.cid);
  local_cids_.erase(it);
  IssueCids();
  return Error();
}

void Connection::IssueCids() {
  if (scid_.size() == 0 || !peer_params_applied_ || !handshake_complete_) return;
  if (state_ != State::kEstablished) return;
  uint64_t want =
      std::min<uint64_t>({peer_params_.active_connection_id_limit,
                          std::max<uint64_t>(opt_.active_connection_id_limit, 2), uint64_t{8}});
  while (local_cids_.size() < want) {
    std::array<uint8_t, wire::kMaxConnectionIdLen> b{};
    opt_.random(std::span<uint8_t>(b.data(), scid_.size()));
    wire::ConnectionId cid(Bytes(b.data(), scid_.size()));
    if (IsLocalCid(cid)) continue;
    LocalCid lc{cid, {}};
    if (opt_.stateless_reset_key) {
      (void)protection::StatelessResetToken(*opt_.stateless_reset_key, cid.Span(), lc.token);
    } else {
      opt_.random(lc.token);
    }
    uint64_t seq = next_local_seq_++;
    local_cids_[seq] = lc;
    issued_cids_.push_back(cid);
    cid_frames_out_.push_back(wire::NewConnectionId{seq, 0, cid, lc.token});
  }
}

Error Connection::HandleDatagram(const wire::Datagram& d) {
  // A peer may send what we announced; when we announced nothing, up to 1200 bytes (or our own
  // limit if larger), since peers that carry UDP in datagrams assume that much of us.
  if (opt_.max_datagram_frame_size == 0) return wire::ErrProtocolViolation();
  uint64_t frame = 1 + (d.has_length ? wire::VarintLen(d.data.size()) : 0) + d.data.size();
  uint64_t limit = opt_.max_datagram_frame_size;
  if (!opt_.announce_datagram_frame_size) limit = std::max<uint64_t>(limit, kMinInitialDatagram);
  if (frame > limit) {
    return wire::ErrProtocolViolation();
  }
  if (datagrams_in_.size() >= opt_.datagram_queue) {
    // Nobody reads them: the new one goes, as it would in a full socket buffer.
    ++datagrams_dropped_;
    return Error();
  }
  datagrams_in_.emplace_back(d.data.begin(), d.data.end());
  datagram_arrived_ = true;
  return Error();
}

std::optional<std::vector<uint8_t>> Connection::TakeDatagram() {
  if (datagrams_in_.empty()) return std::nullopt;
  std::vector<uint8_t> d = std::move(datagrams_in_.front());
  datagrams_in_.pop_front();
  return d;
}

size_t Connection::SendSize() const {
  size_t n = opt_.max_datagram_size;
  if (peer_params_applied_) n = size_t(std::min<uint64_t>(n, peer_params_.max_udp_payload_size));
  return std::max<size_t>(n, kMinInitialDatagram);
}

size_t Connection::NextMtuProbe() const {
  if (opt_.max_path_mtu == 0 || mtu_search_done_ || mtu_probe_in_flight_ != 0) return 0;
  if (!handshake_confirmed_ || state_ != State::kEstablished || !path_.validated) return 0;
  size_t ceiling = std::min<uint64_t>(opt_.max_path_mtu, peer_params_.max_udp_payload_size);
  // Common steps of real paths: IPv6 minimum plus a tunnel, PPPoE and VPNs, Ethernet.
  constexpr size_t kSteps[] = {1252, 1280, 1350, 1400, 1440, 1452, 1472, 1500};
  size_t current = SendSize();
  for (size_t step : kSteps) {
    if (step > current && step <= ceiling) return step;
  }
  return 0;
}

size_t Connection::SendMtuProbe(MutableBytes out, size_t size) {
  PnSpace& sp = spaces_[kApp];
  if (!sp.send_keys || out.size() < size || !rec_.CanSend()) return 0;
  Plan plan;
  plan.pn = sp.next_pn;
  plan.pn_len = wire::PacketNumberLen(plan.pn, sp.largest_acked);
  plan.header_len = 1 + dcid_.size() + plan.pn_len;
  plan.frames.push_back(wire::Ping{});
  plan.payload = 1;
  plan.ack_eliciting = true;
  if (plan.header_len + plan.payload + kTag >= size) return 0;
  plan.padding = size - plan.header_len - plan.payload - kTag;
  plan.record.mtu_probe = size;
  size_t n = WritePacket(kApp, plan, out);
  if (n > 0) mtu_probe_in_flight_ = size;
  return n;
}

size_t Connection::MaxDatagramPayload() const {
  if (opt_.max_datagram_frame_size == 0 || !peer_params_applied_) return 0;
  if (state_ != State::kHandshake && state_ != State::kEstablished) return 0;
  uint64_t peer =
      peer_params_.max_datagram_frame_size.value_or(opt_.assumed_peer_datagram_frame_size);
  if (peer == 0) return 0;
  // One 1-RTT packet with the longest packet number and nothing else in it.
  size_t overhead = 1 + dcid_.size() + 4 + kTag;
  size_t room = SendSize() > overhead ? SendSize() - overhead : 0;
  return LargestDatagramPayload(std::min<uint64_t>(peer, room));
}

Error Connection::QueueDatagram(std::span<const uint8_t> payload) {
  if (opt_.max_datagram_frame_size == 0) return ErrDatagramsOff();
  if (Error e = CloseError()) return e;
  if (peer_params_applied_ && !peer_params_.max_datagram_frame_size &&
      opt_.assumed_peer_datagram_frame_size == 0) {
    return ErrPeerTakesNoDatagrams();
  }
  size_t max = MaxDatagramPayload();
  if (payload.size() > max) return NewDatagramTooLarge(max);
  if (datagrams_out_.size() >= opt_.datagram_queue) {
    ++datagrams_dropped_;
    return Error();
  }
  datagrams_out_.emplace_back(payload.begin(), payload.end());
  return Error();
}

Error Connection::HandleStreamFrame(const wire::Frame& f) {
  if (!streams_) return wire::ErrProtocolViolation();
  streams::StreamManager& m = *streams_;
  return std::visit(
      [&](const auto& fr) -> Error {
        using T = std::decay_t<decltype(fr)>;
        if constexpr (std::is_same_v<T, wire::Stream>) {
          NoteStream(fr.stream_id);
          return m.OnStream(fr);
        } else if constexpr (std::is_same_v<T, wire::ResetStream>) {
          NoteStream(fr.stream_id);
          return m.OnResetStream(fr);
        } else if constexpr (std::is_same_v<T, wire::StopSending>) {
          NoteStream(fr.stream_id);
          return m.OnStopSending(fr);
        } else if constexpr (std::is_same_v<T, wire::MaxStreamData>) {
          NoteStream(fr.stream_id);
          return m.OnMaxStreamData(fr);
        } else if constexpr (std::is_same_v<T, wire::StreamDataBlocked>) {
          return m.OnStreamDataBlocked(fr);
        } else if constexpr (std::is_same_v<T, wire::MaxData>) {
          stream_events_all_ = true;
          return m.OnMaxData(fr);
        } else if constexpr (std::is_same_v<T, wire::MaxStreams>) {
          stream_events_all_ = true;
          return m.OnMaxStreams(fr);
        } else if constexpr (std::is_same_v<T, wire::StreamsBlocked>) {
          // A peer that wants more streams than we allow waits for the ones it has to end.
          if (fr.limit > wire::kMaxStreamCount) return wire::ErrFrameEncoding();
          return Error();
        } else if constexpr (std::is_same_v<T, wire::DataBlocked>) {
          return m.OnDataBlocked(fr);
        } else {
          return Error();
        }
      },
      f);
}

Error Connection::HandleAck(Space s, const wire::Ack& ack) {
  PnSpace& sp = spaces_[s];
  if (ack.ranges.empty()) return wire::ErrFrameEncoding();
  if (ack.Largest() >= sp.next_pn) return wire::ErrProtocolViolation();
  clock::TimePoint now = clock::Now();
  recovery::Duration delay = 0;
  if (s == kApp) {
    uint64_t exp = peer_params_applied_ ? peer_params_.ack_delay_exponent : 3;
    // Microseconds, saturated: a hostile delay must not wrap into a negative RTT.
    constexpr uint64_t kMaxMicros = uint64_t(INT64_MAX / 4000);
    uint64_t micros = ack.ack_delay > (kMaxMicros >> exp) ? kMaxMicros : ack.ack_delay << exp;
    delay = recovery::Duration(micros) * 1000;
  }
  auto out = rec_.OnAckReceived(RSpace(s), ack.ranges, delay, recovery::ToTime(now));
  if (!out) return wire::ErrProtocolViolation();
  if (out->acked.empty()) return Error();
  if (int64_t(ack.Largest()) > sp.largest_acked) sp.largest_acked = int64_t(ack.Largest());
  for (const recovery::SentPacket& p : out->acked) OnPacketAcked(s, uint64_t(p.number));
  for (const recovery::SentPacket& p : out->lost) OnPacketLost(s, uint64_t(p.number));
  // A client knows the server validated its address once its Handshake packets are acknowledged.
  if (client_ && s == kHandshake) rec_.SetPeerCompletedAddressValidation(recovery::ToTime(now));
  // Only an acknowledgement of a 1-RTT packet confirms: the server acknowledges 0-RTT packets in
  // 1-RTT ones too, before it has our Finished.
  if (client_ && s == kApp && handshake_complete_ && ack.Largest() >= first_1rtt_pn_) {
    OnHandshakeConfirmed();
  }
  return Error();
}

void Connection::OnPacketAcked(Space s, uint64_t pn) {
  PnSpace& sp = spaces_[s];
  auto it = sp.sent.find(pn);
  if (it == sp.sent.end()) return;
  SentPacket& p = it->second;
  if (p.mtu_probe != 0 && p.mtu_probe == mtu_probe_in_flight_) {
    // The path carries packets this large: they are the size from now on, never smaller.
    mtu_probe_in_flight_ = 0;
    mtu_probe_failures_ = 0;
    if (p.mtu_probe > opt_.max_datagram_size) {
      opt_.max_datagram_size = p.mtu_probe;
      rec_.SetMaxDatagramSize(recovery::ByteCount(p.mtu_probe));
    }
  }
  // The peer has our ACK up to there: what it covered need not be reported again (RFC 9000
  // section 13.2.4). Every ACK otherwise repeated each gap of the whole connection (a peer that
  // skips packet numbers makes one every so often) up to the bound, for the peer to walk through.
  if (p.ack_largest >= 0) sp.acks.ForgetBelow(uint64_t(p.ack_largest));
  for (auto [off, len] : p.crypto) sp.crypto_out.OnAcked(off, len);
  if (streams_) {
    for (const StreamRange& r : p.stream) {
      streams_->OnChunkAcked(r.id, r.offset, r.length, r.fin);
      NoteStream(r.id);
    }
    for (const wire::Frame& f : p.control) {
      if (const auto* r = std::get_if<wire::ResetStream>(&f)) {
        streams_->OnResetAcked(r->stream_id);
        NoteStream(r->stream_id);
      }
    }
  }
  sp.sent.erase(it);
}

Error Connection::HandleCrypto(Space s, const wire::Crypto& c) {
  PnSpace& sp = spaces_[s];
  if (!sp.crypto_in.Insert(c.offset, AsView(c.data))) {
    return errors::NewTyped(TransportCode::kCryptoBufferExceeded, "quic: crypto buffer exceeded",
                            Error());
  }
  std::string bytes = sp.crypto_in.Take();
  if (bytes.empty()) return Error();
  if (Error e = tls_->Provide(tls_level_in_[s], bytes)) {
    return errors::NewTyped(TransportCode(tls13::QuicCryptoError(tls_->Alert())), e.Message(),
                            Error());
  }
  return PumpTls();
}

void Connection::HandlePeerClose(const wire::ConnectionClose& c) {
  close_.kind = CloseKind::kPeer;
  close_.application = c.application;
  close_.code = c.error_code;
  close_.frame_type = c.frame_type;
  close_.reason = std::string(AsView(c.reason));
  EnterDraining();
}

Error Connection::PumpTls() {
  auto& ev = tls_->Events();
  while (!ev.empty()) {
    tls13::Event e = std::move(ev.front());
    ev.pop_front();
    switch (e.kind) {
      case tls13::Event::kSend: {
        Space s = e.level == tls13::Level::kInitial     ? kInitial
                  : e.level == tls13::Level::kHandshake ? kHandshake
                                                        : kApp;
        spaces_[s].crypto_out.Append(e.data);
        break;
      }
      case tls13::Event::kReadSecret:
      case tls13::Event::kWriteSecret:
        if (Error err = InstallSecret(e.level, e.kind == tls13::Event::kWriteSecret, e.data)) {
          return err;
        }
        break;
      case tls13::Event::kDone:
        handshake_complete_ = true;
        if (state_ == State::kHandshake) state_ = State::kEstablished;
        if (client_) FinishEarlyData();
        // 0-RTT packets still on their way are lost; the client sends their frames again.
        if (!client_) {
          early_accepted_ = tls_->EarlyDataAccepted();
          zero_rtt_recv_keys_.reset();
        }
        if (Error err = ApplyPeerParameters()) return err;
        IssueCids();
        if (!client_) {
          // The server's handshake is confirmed at completion (RFC 9001 section 4.1.2).
          handshake_done_pending_ = true;
          OnHandshakeConfirmed();
        }
        break;
    }
  }
  // A server knows the client's parameters from its hello; a failure there ends the handshake
  // before the flight goes out.
  if (!client_ && !peer_params_applied_ && !tls_->PeerTransportParameters().empty()) {
    if (Error err = ApplyPeerParameters()) return err;
  }
  return Error();
}

Error Connection::InstallSecret(tls13::Level level, bool write, const std::string& secret) {
  if (level == tls13::Level::kEarly) {
    if (write && client_) return StartEarlyData(secret);
    if (write || client_) return Error();
    // Our server took the client's early data: its 0-RTT packets open from now on.
    auto aead = protection::AeadForSuite(tls_->CipherSuite()->id);
    if (!aead) return aead.error();
    auto keys = protection::PacketKeys::FromSecret(*aead, AsBytes(secret));
    if (!keys) return keys.error();
    zero_rtt_recv_keys_ = std::move(*keys);
    return Error();
  }
  if (level != tls13::Level::kHandshake && level != tls13::Level::kApplication) return Error();
  auto aead = protection::AeadForSuite(tls_->CipherSuite()->id);
  if (!aead) return aead.error();
  auto keys = protection::PacketKeys::FromSecret(*aead, AsBytes(secret));
  if (!keys) return keys.error();
  Space s = level == tls13::Level::kHandshake ? kHandshake : kApp;
  if (write) {
    spaces_[s].send_keys = std::move(*keys);
    if (s == kApp) first_1rtt_pn_ = spaces_[s].next_pn;
    if (s == kHandshake) rec_.SetHasHandshakeKeys(recovery::ToTime(clock::Now()));
    // A client drops its Initial keys once it sends Handshake packets (RFC 9001 section 4.9.1).
  } else if (s == kHandshake) {
    spaces_[s].recv_keys = std::move(*keys);
  } else {
    auto phases = protection::ReceiveKeyPhases::Start(std::move(*keys));
    if (!phases) return phases.error();
    app_recv_ = std::move(*phases);
  }
  return Error();
}

void Connection::DiscardSpace(Space s) {
  PnSpace& sp = spaces_[s];
  if (sp.discarded) return;
  sp.discarded = true;
  sp.send_keys.reset();
  sp.recv_keys.reset();
  sp.sent.clear();
  sp.crypto_out = CryptoSender();
  sp.crypto_in = CryptoReceiver(opt_.crypto_buffer);
  sp.probes = 0;
  rec_.DiscardSpace(RSpace(s), recovery::ToTime(clock::Now()));
}

void Connection::OnHandshakeConfirmed() {
  if (handshake_confirmed_) return;
  handshake_confirmed_ = true;
  rec_.SetHandshakeConfirmed(recovery::ToTime(clock::Now()));
  DiscardSpace(kInitial);
  DiscardSpace(kHandshake);
}

// ---------------------------------------------------------------------------------------------
// Recovery (RFC 9002): RTT, loss by packet and time threshold, PTO.

void Connection::OnPacketLost(Space s, uint64_t pn) {
  PnSpace& sp = spaces_[s];
  auto it = sp.sent.find(pn);
  if (it == sp.sent.end()) return;
  SentPacket& p = it->second;
  for (auto [off, len] : p.crypto) sp.crypto_out.OnLost(off, len);
  if (p.handshake_done) handshake_done_pending_ = true;
  if (p.path_challenge && challenge_) challenge_pending_ = true;
  if (p.mtu_probe != 0 && p.mtu_probe == mtu_probe_in_flight_) {
    mtu_probe_in_flight_ = 0;
    if (++mtu_probe_failures_ >= 3) mtu_search_done_ = true;
  }
  for (const wire::Frame& f : p.cid_frames) {
    // An id retired meanwhile is not offered again; a retirement always goes again.
    const auto* n = std::get_if<wire::NewConnectionId>(&f);
    if (n != nullptr && !local_cids_.count(n->sequence)) continue;
    cid_frames_out_.push_back(f);
  }
  if (streams_) {
    for (const StreamRange& r : p.stream) streams_->OnChunkLost(r.id, r.offset, r.length, r.fin);
    for (const wire::Frame& f : p.control) streams_->OnControlLost(f);
  }
  sp.sent.erase(it);
}

void Connection::OnLossTimeout() {
  clock::TimePoint now = clock::Now();
  recovery::TimeoutOutcome out = rec_.OnLossDetectionTimeout(recovery::ToTime(now));
  Space s = Space(out.space);
  for (const recovery::SentPacket& p : out.lost) OnPacketLost(s, uint64_t(p.number));
  if (out.probes == 0) return;
  PnSpace& sp = spaces_[s];
  if (sp.discarded || !sp.send_keys) return;
  // Handshake data is sent again whole: the peer may be waiting on any of it. Application data
  // is probed with what is queued, or a PING, whose ACK lets loss detection find the rest.
  if (s != kApp) sp.crypto_out.ResendUnacked();
  sp.probes = out.probes;
  // While the handshake runs, the other handshake space gets a probe too.
  if (s == kInitial && spaces_[kHandshake].send_keys && !spaces_[kHandshake].discarded) {
    spaces_[kHandshake].crypto_out.ResendUnacked();
    spaces_[kHandshake].probes = 1;
  }
}

void Connection::UpdateAmplification() {
  if (client_) return;
  rec_.SetAmplificationBlocked(!address_validated_ && AmplificationBudget() == 0,
                               recovery::ToTime(clock::Now()));
}

clock::Duration Connection::PtoOf(Space s) const {
  clock::Duration pto = std::chrono::nanoseconds(rec_.BasePto());
  if (s == kApp && handshake_confirmed_) {
    pto += std::chrono::milliseconds(peer_params_applied_ ? peer_params_.max_ack_delay_ms : 25);
  }
  return pto;
}

clock::Duration Connection::Pto() const { return PtoOf(kApp); }

clock::Duration Connection::IdleTimeout() const {
  clock::Duration local = opt_.max_idle_timeout;
  clock::Duration peer = std::chrono::milliseconds(peer_params_.max_idle_timeout_ms);
  clock::Duration t = local;
  if (peer_params_applied_ && peer > 0ns && (t == 0ns || peer < t)) t = peer;
  if (t == 0ns) return clock::Duration::max();
  // Never shorter than three PTOs, so a slow path is not taken for a dead one.
  return std::max(t, 3 * PtoOf(kApp));
}

// ---------------------------------------------------------------------------------------------
// Closing.

void Connection::CloseTransport(TransportCode code, std::string reason, uint64_t frame_type) {
  if (state_ == State::kClosing || state_ == State::kDraining || state_ == State::kClosed) return;
  close_.kind = CloseKind::kLocal;
  close_.application = false;
  close_.code = uint64_t(code);
  close_.frame_type = frame_type;
  close_.reason = std::move(reason);
  EnterClosing();
}

void Connection::Close(uint64_t application_code, std::string reason) {
  if (state_ == State::kClosing || state_ == State::kDraining || state_ == State::kClosed) return;
  close_.kind = CloseKind::kLocal;
  close_.application = true;
  close_.code = application_code;
  close_.frame_type = 0;
  close_.reason = std::move(reason);
  EnterClosing();
}

void Connection::EnterClosing() {
  state_ = State::kClosing;
  close_pending_ = true;
  closing_received_ = 0;
  closing_next_answer_ = 1;
  close_end_ = clock::Now() + 3 * PtoOf(kApp);
}

void Connection::EnterDraining() {
  state_ = State::kDraining;
  close_pending_ = false;
  close_end_ = clock::Now() + 3 * PtoOf(kApp);
}

void Connection::Finish(CloseKind kind) {
  if (close_.kind == CloseKind::kNone) close_.kind = kind;
  state_ = State::kClosed;
  close_pending_ = false;
  for (int s = kInitial; s <= kApp; ++s) DiscardSpace(Space(s));
  app_recv_.reset();
}

Error Connection::CloseError() const {
  switch (close_.kind) {
    case CloseKind::kNone:
      return Error();
    case CloseKind::kIdleTimeout:
      return ErrIdleTimeout();
    case CloseKind::kStatelessReset:
      return ErrStatelessReset();
    case CloseKind::kVersionNegotiation:
      return ErrNoCommonVersion();
    case CloseKind::kHandshakeTimeout:
      return ErrHandshakeTimeout();
    case CloseKind::kLocal:
    case CloseKind::kPeer: {
      std::string who = close_.kind == CloseKind::kPeer ? "closed by peer" : "closed";
      std::string kind = close_.application ? "application error" : "transport error";
      std::string text = fmt::format("quic: {}: {} 0x{:x}", who, kind, close_.code);
      if (!close_.reason.empty()) text += ": " + close_.reason;
      return errors::New(text);
    }
  }
  return Error();
}

// ---------------------------------------------------------------------------------------------
// Timers.

clock::TimePoint Connection::Deadline() const {
  if (state_ == State::kClosed) return clock::TimePoint::max();
  if (state_ == State::kClosing || state_ == State::kDraining) return close_end_;
  clock::TimePoint t = clock::TimePoint::max();
  // An ACK that cannot be sent (no keys yet, or the amplification limit reached) is no reason to
  // wake up: the driver would spin on a deadline that Send cannot meet.
  bool can_send = AmplificationBudget() > 0 && PathBudget() > 0;
  for (int s = kInitial; s <= kApp; ++s) {
    const PnSpace& sp = spaces_[s];
    if (sp.discarded) continue;
    if (can_send && sp.send_keys) t = std::min(t, sp.acks.AckDeadline());
  }
  if (recovery::Time dl = rec_.LossDetectionDeadline(); dl != 0) t = std::min(t, FromTime(dl));
  if (pacing_blocked_ && can_send) {
    recovery::Time next = rec_.TimeUntilSend();
    t = std::min(t, next == 0 ? clock::Now() : FromTime(next));
  }
  clock::Duration idle = IdleTimeout();
  if (idle != clock::Duration::max()) t = std::min(t, last_activity_ + idle);
  if (!handshake_complete_ && opt_.handshake_timeout > 0ns) {
    t = std::min(t, started_ + opt_.handshake_timeout);
  }
  if (opt_.keep_alive > 0ns && handshake_complete_) {
    clock::TimePoint base = std::max(last_eliciting_sent_, last_activity_);
    t = std::min(t, base + opt_.keep_alive);
  }
  t = std::min(t, challenge_end_);
  return t;
}

void Connection::HandleTimeout() {
  clock::TimePoint now = clock::Now();
  if (state_ == State::kClosed) return;
  if (state_ == State::kClosing || state_ == State::kDraining) {
    if (now >= close_end_) Finish(close_.kind);
    return;
  }
  clock::Duration idle = IdleTimeout();
  if (idle != clock::Duration::max() && now >= last_activity_ + idle) {
    // Silently: the peer has forgotten us or will do so at the same time.
    close_.kind = CloseKind::kIdleTimeout;
    Finish(CloseKind::kIdleTimeout);
    return;
  }
  if (!handshake_complete_ && opt_.handshake_timeout > 0ns &&
      now >= started_ + opt_.handshake_timeout) {
    close_.kind = CloseKind::kHandshakeTimeout;
    Finish(CloseKind::kHandshakeTimeout);
    return;
  }
  if (now >= challenge_end_) {
    // The new address never answered: the connection goes back to the proven one.
    if (fallback_) path_ = *fallback_;
    path_.validated = true;
    fallback_.reset();
    challenge_.reset();
    challenge_pending_ = false;
    challenge_end_ = clock::TimePoint::max();
  }
  // Each turn handles one space; packets of several spaces sent in one datagram fall due at once.
  for (int i = 0; i < 3; ++i) {
    recovery::Time dl = rec_.LossDetectionDeadline();
    if (dl == 0 || recovery::ToTime(now) < dl) break;
    OnLossTimeout();
  }
  if (opt_.keep_alive > 0ns && handshake_complete_ &&
      now >= std::max(last_eliciting_sent_, last_activity_) + opt_.keep_alive) {
    keep_alive_due_ = true;
  }
}

// ---------------------------------------------------------------------------------------------
// Sending.

void Connection::MoveTo(std::string_view from, size_t datagram_size) {
  if (fallback_ && from == fallback_->addr) {
    // Back where it came from (a reordered packet, or a spoofed one that moved us): that
    // address was proven.
    path_ = *fallback_;
    fallback_.reset();
    challenge_.reset();
    challenge_pending_ = false;
    challenge_end_ = clock::TimePoint::max();
    return;
  }
  if (path_.validated) fallback_ = path_;
  path_ = PathState{std::string(from), false, datagram_size, 0};
  ++path_record_.moves;
  std::array<uint8_t, 8> data{};
  opt_.random(data);
  challenge_ = data;
  challenge_pending_ = true;
  // As long as path validation may take (RFC 9000 section 8.2.4), with the initial RTT's PTO
  // as the floor for a path whose RTT is not known.
  challenge_end_ = clock::Now() + 3 * std::max<clock::Duration>(PtoOf(kApp), 1s);
}

size_t Connection::PathBudget() const {
  if (path_.validated) return SIZE_MAX;
  uint64_t limit = 3 * path_.received;
  return limit > path_.sent ? size_t(limit - path_.sent) : 0;
}

size_t Connection::AmplificationBudget() const {
  if (address_validated_) return SIZE_MAX;
  uint64_t limit = 3 * bytes_received_;
  return limit > bytes_sent_ ? size_t(limit - bytes_sent_) : 0;
}

size_t Connection::Send(MutableBytes out) {
  if (state_ == State::kClosed || state_ == State::kDraining) return 0;
  size_t budget = std::min(out.size(), SendSize());
  // The browser sends its Initials, the later ones too, in datagrams of its own size.
  if (client_ && opt_.browser_initial && !spaces_[kInitial].discarded) {
    budget = std::max(budget, std::min(out.size(), kBrowserDatagram));
  }
  budget = std::min({budget, AmplificationBudget(), PathBudget()});
  size_t n = 0;
  if (state_ == State::kEstablished && AmplificationBudget() == SIZE_MAX &&
      PathBudget() == SIZE_MAX) {
    if (size_t probe = NextMtuProbe(); probe > 0 && probe <= out.size()) {
      n = SendMtuProbe(out, probe);
      if (n > 0) {
        bytes_sent_ += n;
        return n;
      }
    }
  }
  if (state_ == State::kClosing) {
    if (!close_pending_) return 0;
    n = BuildClose(out, budget);
    if (n > 0) close_pending_ = false;
  } else {
    n = BuildDatagram(out, budget);
  }
  bytes_sent_ += n;
  if (!path_.validated) path_.sent += n;
  return n;
}

bool Connection::FillPlan(Space s, Plan& plan, size_t room, bool force_ack) {
  PnSpace& sp = spaces_[s];
  clock::TimePoint now = clock::Now();
  // The header and the tag come off the room first.
  plan.pn = sp.next_pn;
  plan.pn_len = wire::PacketNumberLen(plan.pn, sp.largest_acked);
  // A client before its 1-RTT keys sends only 0-RTT packets here, with stream frames.
  const bool early = s == kApp && client_ && !handshake_complete_;
  plan.zero_rtt = early;
  if (early) {
    plan.header_len = 1 + 4 + 1 + dcid_.size() + 1 + scid_.size() + 2 + plan.pn_len;
  } else if (s == kApp) {
    plan.header_len = 1 + dcid_.size() + plan.pn_len;
  } else {
    plan.header_len = 1 + 4 + 1 + dcid_.size() + 1 + scid_.size() + 2 + plan.pn_len;
    if (s == kInitial) {
      plan.header_len += wire::VarintLen(retry_token_.size()) + retry_token_.size();
    }
  }
  if (room < plan.header_len + kTag + 8) return false;
  size_t left = room - plan.header_len - kTag;

  auto add = [&](wire::Frame f) {
    size_t n = wire::FrameSize(f);
    if (n > left) return false;
    left -= n;
    plan.payload += n;
    uint64_t type = wire::FrameTypeOf(f);
    plan.ack_eliciting = plan.ack_eliciting || wire::AckEliciting(type);
    plan.frames.push_back(std::move(f));
    return true;
  };

  // The ACK goes first, but only once it is known that the packet goes out: an ACK alone is sent
  // when one is due, and otherwise rides along with other frames.
  std::optional<wire::Ack> ack;
  size_t ack_size = 0;
  if (!early && sp.acks.AckOwed() && !sp.acks.Empty()) {
    ack.emplace();
    for (const auto& r : sp.acks.Ranges()) ack->ranges.push_back({r.smallest, r.largest});
    ack->ack_delay = s == kApp ? sp.acks.AckDelayMicros(now) >> opt_.ack_delay_exponent : 0;
    ack_size = wire::FrameSize(wire::Frame(*ack));
    if (ack_size > left) {
      ack.reset();
    } else {
      left -= ack_size;
    }
  }
  bool want_ack = ack && (sp.acks.AckDue(now) || force_ack);

  if (s == kApp && !early) {
    if (handshake_done_pending_ && !client_ && add(wire::HandshakeDone{})) {
      plan.record.handshake_done = true;
      handshake_done_pending_ = false;
    }
    while (!path_responses_.empty() && add(wire::PathResponse{path_responses_.front()})) {
      path_responses_.erase(path_responses_.begin());
    }
    if (challenge_pending_ && challenge_ && add(wire::PathChallenge{*challenge_})) {
      challenge_pending_ = false;
      plan.record.path_challenge = true;
    }
    if (handshake_complete_) {
      size_t taken = 0;
      while (taken < cid_frames_out_.size() && add(cid_frames_out_[taken])) {
        plan.record.cid_frames.push_back(cid_frames_out_[taken]);
        ++taken;
      }
      cid_frames_out_.erase(cid_frames_out_.begin(), cid_frames_out_.begin() + taken);
    }
  }
  while (left > kCryptoFrameOverhead + 1) {
    auto chunk = sp.crypto_out.Next(left - kCryptoFrameOverhead);
    if (!chunk) break;
    wire::Crypto c{chunk->offset, AsBytes(chunk->data)};
    if (!add(c)) {
      sp.crypto_out.OnLost(chunk->offset, chunk->data.size());
      break;
    }
    plan.record.crypto.emplace_back(chunk->offset, chunk->data.size());
  }
  if (s == kApp && !early && !raw_frames_.empty() && raw_frames_.size() <= left) {
    left -= raw_frames_.size();
    plan.payload += raw_frames_.size();
    plan.raw = std::move(raw_frames_);
    raw_frames_.clear();
    plan.ack_eliciting = true;
  }
  if (s == kApp && streams_ && (handshake_complete_ || early)) {
    // New data waits for the congestion window and the pacer; a probe does not.
    bool window = rec_.CanSend();
    bool paced = rec_.HasPacingBudget(recovery::ToTime(now));
    if (window && !paced) pacing_blocked_ = true;
    // Datagrams are congestion controlled like the rest (RFC 9221 section 5.4), but a probe does
    // not carry them: it would spend the probe on data that is never sent again.
    bool datagrams = window && paced && !early && !datagrams_out_.empty();
    bool sent_datagram = false;
    auto add_datagrams = [&] {
      while (!datagrams_out_.empty()) {
        const std::vector<uint8_t>& d = datagrams_out_.front();
        size_t n = 1 + wire::VarintLen(d.size()) + d.size();
        if (n > left && ack && !want_ack && n <= left + ack_size) {
          // An ACK that is not due yet gives way, so a datagram of the largest size still fits.
          ack.reset();
          left += ack_size;
        }
        if (n > left) break;
        plan.owned.push_back(std::move(datagrams_out_.front()));
        datagrams_out_.pop_front();
        const std::vector<uint8_t>& data = plan.owned.back();
        add(wire::Datagram{Bytes(data.data(), data.size()), true});
        sent_datagram = true;
      }
    };
    if (datagrams && datagrams_first_) add_datagrams();
    if (sp.probes > 0 || (window && paced)) {
      for (wire::Frame& f : streams_->TakeControlFrames()) {
        if (add(f)) {
          plan.record.control.push_back(std::move(f));
        } else {
          streams_->OnControlLost(f);
        }
      }
      while (left > kStreamFrameOverhead + 1) {
        // The frame points into the stream's buffer, which nothing changes before the packet is
        // written.
        auto chunk = streams_->NextStreamView(left - kStreamFrameOverhead);
        if (!chunk) break;
        const std::span<const uint8_t> data = chunk->data;
        wire::Stream f;
        f.stream_id = chunk->stream_id;
        f.offset = chunk->offset;
        f.data = Bytes(data.data(), data.size());
        f.fin = chunk->fin;
        if (!add(f)) {
          streams_->OnChunkLost(chunk->stream_id, chunk->offset, data.size(), chunk->fin);
          break;
        }
        plan.record.stream.push_back({chunk->stream_id, chunk->offset, data.size(), chunk->fin});
      }
    }
    if (datagrams && !datagrams_first_) add_datagrams();
    // Next time the other kind goes first, so neither starves the other.
    if (datagrams) datagrams_first_ = !sent_datagram || !datagrams_first_;
  }
  bool ping = !early && (sp.probes > 0 || (s == kApp && keep_alive_due_)) && !plan.ack_eliciting;
  if (ping) add(wire::Ping{});
  if (ack && (want_ack || !plan.frames.empty() || !plan.raw.empty())) {
    plan.record.ack_largest = int64_t(ack->ranges.front().largest);
    plan.frames.insert(plan.frames.begin(), wire::Frame(std::move(*ack)));
    plan.payload += ack_size;
    plan.has_ack = true;
  }
  if (plan.ack_eliciting && sp.probes > 0) --sp.probes;
  if (s == kApp && plan.ack_eliciting) keep_alive_due_ = false;
  return !plan.frames.empty() || !plan.raw.empty();
}

size_t Connection::WritePacket(Space s, Plan& plan, MutableBytes out) {
  PnSpace& sp = spaces_[s];
  // The sample needs 4 bytes of packet number and payload together.
  if (plan.pn_len + plan.payload + plan.padding < 4) plan.padding = 4 - plan.pn_len - plan.payload;
  size_t total = plan.header_len + plan.payload + plan.padding + kTag;
  if (total > out.size()) return 0;
  wire::Writer w(out.first(total));
  size_t pn_offset = 0;
  uint64_t truncated = plan.pn & ((uint64_t{1} << (8 * plan.pn_len)) - 1);
  if (plan.zero_rtt) {
    wire::LongHeaderFields f;
    f.type = wire::PacketType::kZeroRtt;
    f.dcid = dcid_;
    f.scid = scid_;
    f.truncated_pn = truncated;
    f.pn_len = plan.pn_len;
    f.length_len = 2;
    auto at = wire::WriteLongHeader(w, f);
    if (!at) return 0;
    pn_offset = *at;
  } else if (s == kApp) {
    wire::ShortHeaderFields f;
    f.dcid = dcid_;
    f.truncated_pn = truncated;
    f.pn_len = plan.pn_len;
    // We start no key update, but follow the peer's.
    f.key_phase = send_key_phase_;
    auto at = wire::WriteShortHeader(w, f);
    if (!at) return 0;
    pn_offset = *at;
  } else {
    wire::LongHeaderFields f;
    f.type = TypeOf(s);
    f.dcid = dcid_;
    f.scid = scid_;
    if (s == kInitial) f.token = AsBytes(retry_token_);
    f.truncated_pn = truncated;
    f.pn_len = plan.pn_len;
    f.length_len = 2;
    auto at = wire::WriteLongHeader(w, f);
    if (!at) return 0;
    pn_offset = *at;
  }
  for (const wire::Frame& f : plan.frames) {
    if (wire::EncodeFrame(w, f)) return 0;
  }
  w.PutBytes(AsBytes(plan.raw));
  w.PutZeros(plan.padding);
  w.PutZeros(kTag);
  if (w.Overflowed() || w.Written() != total) return 0;
  if (s != kApp || plan.zero_rtt) {
    if (wire::SetLongHeaderLength(out.first(total), pn_offset, plan.pn_len, 2,
                                  plan.pn_len + plan.payload + plan.padding + kTag)) {
      return 0;
    }
  }
  protection::PacketKeys& keys = plan.zero_rtt ? *zero_rtt_keys_ : *sp.send_keys;
  if (protection::ProtectPacket(keys, out.first(total), pn_offset, plan.pn_len, plan.pn)) {
    return 0;
  }
  clock::TimePoint now = clock::Now();
  sp.next_pn = plan.pn + 1;
  if (s == kApp && !plan.zero_rtt) {
    // Well before the AEAD's limit of packets under one key, the keys change.
    uint64_t limit = protection::ConfidentialityLimit(sp.send_keys->GetAead());
    uint64_t every = limit > (uint64_t{1} << 17) ? limit - (uint64_t{1} << 16) : limit / 2;
    if (opt_.key_update_packets > 0) every = std::min(every, opt_.key_update_packets);
    if (sp.next_pn - send_phase_first_pn_ >= every) (void)InitiateKeyUpdate();
  }
  if (plan.has_ack) sp.acks.OnAckSent();
  plan.record.ack_eliciting = plan.ack_eliciting;
  recovery::SentPacket rp;
  rp.number = recovery::PacketNumber(plan.pn);
  rp.time = recovery::ToTime(now);
  rp.bytes = recovery::ByteCount(total);
  rp.ack_eliciting = plan.ack_eliciting;
  // PADDING counts in flight as well (RFC 9002 section 2); the few bytes the header sample needs
  // on an ACK-only packet do not make it one.
  rp.in_flight = plan.ack_eliciting || plan.padding > 4;
  rec_.OnPacketSent(RSpace(s), rp);
  if (plan.ack_eliciting) {
    last_eliciting_sent_ = now;
    if (!eliciting_since_receive_) {
      // Sending after hearing from the peer restarts the idle clock (RFC 9000 section 10.1).
      last_activity_ = now;
      eliciting_since_receive_ = true;
    }
  }
  if (plan.ack_eliciting || !plan.record.crypto.empty()) {
    sp.sent.emplace_hint(sp.sent.end(), plan.pn, std::move(plan.record));
  }
  UpdateAmplification();
  return total;
}

size_t Connection::BuildDatagram(MutableBytes out, size_t budget) {
  pacing_blocked_ = false;
  if (client_ && opt_.browser_initial) {
    PnSpace& in = spaces_[kInitial];
    if (!browser_initials_planned_ && !in.discarded && in.send_keys && in.crypto_out.Sent() == 0 &&
        in.crypto_out.HasData()) {
      PlanBrowserInitials();
    }
    if (!browser_initials_.empty()) {
      if (size_t n = WriteBrowserInitial(out)) return n;
    }
  }
  Plan plans[3];
  bool used[3] = {false, false, false};
  size_t planned = 0;
  for (int s = kInitial; s <= kApp; ++s) {
    PnSpace& sp = spaces_[s];
    // 1-RTT packets wait for the handshake on a client (0-RTT ones go instead while it has
    // early keys), and on a server until its flight is out (it may send them before the
    // client's Finished, RFC 9001 section 5.7).
    bool early = s == kApp && client_ && !handshake_complete_;
    if (sp.discarded || (early ? !zero_rtt_keys_ : !sp.send_keys)) continue;
    if (budget <= planned) break;
    // An owed ACK rides along in a datagram that goes out anyway.
    if (FillPlan(Space(s), plans[s], budget - planned, planned > 0)) {
      used[s] = true;
      planned += plans[s].header_len + plans[s].payload + kTag;
    }
  }
  if (planned == 0) return 0;
  // A datagram with an Initial from a client, or an ack-eliciting one from a server, is at least
  // 1200 bytes (RFC 9000 section 14.1): the last packet is padded out.
  bool pad = used[kInitial] && (client_ || plans[kInitial].ack_eliciting);
  size_t pad_to = kMinInitialDatagram;
  if (client_ && opt_.browser_initial) {
    pad_to = std::max(pad_to, std::min(budget, kBrowserDatagram));
  }
  if (pad && planned < pad_to) {
    if (budget < kMinInitialDatagram) {
      // Not allowed to send the whole of it (amplification): put the frames back for later.
      for (int s = kInitial; s <= kApp; ++s) {
        if (!used[s]) continue;
        for (auto [off, len] : plans[s].record.crypto) spaces_[s].crypto_out.OnLost(off, len);
        if (plans[s].record.handshake_done) handshake_done_pending_ = true;
        for (const wire::Frame& f : plans[s].record.cid_frames) cid_frames_out_.push_back(f);
        if (streams_) {
          for (const StreamRange& r : plans[s].record.stream) {
            streams_->OnChunkLost(r.id, r.offset, r.length, r.fin);
          }
          for (const wire::Frame& f : plans[s].record.control) streams_->OnControlLost(f);
        }
      }
      return 0;
    }
    int last = used[kApp] ? kApp : used[kHandshake] ? kHandshake : kInitial;
    plans[last].padding += pad_to - planned;
  }
  size_t at = 0;
  for (int s = kInitial; s <= kApp; ++s) {
    if (!used[s]) continue;
    size_t n = WritePacket(Space(s), plans[s], out.subspan(at));
    if (n == 0) break;
    at += n;
    // A client drops its Initial keys once it has sent a Handshake packet (RFC 9001 4.9.1).
    if (client_ && s == kHandshake) DiscardSpace(kInitial);
  }
  return at;
}

void Connection::PlanBrowserInitials() {
  browser_initials_planned_ = true;
  PnSpace& sp = spaces_[kInitial];
  std::string hello;
  while (auto chunk = sp.crypto_out.Next(SIZE_MAX)) hello += chunk->data;
  const uint64_t total = hello.size();
  // The packets' ranges of the hello: the middle goes into the second packet, the start and the
  // end into the first; a hello too long for two is cut into equal runs after that.
  std::vector<std::vector<std::pair<uint64_t, uint64_t>>> ranges;
  size_t packets =
      std::max<size_t>(1, (total + kBrowserCryptoPerPacket - 1) / kBrowserCryptoPerPacket);
  if (packets == 1) {
    ranges.push_back({{0, total}});
  } else if (packets == 2) {
    uint64_t jitter = total / 32 + 1;
    uint64_t middle = total / 2 - jitter / 2 + RandomBelow(opt_.random, jitter);
    uint64_t first = total - middle;
    uint64_t start = 1 + RandomBelow(opt_.random, std::min<uint64_t>(first - 1, 128));
    ranges.push_back({{0, start}, {start + middle, total}});
    ranges.push_back({{start, start + middle}});
  } else {
    uint64_t each = (total + packets - 1) / packets;
    for (uint64_t at = 0; at < total; at += each)
      ranges.push_back({{at, std::min(total, at + each)}});
  }
  for (const auto& packet : ranges) {
    std::vector<std::pair<uint64_t, std::string>> pieces;
    for (auto [begin, end] : packet) {
      if (begin >= end) continue;
      // Three to seven pieces per range (fewer for a short one), cut at random points: the
      // browser's packets carry five to twelve CRYPTO frames each.
      uint64_t cuts = std::min<uint64_t>(end - begin - 1, 2 + RandomBelow(opt_.random, 5));
      std::vector<uint64_t> at;
      for (uint64_t i = 0; i < cuts; ++i)
        at.push_back(begin + 1 + RandomBelow(opt_.random, end - begin - 1));
      at.push_back(begin);
      at.push_back(end);
      std::sort(at.begin(), at.end());
      at.erase(std::unique(at.begin(), at.end()), at.end());
      for (size_t i = 0; i + 1 < at.size(); ++i) {
        pieces.emplace_back(at[i], hello.substr(size_t(at[i]), size_t(at[i + 1] - at[i])));
      }
    }
    Shuffle(opt_.random, pieces);
    browser_initials_.push_back(std::move(pieces));
  }
}

size_t Connection::WriteBrowserInitial(MutableBytes out) {
  PnSpace& sp = spaces_[kInitial];
  std::vector<std::pair<uint64_t, std::string>> pieces = std::move(browser_initials_.front());
  browser_initials_.pop_front();
  Plan plan;
  plan.pn = sp.next_pn;
  // The browser writes the first number in one byte and the next in two.
  plan.pn_len = std::max(wire::PacketNumberLen(plan.pn, sp.largest_acked),
                         browser_initials_written_++ == 0 ? size_t{1} : size_t{2});
  plan.header_len = 1 + 4 + 1 + dcid_.size() + 1 + scid_.size() +
                    wire::VarintLen(retry_token_.size()) + retry_token_.size() + 2 + plan.pn_len;
  size_t size = std::min(out.size(), kBrowserDatagram);
  size_t frames = 0;
  for (const auto& [offset, data] : pieces) {
    frames += wire::FrameSize(wire::Frame(wire::Crypto{offset, AsBytes(data)}));
  }
  size_t pings = 1 + size_t(RandomBelow(opt_.random, 7));
  if (sp.discarded || !sp.send_keys || size < kMinInitialDatagram ||
      size < plan.header_len + kTag + frames + pings) {
    // Nothing of the shape can go out now: the pieces go back to the plain path.
    for (const auto& [offset, data] : pieces) sp.crypto_out.OnLost(offset, data.size());
    return 0;
  }
  size_t room = size - plan.header_len - kTag;
  size_t padding = room - frames - pings;
  // The frames in a random order: the pieces (already shuffled), the PINGs and runs of PADDING.
  enum Kind : uint8_t { kPiece, kPing, kPad };
  std::vector<std::pair<Kind, size_t>> items;
  for (size_t i = 0; i < pieces.size(); ++i) items.emplace_back(kPiece, i);
  for (size_t i = 0; i < pings; ++i) items.emplace_back(kPing, 0);
  size_t runs =
      padding == 0 ? 0 : std::min<size_t>(padding, 2 + size_t(RandomBelow(opt_.random, 5)));
  for (size_t i = 0; i < runs; ++i) {
    size_t left = runs - i - 1;
    size_t n = i + 1 == runs ? padding : 1 + size_t(RandomBelow(opt_.random, padding - left));
    items.emplace_back(kPad, n);
    padding -= n;
  }
  Shuffle(opt_.random, items);
  plan.raw.assign(room, '\0');
  wire::Writer w(MutableBytes(reinterpret_cast<uint8_t*>(plan.raw.data()), room));
  for (auto [kind, n] : items) {
    if (kind == kPiece) {
      const auto& [offset, data] = pieces[n];
      (void)wire::EncodeFrame(w, wire::Frame(wire::Crypto{offset, AsBytes(data)}));
      plan.record.crypto.emplace_back(offset, data.size());
    } else if (kind == kPing) {
      (void)wire::EncodeFrame(w, wire::Frame(wire::Ping{}));
    } else {
      w.PutZeros(n);
    }
  }
  plan.payload = room;
  plan.ack_eliciting = true;
  size_t n = 0;
  if (!w.Overflowed() && w.Written() == room) n = WritePacket(kInitial, plan, out);
  if (n == 0) {
    for (const auto& [offset, data] : pieces) sp.crypto_out.OnLost(offset, data.size());
  }
  return n;
}

size_t Connection::BuildClose(MutableBytes out, size_t budget) {
  // Before the handshake completes the peer may lack the later keys: the close goes at every
  // level we can send, and an application close is hidden as APPLICATION_ERROR below 1-RTT
  // (RFC 9000 section 10.2.3).
  size_t at = 0;
  bool any_initial = false;
  for (int s = kInitial; s <= kApp; ++s) {
    PnSpace& sp = spaces_[s];
    if (sp.discarded || !sp.send_keys) continue;
    if (s == kApp && !handshake_complete_) continue;
    if (s != kApp && handshake_confirmed_) continue;
    Plan plan;
    plan.pn = sp.next_pn;
    plan.pn_len = wire::PacketNumberLen(plan.pn, sp.largest_acked);
    plan.header_len =
        s == kApp
            ? 1 + dcid_.size() + plan.pn_len
            : 1 + 4 + 1 + dcid_.size() + 1 + scid_.size() + 2 + plan.pn_len +
                  (s == kInitial ? wire::VarintLen(retry_token_.size()) + retry_token_.size() : 0);
    wire::ConnectionClose c;
    if (close_.application && s != kApp) {
      c.application = false;
      c.error_code = uint64_t(TransportCode::kApplicationError);
    } else {
      c.application = close_.application;
      c.error_code = close_.code;
      c.frame_type = close_.frame_type;
      // Reasons ride only in 1-RTT packets, which only the peer can read.
      if (s == kApp) c.reason = AsBytes(close_.reason);
    }
    size_t n = wire::FrameSize(c);
    if (at + plan.header_len + n + kTag > budget) break;
    plan.frames.push_back(c);
    plan.payload = n;
    if (s == kInitial) any_initial = true;
    bool last =
        s == kApp || (s == kHandshake && !handshake_complete_) ||
        (s == kInitial && (!spaces_[kHandshake].send_keys || spaces_[kHandshake].discarded));
    if (client_ && any_initial && last) {
      size_t total = at + plan.header_len + plan.payload + kTag;
      if (total < kMinInitialDatagram && budget >= kMinInitialDatagram) {
        plan.padding = kMinInitialDatagram - total;
      }
    }
    size_t w = WritePacket(Space(s), plan, out.subspan(at));
    if (w == 0) break;
    at += w;
  }
  return at;
}

}  // namespace quarl::quic::conn
