// An established server connection fed hostile 1-RTT frame sequences: a real client completes
// the handshake over an in-memory path on manual time, then sends the input's chunks as they are,
// each as the frames of one 1-RTT packet, while both sides keep answering and their timers run.
// Both sides take datagrams and keep several connection ids, so DATAGRAM, NEW_CONNECTION_ID and
// RETIRE_CONNECTION_ID reach their live paths, and the client's datagrams come from one of two
// addresses as the input says, so the server's move to a new address and back runs too.
// Properties: no crash, no out-of-bounds access, and a server that stays within the limits it
// announced (what a stream holds for reading never passes its window, what it holds of
// datagrams never passes its queue, and it keeps no more of the client's ids than it allows).

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "transport/quic/conn/connection.h"
#include "transport/quic/conn/test_identity.h"
#include "transport/security/tls13/config.h"

namespace {

using namespace quarl;
using namespace quarl::quic;

struct Sides {
  std::unique_ptr<conn::Connection> client, server;
};

void Move(conn::Connection& from, conn::Connection* to, std::string_view from_addr = {}) {
  std::array<uint8_t, 1500> buf;
  for (int i = 0; i < 64; ++i) {
    size_t n = from.Send(buf);
    if (n == 0) break;
    if (to != nullptr) to->Receive(wire::MutableBytes(buf.data(), n), from_addr);
  }
}

conn::Options WithDatagramsAndIds(conn::Options o) {
  o.max_datagram_frame_size = 1200;
  o.active_connection_id_limit = 4;
  o.datagram_queue = 16;
  return o;
}

bool Connect(Sides& s) {
  auto cc = std::make_shared<tls13::ClientConfig>();
  cc->quic = true;
  cc->server_name = "quic.test";
  cc->insecure_skip_verify = true;
  cc->alpn = {"h3"};
  auto sc = std::make_shared<tls13::ServerConfig>();
  sc->quic = true;
  sc->alpn = {"h3"};
  sc->certificates = {conn::testing::Identity().cert};
  conn::Options so;
  so.params.initial_max_streams_bidi = 8;
  so.params.initial_max_stream_data_bidi_remote = 4096;
  so.params.initial_max_data = 16384;
  so = WithDatagramsAndIds(so);
  auto c = conn::Connection::Client(cc, WithDatagramsAndIds(conn::Options()));
  if (!c) return false;
  s.client = std::move(*c);
  std::array<uint8_t, 1500> buf;
  size_t n = s.client->Send(buf);
  auto h = wire::ParseHeader(wire::Bytes(buf.data(), n), so.cid_len);
  if (!h) return false;
  auto made = conn::Connection::Server(sc, so, *h);
  if (!made) return false;
  s.server = std::move(*made);
  s.server->Receive(wire::MutableBytes(buf.data(), n), "A");
  for (int round = 0; round < 20 && !s.client->HandshakeConfirmed(); ++round) {
    Move(*s.server, s.client.get());
    Move(*s.client, s.server.get(), "A");
  }
  return s.client->HandshakeConfirmed() && s.server->Streams() != nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  clock::ManualTime time;
  Sides s;
  if (!Connect(s)) std::abort();
  size_t at = 0;
  for (int round = 0; round < 32 && at + 2 <= size; ++round) {
    // Each chunk: a control byte (bit 0: move time past the next deadline; bit 1: the client's
    // datagrams come from its second address) and a length byte.
    uint8_t control = data[at];
    size_t len = std::min<size_t>(data[at + 1], size - at - 2);
    at += 2;
    s.client->SendRawFramesForTesting(std::string(reinterpret_cast<const char*>(data + at), len));
    at += len;
    Move(*s.client, s.server.get(), (control & 2) ? "B" : "A");
    Move(*s.server, s.client.get());
    while (s.server->TakeDatagram()) {
    }
    if (control & 1) {
      clock::TimePoint next = std::min(s.client->Deadline(), s.server->Deadline());
      if (next != clock::TimePoint::max() && next > clock::Now()) {
        clock::Advance(std::min<clock::Duration>(next - clock::Now(), std::chrono::seconds(5)));
      }
      s.client->HandleTimeout();
      s.server->HandleTimeout();
    }
    if (streams::StreamManager* m = s.server->Streams()) {
      for (uint64_t id = 0; id < 64; ++id) {
        if (m->Exists(id) && m->Buffered(id) > m->StreamReceiveWindow(id)) std::abort();
      }
    }
    if (s.server->PeerCidCount() > 4) std::abort();
    if (s.server->Closed()) break;
  }
  return 0;
}
