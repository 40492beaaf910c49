#pragma once

// Every stream of one connection, without I/O: the frames the peer sends about streams go in,
// the frames we owe come out, and the application reads, writes, finishes, resets and opens
// through the same object. The connection core owns it, hands it each stream-related frame, asks
// it for STREAM frames while packets have room, and reports which of them were acknowledged or
// lost (it keeps the (id, offset, length, fin) of each by packet number).
//
// Per stream: the send side runs Ready/Send -> DataSent -> DataRecvd, or ResetSent ->
// ResetRecvd; the receive side Recv -> SizeKnown -> DataRecvd -> DataRead, or ResetRecvd ->
// ResetRead (RFC 9000 section 3). A STOP_SENDING from the peer is answered with RESET_STREAM of
// its code; `Close` stops the read side with STOP_SENDING(0), then finishes the write side.
// A stream is forgotten once both sides are terminal; the peer's streams then give their credit
// back through MAX_STREAMS.
//
// Errors the peer causes are returned as values (ErrFlowControl, ErrStreamLimit, ErrFinalSize,
// ErrStreamState; `CodeOf` gives the transport code to close with).

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "common/errors/errors.h"
#include "transport/quic/streams/flow_control.h"
#include "transport/quic/streams/reassembler.h"
#include "transport/quic/streams/send_buffer.h"
#include "transport/quic/streams/stream_limits.h"
#include "transport/quic/wire/frame.h"

namespace quarl::quic::streams {

struct Config {
  bool is_server = false;
  uint64_t initial_stream_receive_window = 512 * 1024;
  uint64_t max_stream_receive_window = 6 * 1024 * 1024;
  uint64_t initial_connection_receive_window = 768 * 1024;
  uint64_t max_connection_receive_window = 15 * 1024 * 1024;
  uint64_t max_incoming_bidi = 100;
  uint64_t max_incoming_uni = 100;
};

// What the peer's transport parameters allow us.
struct PeerLimits {
  uint64_t max_data = 0;
  uint64_t max_stream_data_bidi_local = 0;   // on streams the peer opens
  uint64_t max_stream_data_bidi_remote = 0;  // on bidirectional streams we open
  uint64_t max_stream_data_uni = 0;          // on unidirectional streams we open
  uint64_t max_streams_bidi = 0;
  uint64_t max_streams_uni = 0;
};

enum class SendState : uint8_t { kSend, kDataSent, kDataRecvd, kResetSent, kResetRecvd };
enum class RecvState : uint8_t {
  kRecv,
  kSizeKnown,
  kDataRecvd,
  kDataRead,
  kResetRecvd,
  kResetRead
};

// One STREAM frame's contents to put in a packet.
struct StreamChunk {
  uint64_t stream_id = 0;
  uint64_t offset = 0;
  std::vector<uint8_t> data;
  bool fin = false;
};

// The same, its bytes left in the stream's send buffer: valid until that stream next changes
// (a write, an acknowledgement, a reset), so a packet is written from it at once.
struct StreamView {
  uint64_t stream_id = 0;
  uint64_t offset = 0;
  std::span<const uint8_t> data;
  bool fin = false;
};

// "quic: stream reset by peer" (with the peer's code through `ResetCode`) and "quic: no such
// stream" for the application's calls.
const Error& ErrStreamReset();
const Error& ErrNoSuchStream();

class StreamManager {
 public:
  StreamManager(const Config& config, const PeerLimits& peer);

  // --- application side ---
  // Opens a stream now; ErrTooManyOpenStreams at the peer's limit.
  Result<uint64_t> Open(Dir d);
  // An open that waits: a ticket granted by a later MAX_STREAMS (see `TakeGrantedOpens`).
  uint64_t QueueOpen(Dir d) { return limits_.QueueOpen(d); }
  bool CancelOpen(uint64_t ticket) { return limits_.CancelOpen(ticket); }
  // Opens granted since the last call, as (ticket, stream id).
  std::vector<std::pair<uint64_t, uint64_t>> TakeGrantedOpens();
  // Streams the peer opened since the last call, in order.
  std::vector<uint64_t> TakeAccepted();

  Error Write(uint64_t id, std::span<const uint8_t> data);
  Error Finish(uint64_t id);
  // Bytes read; 0 with `fin` set at the end. ErrStreamReset after the peer reset the stream.
  Result<size_t> Read(uint64_t id, std::span<uint8_t> out, Time now, Duration smoothed_rtt,
                      bool* fin = nullptr);
  // Abandons the write side with RESET_STREAM(code).
  Error Reset(uint64_t id, uint64_t code);
  // Asks the peer to stop sending with STOP_SENDING(code); what arrives later is dropped.
  Error StopSending(uint64_t id, uint64_t code);
  // The stream wrapper's close: STOP_SENDING(0) for the read side, then FIN.
  Error Close(uint64_t id);
  std::optional<uint64_t> ResetCode(uint64_t id) const;

  // --- frames from the peer ---
  Error OnStream(const wire::Stream& f);
  Error OnResetStream(const wire::ResetStream& f);
  Error OnStopSending(const wire::StopSending& f);
  Error OnMaxData(const wire::MaxData& f);
  Error OnMaxStreamData(const wire::MaxStreamData& f);
  Error OnMaxStreams(const wire::MaxStreams& f);
  Error OnStreamDataBlocked(const wire::StreamDataBlocked& f);
  // The peer is blocked at the connection's limit: credit read since the last MAX_DATA goes back
  // now (streams it cannot read yet may hold more than half the window).
  Error OnDataBlocked(const wire::DataBlocked& f);
  // The peer's transport parameters, when the streams were made from remembered ones (0-RTT):
  // each limit is raised to the new value, never lowered, on the streams already open too.
  void RaisePeerLimits(const PeerLimits& l);

  // --- frames to the peer ---
  // Control frames owed (MAX_DATA, MAX_STREAM_DATA, MAX_STREAMS, DATA_BLOCKED,
  // STREAM_DATA_BLOCKED, STREAMS_BLOCKED, RESET_STREAM, STOP_SENDING); each is given once, and
  // handed back through `OnControlLost` when its packet is lost.
  std::vector<wire::Frame> TakeControlFrames();
  void OnControlLost(const wire::Frame& f);
  void OnResetAcked(uint64_t id);
  // The next STREAM frame, at most `max_len` data bytes; round robin over streams with data.
  std::optional<StreamChunk> NextStreamChunk(size_t max_len);
  std::optional<StreamView> NextStreamView(size_t max_len);
  void OnChunkAcked(uint64_t id, uint64_t offset, uint64_t len, bool fin);
  void OnChunkLost(uint64_t id, uint64_t offset, uint64_t len, bool fin);

  // --- inspection ---
  bool Exists(uint64_t id) const { return streams_.count(id) != 0; }
  size_t Count() const { return streams_.size(); }
  std::optional<SendState> SendStateOf(uint64_t id) const;
  std::optional<RecvState> RecvStateOf(uint64_t id) const;
  // Bytes held for reading on a stream.
  uint64_t Buffered(uint64_t id) const;
  // Bytes written on a stream and not yet acknowledged by the peer.
  uint64_t SendHeld(uint64_t id) const;
  // Bytes written on a stream and not yet sent once.
  uint64_t SendQueued(uint64_t id) const;
  uint64_t StreamReceiveWindow(uint64_t id) const;
  const ReceiveWindow& ConnectionWindow() const { return conn_recv_; }
  const SendCredit& ConnectionCredit() const { return conn_send_; }
  const StreamLimits& Limits() const { return limits_; }

 private:
  struct Stream {
    Stream(uint64_t id, uint64_t recv_window, uint64_t max_recv_window, uint64_t send_limit)
        : id(id), recv_window(recv_window, max_recv_window), credit(send_limit) {}
    uint64_t id;
    bool has_send = true;
    bool has_recv = true;
    SendState send = SendState::kSend;
    RecvState recv = RecvState::kRecv;
    SendBuffer out;
    Reassembler in;
    ReceiveWindow recv_window;
    SendCredit credit;
    bool stop_sending = false;           // we asked the peer to stop; arriving data is dropped
    std::optional<uint64_t> reset_code;  // the peer's RESET_STREAM code
    std::optional<uint64_t> local_reset_code;
    bool reset_owed = false;
    bool stop_owed = false;
    uint64_t stop_code = 0;
    bool max_data_owed = false;
    bool blocked_owed = false;
  };

  Result<Stream*> Lookup(uint64_t id, bool for_receiving);
  Stream* Find(uint64_t id);
  const Stream* Find(uint64_t id) const;
  Stream& Create(uint64_t id);
  Error CountReceived(Stream& s, uint64_t new_highest);
  void CountConsumed(uint64_t n, Time now, Duration rtt);
  void MaybeForget(Stream& s);
  void UpdateRecvState(Stream& s);

  Config config_;
  PeerLimits peer_;
  StreamLimits limits_;
  ReceiveWindow conn_recv_;
  SendCredit conn_send_;
  uint64_t conn_received_ = 0;
  std::map<uint64_t, Stream> streams_;
  std::deque<uint64_t> accepted_;
  std::vector<std::pair<uint64_t, uint64_t>> granted_;
  std::vector<wire::Frame> control_;  // owed besides the per-stream ones
  bool max_data_owed_ = false;
  uint64_t next_send_id_ = 0;  // round-robin position
};

}  // namespace quarl::quic::streams
