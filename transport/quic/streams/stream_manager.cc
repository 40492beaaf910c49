/*
 * Routes peer frames and application calls to per-stream state held in one map, and turns the
 * results into frames to send. Frames that name a stream pass through Lookup, which checks the id
 * and creates the peer's streams, before they touch reassembly, windows or states. Answers are
 * left as owed flags or in control_ until TakeControlFrames collects them, while NextStreamView
 * picks data under both the stream's and the connection's credit. MaybeForget erases a finished
 * stream, so a pointer or reference to one must not be used after a call that can reach it.
 */
#include "transport/quic/streams/stream_manager.h"

#include <algorithm>
#include <array>

#include "transport/quic/streams/errors.h"

namespace quarl::quic::streams {

const Error& ErrStreamReset() {
  static const Error e = errors::New("quic: stream reset by peer");
  return e;
}
const Error& ErrNoSuchStream() {
  static const Error e = errors::New("quic: no such stream");
  return e;
}

namespace {
bool SendTerminal(SendState s) { return s == SendState::kDataRecvd || s == SendState::kResetRecvd; }
// kResetRecvd is not terminal: the stream is kept until the application has been told of the
// reset.
bool RecvTerminal(RecvState s) { return s == RecvState::kDataRead || s == RecvState::kResetRead; }
}  // namespace

StreamManager::StreamManager(const Config& config, const PeerLimits& peer)
    : config_(config),
      peer_(peer),
      limits_(StreamLimits::Config{.is_server = config.is_server,
                                   .max_incoming_bidi = config.max_incoming_bidi,
                                   .max_incoming_uni = config.max_incoming_uni,
                                   .peer_max_bidi = peer.max_streams_bidi,
                                   .peer_max_uni = peer.max_streams_uni}),
      conn_recv_(config.initial_connection_receive_window, config.max_connection_receive_window),
      conn_send_(peer.max_data) {}

StreamManager::Stream& StreamManager::Create(uint64_t id) {
  const bool local = limits_.IsLocal(id);
  uint64_t send_limit = 0;
  if (!IsUni(id)) {
    // The peer names its limits from its own side, so a stream we open is "remote" to it and one
    // it opens is "local".
    send_limit = local ? peer_.max_stream_data_bidi_remote : peer_.max_stream_data_bidi_local;
  } else if (local) {
    send_limit = peer_.max_stream_data_uni;
  }
  // The map's nodes do not move, so a Stream pointer stays valid while other streams are created
  // or erased.
  auto [it, inserted] = streams_.try_emplace(id, id, config_.initial_stream_receive_window,
                                             config_.max_stream_receive_window, send_limit);
  Stream& s = it->second;
  if (IsUni(id)) {
    s.has_send = local;
    s.has_recv = !local;
  }
  return s;
}

StreamManager::Stream* StreamManager::Find(uint64_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : &it->second;
}

const StreamManager::Stream* StreamManager::Find(uint64_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : &it->second;
}

// Gives an error the connection must act on, nullptr for a stream already forgotten, or the live
// stream. for_receiving is true for frames about data the peer sends and false for frames about
// data we send.
Result<StreamManager::Stream*> StreamManager::Lookup(uint64_t id, bool for_receiving) {
  const bool local = limits_.IsLocal(id);
  // Frames about a direction the stream does not have.
  if (IsUni(id) && local == for_receiving) return Err(ErrStreamState());
  auto opened = limits_.OnPeerStream(id);
  if (!opened) return Err(opened.error());
  if (!local && *opened > 0) {
    // Lower-numbered streams of the same kind open along with the named one: if the first id seen
    // is 8, opened is 3 and next is 3, so 0, 4 and 8 are created and queued for acceptance in that
    // order.
    const uint64_t next = limits_.OpenedByPeer(DirOf(id));
    for (uint64_t index = next - *opened; index < next; ++index) {
      uint64_t sid = index * 4 + (id & 3);
      Create(sid);
      accepted_.push_back(sid);
    }
  }
  // nullptr: a stream that already ended; its late frames are ignored.
  return Find(id);
}

Result<uint64_t> StreamManager::Open(Dir d) {
  auto id = limits_.Open(d);
  if (!id) return id;
  Create(*id);
  return id;
}

std::vector<std::pair<uint64_t, uint64_t>> StreamManager::TakeGrantedOpens() {
  return std::exchange(granted_, {});
}

std::vector<uint64_t> StreamManager::TakeAccepted() {
  std::vector<uint64_t> out(accepted_.begin(), accepted_.end());
  accepted_.clear();
  return out;
}

// Takes the bytes whatever credit is left; flow control is applied only when NextStreamView picks
// data to send.
Error StreamManager::Write(uint64_t id, std::span<const uint8_t> data) {
  Stream* s = Find(id);
  if (s == nullptr || !s->has_send) return ErrNoSuchStream();
  if (s->send == SendState::kResetSent || s->send == SendState::kResetRecvd) {
    return ErrStreamReset();
  }
  if (s->out.Finished()) return ErrStreamState();
  s->out.Write(data);
  return {};
}

Error StreamManager::Finish(uint64_t id) {
  Stream* s = Find(id);
  if (s == nullptr || !s->has_send) return ErrNoSuchStream();
  // In any other state this does nothing and still succeeds, so finishing a stream that was reset
  // is not an error.
  if (s->send == SendState::kSend) s->out.Finish();
  return {};
}

void StreamManager::CountConsumed(uint64_t n, Time now, Duration rtt) {
  if (n == 0) return;
  if (conn_recv_.OnConsumed(n, now, rtt)) max_data_owed_ = true;
}

// new_highest is the stream's highest offset, not a byte count. Only its advance is charged to the
// connection: going from 1000 to 1500 adds 500, and a resent range below 1000 adds nothing.
Error StreamManager::CountReceived(Stream& s, uint64_t new_highest) {
  const uint64_t before = s.recv_window.Received();
  if (Error e = s.recv_window.OnReceived(new_highest)) return e;
  if (new_highest > before) {
    conn_received_ += new_highest - before;
    if (Error e = conn_recv_.OnReceived(conn_received_)) return e;
  }
  return {};
}

void StreamManager::UpdateRecvState(Stream& s) {
  if (s.recv == RecvState::kResetRecvd || RecvTerminal(s.recv)) return;
  if (s.in.Finished()) {
    s.recv = RecvState::kDataRead;
  } else if (auto fs = s.in.FinalSize()) {
    // With 100 bytes read and a final size of 500, 400 readable bytes mean that everything has
    // arrived, while 200 mean that some is still missing.
    s.recv =
        s.in.ReadOffset() + s.in.Readable() == *fs ? RecvState::kDataRecvd : RecvState::kSizeKnown;
  }
  // Once the size is known no more credit is needed.
  if (s.recv != RecvState::kRecv) s.max_data_owed = false;
}

Result<size_t> StreamManager::Read(uint64_t id, std::span<uint8_t> out, Time now,
                                   Duration smoothed_rtt, bool* fin) {
  if (fin != nullptr) *fin = false;
  Stream* s = Find(id);
  if (s == nullptr || !s->has_recv) return Err(ErrNoSuchStream());
  if (s->recv == RecvState::kResetRecvd || s->recv == RecvState::kResetRead) {
    // The reset is reported here, which makes the receive side terminal; once the stream is
    // forgotten, later reads give ErrNoSuchStream instead.
    s->recv = RecvState::kResetRead;
    MaybeForget(*s);
    return Err(ErrStreamReset());
  }
  const size_t n = s->in.Read(out);
  if (n > 0) {
    // The stream's own credit matters only while its size is unknown, but the bytes read are
    // returned to the connection in every state because all streams share that window.
    if (s->recv == RecvState::kRecv && s->recv_window.OnConsumed(n, now, smoothed_rtt)) {
      s->max_data_owed = true;
    }
    // The connection's window keeps twice its streams': a stream nobody reads yet holds up to
    // its own window, and what the other streams read must still reach the half of the
    // connection's that makes its MAX_DATA due (at 1.5 windows one such stream held it back).
    conn_recv_.EnsureWindow(2 * s->recv_window.Window());
    CountConsumed(n, now, smoothed_rtt);
  }
  UpdateRecvState(*s);
  // Taken before MaybeForget, which may destroy the stream.
  const bool done = s->in.Finished();
  if (fin != nullptr) *fin = done;
  if (done) MaybeForget(*s);
  return n;
}

// Only records the reset; TakeControlFrames builds the frame later. NextStreamView skips the
// stream from now on, so the sent offset that becomes the final size cannot grow in between. A
// repeated call, or one after all data was acknowledged, changes nothing and succeeds.
Error StreamManager::Reset(uint64_t id, uint64_t code) {
  Stream* s = Find(id);
  if (s == nullptr || !s->has_send) return ErrNoSuchStream();
  if (s->send != SendState::kSend && s->send != SendState::kDataSent) return {};
  s->send = SendState::kResetSent;
  s->local_reset_code = code;
  s->reset_owed = true;
  return {};
}

Error StreamManager::StopSending(uint64_t id, uint64_t code) {
  Stream* s = Find(id);
  if (s == nullptr || !s->has_recv) return ErrNoSuchStream();
  if (RecvTerminal(s->recv) || s->stop_sending) return {};
  s->stop_sending = true;
  // Once all data or a reset has arrived there is nothing left to stop, so no frame is owed.
  s->stop_owed = s->recv == RecvState::kRecv || s->recv == RecvState::kSizeKnown;
  s->stop_code = code;
  // What waits unread is dropped; its credit goes back to the connection.
  std::array<uint8_t, 4096> sink;
  while (size_t n = s->in.Read(sink)) CountConsumed(n, 0, 0);
  UpdateRecvState(*s);
  MaybeForget(*s);
  return {};
}

Error StreamManager::Close(uint64_t id) {
  Stream* s = Find(id);
  if (s == nullptr) return ErrNoSuchStream();
  // Copied now because StopSending can erase the stream and leave s dangling.
  const bool has_send = s->has_send;
  if (s->has_recv) {
    if (Error e = StopSending(id, 0)) return e;
  }
  // StopSending may have forgotten a stream whose write side was done.
  if (has_send && Find(id) != nullptr) return Finish(id);
  return {};
}

// Empty both for a stream that was not reset and for one that is unknown or already forgotten.
std::optional<uint64_t> StreamManager::ResetCode(uint64_t id) const {
  const Stream* s = Find(id);
  return s == nullptr ? std::nullopt : s->reset_code;
}

Error StreamManager::OnStream(const wire::Stream& f) {
  auto found = Lookup(f.stream_id, true);
  if (!found) return found.error();
  Stream* s = *found;
  if (s == nullptr) return {};
  if (s->recv == RecvState::kResetRecvd || s->recv == RecvState::kResetRead) {
    // After a reset only the final size is checked.
    if (f.offset + f.data.size() > *s->in.FinalSize()) return ErrFinalSize();
    return {};
  }
  // Insert comes first because CountReceived charges the highest offset that results from it.
  if (Error e = s->in.Insert(f.offset, f.data, f.fin, s->recv_window.Limit())) return e;
  if (Error e = CountReceived(*s, s->in.Highest())) return e;
  // Data that still arrives after StopSending is read off and credited at once; otherwise it would
  // use up the connection's window with no reader to give it back.
  if (s->stop_sending) {
    std::array<uint8_t, 4096> sink;
    while (size_t n = s->in.Read(sink)) CountConsumed(n, 0, 0);
  }
  UpdateRecvState(*s);
  if (s->stop_sending) MaybeForget(*s);
  return {};
}

Error StreamManager::OnResetStream(const wire::ResetStream& f) {
  auto found = Lookup(f.stream_id, true);
  if (!found) return found.error();
  Stream* s = *found;
  if (s == nullptr) return {};
  // A repeated reset may not change the final size, and the first error code is kept.
  if (s->reset_code) {
    return f.final_size == *s->in.FinalSize() ? Error() : ErrFinalSize();
  }
  // All data was already read, so the reset has no effect beyond the check that its final size
  // equals what was read.
  if (RecvTerminal(s->recv)) return f.final_size == s->in.ReadOffset() ? Error() : ErrFinalSize();
  // Saved before the reassembler is reset. With 300 bytes read, 600 received and a final size of
  // 1000, CountReceived charges the 400 that never came and CountConsumed returns 700, so the
  // connection's window comes out even.
  const uint64_t unread_from = s->in.ReadOffset();
  if (Error e = s->in.Reset(f.final_size, s->recv_window.Limit())) return e;
  if (Error e = CountReceived(*s, f.final_size)) return e;
  // Everything up to the final size counts as consumed for the connection.
  CountConsumed(f.final_size - unread_from, 0, 0);
  s->reset_code = f.error_code;
  // Cleared before MaybeForget, which keeps a stream that still owes STOP_SENDING.
  s->stop_owed = false;
  s->max_data_owed = false;
  // Nobody reads a stream we stopped: the reset is taken as read at once.
  s->recv = s->stop_sending ? RecvState::kResetRead : RecvState::kResetRecvd;
  MaybeForget(*s);
  return {};
}

Error StreamManager::OnStopSending(const wire::StopSending& f) {
  auto found = Lookup(f.stream_id, false);
  if (!found) return found.error();
  if (*found == nullptr) return {};
  // Answers with the peer's own code; if the write side is already reset or fully acknowledged,
  // Reset leaves it alone.
  return Reset(f.stream_id, f.error_code);
}

Error StreamManager::OnMaxData(const wire::MaxData& f) {
  conn_send_.Raise(f.maximum);
  return {};
}

Error StreamManager::OnMaxStreamData(const wire::MaxStreamData& f) {
  // The lookup can itself open the stream, as the peer may grant credit on a bidirectional stream
  // before it sends data there.
  auto found = Lookup(f.stream_id, false);
  if (!found) return found.error();
  if (*found != nullptr) (*found)->credit.Raise(f.maximum);
  return {};
}

Error StreamManager::OnMaxStreams(const wire::MaxStreams& f) {
  const Dir d = f.bidi ? Dir::kBidi : Dir::kUni;
  for (auto& [ticket, id] : limits_.OnMaxStreams(d, f.maximum)) {
    // Created before the ticket is handed out, so the id from TakeGrantedOpens can be written to
    // at once.
    Create(id);
    granted_.emplace_back(ticket, id);
  }
  return {};
}

void StreamManager::RaisePeerLimits(const PeerLimits& l) {
  // peer_ is raised first because the OnMaxStreams calls at the end may grant queued opens, and
  // Create takes their send limits from it.
  peer_.max_data = std::max(peer_.max_data, l.max_data);
  peer_.max_stream_data_bidi_local =
      std::max(peer_.max_stream_data_bidi_local, l.max_stream_data_bidi_local);
  peer_.max_stream_data_bidi_remote =
      std::max(peer_.max_stream_data_bidi_remote, l.max_stream_data_bidi_remote);
  peer_.max_stream_data_uni = std::max(peer_.max_stream_data_uni, l.max_stream_data_uni);
  conn_send_.Raise(peer_.max_data);
  for (auto& [id, s] : streams_) {
    if (!limits_.IsLocal(id)) continue;
    s.credit.Raise(IsUni(id) ? peer_.max_stream_data_uni : peer_.max_stream_data_bidi_remote);
  }
  (void)OnMaxStreams(wire::MaxStreams{true, l.max_streams_bidi});
  (void)OnMaxStreams(wire::MaxStreams{false, l.max_streams_uni});
}

Error StreamManager::OnStreamDataBlocked(const wire::StreamDataBlocked& f) {
  // The frame changes no credit; the lookup validates the id and opens the stream if it is new.
  auto found = Lookup(f.stream_id, true);
  if (!found) return found.error();
  return {};
}

Error StreamManager::OnDataBlocked(const wire::DataBlocked& f) {
  if (conn_recv_.OnPeerBlocked(f.limit)) max_data_owed_ = true;
  return {};
}

std::vector<wire::Frame> StreamManager::TakeControlFrames() {
  std::vector<wire::Frame> out = std::exchange(control_, {});
  if (max_data_owed_) {
    // The limit is read when the frame is built, so several raises since the last call go out as
    // one frame with the newest value.
    out.push_back(wire::MaxData{conn_recv_.Limit()});
    max_data_owed_ = false;
  }
  for (Dir d : {Dir::kBidi, Dir::kUni}) {
    if (auto limit = limits_.TakeStreamsBlocked(d)) {
      out.push_back(wire::StreamsBlocked{d == Dir::kBidi, *limit});
    }
  }
  for (auto& [id, s] : streams_) {
    if (s.reset_owed) {
      // The final size is what was sent, not what was written: with 5000 bytes written and 3000
      // sent it is 3000, which matches what the peer was charged for. It is read before the buffer
      // is reset.
      out.push_back(wire::ResetStream{id, *s.local_reset_code, s.out.SentOffset()});
      s.reset_owed = false;
      // Nothing more of the data goes out once the reset is sent.
      s.out.Reset();
    }
    if (s.stop_owed) {
      out.push_back(wire::StopSending{id, s.stop_code});
      s.stop_owed = false;
    }
    if (s.max_data_owed) {
      out.push_back(wire::MaxStreamData{id, s.recv_window.Limit()});
      s.max_data_owed = false;
    }
  }
  return out;
}

// Decides from the current state whether a lost frame still matters. Lost limits are announced
// again with today's value, blocked reports are repeated only if the same limit still holds, and
// frames for forgotten streams are dropped.
void StreamManager::OnControlLost(const wire::Frame& f) {
  if (std::holds_alternative<wire::MaxData>(f)) {
    max_data_owed_ = true;
  } else if (auto* m = std::get_if<wire::MaxStreamData>(&f)) {
    if (Stream* s = Find(m->stream_id); s != nullptr && s->recv == RecvState::kRecv) {
      s->max_data_owed = true;
    }
  } else if (auto* m = std::get_if<wire::MaxStreams>(&f)) {
    const Dir d = m->bidi ? Dir::kBidi : Dir::kUni;
    control_.push_back(wire::MaxStreams{m->bidi, limits_.IncomingLimit(d)});
  } else if (auto* r = std::get_if<wire::ResetStream>(&f)) {
    if (Stream* s = Find(r->stream_id); s != nullptr && s->send == SendState::kResetSent) {
      // Sent again unchanged, since the final size and code of a reset must stay the same.
      control_.push_back(*r);
    }
  } else if (auto* st = std::get_if<wire::StopSending>(&f)) {
    if (Stream* s = Find(st->stream_id);
        s != nullptr && (s->recv == RecvState::kRecv || s->recv == RecvState::kSizeKnown)) {
      s->stop_owed = true;
    }
  } else if (auto* b = std::get_if<wire::DataBlocked>(&f)) {
    if (conn_send_.Limit() == b->limit && conn_send_.Available() == 0) control_.push_back(*b);
  } else if (auto* b = std::get_if<wire::StreamDataBlocked>(&f)) {
    if (Stream* s = Find(b->stream_id);
        s != nullptr && s->credit.Limit() == b->limit && s->credit.Available() == 0) {
      control_.push_back(*b);
    }
  } else if (auto* b = std::get_if<wire::StreamsBlocked>(&f)) {
    const Dir d = b->bidi ? Dir::kBidi : Dir::kUni;
    if (limits_.PeerLimit(d) == b->limit) control_.push_back(*b);
  }
}

void StreamManager::OnResetAcked(uint64_t id) {
  Stream* s = Find(id);
  if (s == nullptr || s->send != SendState::kResetSent) return;
  s->send = SendState::kResetRecvd;
  MaybeForget(*s);
}

// Copies what NextStreamView picks; the credit is spent and the round-robin position moves just as
// they do there.
std::optional<StreamChunk> StreamManager::NextStreamChunk(size_t max_len) {
  auto v = NextStreamView(max_len);
  if (!v) return std::nullopt;
  return StreamChunk{v->stream_id, v->offset, std::vector<uint8_t>(v->data.begin(), v->data.end()),
                     v->fin};
}

std::optional<StreamView> StreamManager::NextStreamView(size_t max_len) {
  if (streams_.empty()) return std::nullopt;
  // Starts after the stream served last and wraps round: with streams 0, 4 and 8 and 4 served
  // last, the position is 5 and the order is 8, 0, 4.
  auto start = streams_.lower_bound(next_send_id_);
  if (start == streams_.end()) start = streams_.begin();
  auto it = start;
  do {
    Stream& s = it->second;
    if (s.has_send && (s.send == SendState::kSend || s.send == SendState::kDataSent)) {
      // Read before NextView, which may advance it; the difference tells new bytes from resent
      // ones.
      const uint64_t sent = s.out.SentOffset();
      // With 1000 bytes sent, a stream limit of 5000 and 600 bytes of connection credit, new data
      // may go up to offset 1600.
      const uint64_t flow_limit = std::min(s.credit.Limit(), sent + conn_send_.Available());
      if (auto c = s.out.NextView(max_len, flow_limit)) {
        const uint64_t end = c->offset + c->data.size();
        // Only bytes sent for the first time use credit. A resent range of 200 to 500 with 1000
        // sent costs nothing; new data from 1000 to 1600 costs 600 on the stream and on the
        // connection.
        if (end > sent) {
          s.credit.Consume(end - sent);
          conn_send_.Consume(end - sent);
        }
        if (c->fin) s.send = SendState::kDataSent;
        next_send_id_ = it->first + 1;
        return StreamView{it->first, c->offset, c->data, c->fin};
      }
      if (s.out.Written() > sent) {
        // Data waits on credit: say so, once per limit.
        if (auto l = s.credit.TakeBlocked()) {
          control_.push_back(wire::StreamDataBlocked{it->first, *l});
        }
        if (auto l = conn_send_.TakeBlocked()) control_.push_back(wire::DataBlocked{*l});
      }
    }
    if (++it == streams_.end()) it = streams_.begin();
  } while (it != start);
  return std::nullopt;
}

void StreamManager::OnChunkAcked(uint64_t id, uint64_t offset, uint64_t len, bool fin) {
  Stream* s = Find(id);
  if (s == nullptr) return;
  s->out.OnAcked(offset, len, fin);
  // After a reset the state is no longer kDataSent, so late acknowledgements of data cannot
  // complete the stream; OnResetAcked does that.
  if (s->send == SendState::kDataSent && s->out.AllAcked()) {
    s->send = SendState::kDataRecvd;
    MaybeForget(*s);
  }
}

void StreamManager::OnChunkLost(uint64_t id, uint64_t offset, uint64_t len, bool fin) {
  if (Stream* s = Find(id); s != nullptr) s->out.OnLost(offset, len, fin);
}

// Erases the stream once each direction it has is terminal, and then s is gone, so callers make
// this their last use of it.
void StreamManager::MaybeForget(Stream& s) {
  if (s.has_send && !SendTerminal(s.send)) return;
  if (s.has_recv && !RecvTerminal(s.recv)) return;
  // The owed flags live in the stream, so erasing it now would lose the frames.
  if (s.reset_owed || s.stop_owed) return;
  // Copied because s.id is destroyed by the erase.
  const uint64_t id = s.id;
  streams_.erase(id);
  if (!limits_.IsLocal(id)) {
    const Dir d = DirOf(id);
    if (auto limit = limits_.OnPeerStreamClosed(d)) {
      control_.push_back(wire::MaxStreams{d == Dir::kBidi, *limit});
    }
  }
}

// Empty for a forgotten stream as well as for one without this direction, so a caller cannot tell
// the two apart.
std::optional<SendState> StreamManager::SendStateOf(uint64_t id) const {
  const Stream* s = Find(id);
  if (s == nullptr || !s->has_send) return std::nullopt;
  return s->send;
}

std::optional<RecvState> StreamManager::RecvStateOf(uint64_t id) const {
  const Stream* s = Find(id);
  if (s == nullptr || !s->has_recv) return std::nullopt;
  return s->recv;
}

uint64_t StreamManager::Buffered(uint64_t id) const {
  const Stream* s = Find(id);
  return s == nullptr ? 0 : s->in.Buffered();
}

uint64_t StreamManager::SendHeld(uint64_t id) const {
  const Stream* s = Find(id);
  return s == nullptr ? 0 : s->out.Held();
}

uint64_t StreamManager::SendQueued(uint64_t id) const {
  const Stream* s = Find(id);
  // Counts bytes waiting for their first send; lost ranges lie below the sent offset and are not
  // included.
  return s == nullptr ? 0 : s->out.Written() - s->out.SentOffset();
}

uint64_t StreamManager::StreamReceiveWindow(uint64_t id) const {
  const Stream* s = Find(id);
  return s == nullptr ? 0 : s->recv_window.Window();
}

}  // namespace quarl::quic::streams
