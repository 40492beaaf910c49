#include "transport/http3/session.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

namespace quarl::http3 {
namespace {

std::vector<uint8_t> Body(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(seed + i * 31 + (i >> 10));
  return v;
}

// One side's streams, in memory: what it writes lands in the other side's inbox in order.
class FakeTransport final : public StreamTransport {
 public:
  explicit FakeTransport(bool server) : server_(server) {}
  struct Event {
    int64_t id;
    std::vector<uint8_t> data;
    bool fin = false;
    std::optional<uint64_t> reset;  // RESET_STREAM with this code
  };

  Result<int64_t> OpenUniStream() override { return int64_t(next_uni_++ * 4 + 2 + server_); }
  Result<int64_t> OpenBidiStream() override { return int64_t(next_bidi_++ * 4 + server_); }
  Error Write(int64_t id, std::span<const uint8_t> data, bool fin) override {
    peer->inbox.push_back(Event{id, {data.begin(), data.end()}, fin, std::nullopt});
    return {};
  }
  void ResetStream(int64_t id, uint64_t code) override {
    resets[id] = code;
    peer->inbox.push_back(Event{id, {}, false, code});
  }
  void StopSending(int64_t id, uint64_t code) override { stops[id] = code; }

  FakeTransport* peer = nullptr;
  std::deque<Event> inbox;
  std::map<int64_t, uint64_t> resets, stops;

 private:
  bool server_;
  int next_uni_ = 0;
  int next_bidi_ = 0;
};

// Everything one side saw.
struct Seen {
  std::map<int64_t, Headers> heads;
  std::map<int64_t, std::vector<uint8_t>> bodies;
  std::map<int64_t, bool> ended;
  std::map<int64_t, uint64_t> closed;
  std::map<int64_t, std::vector<uint8_t>> hooked;
  std::map<int64_t, bool> hooked_fin;
  std::optional<int64_t> goaway;
};

class Http3Test : public ::testing::Test {
 protected:
  Session::Handlers Record(Seen& seen) {
    Session::Handlers h;
    h.on_headers = [&seen](int64_t id, const Headers& hs, bool) { seen.heads[id] = hs; };
    h.on_data = [&seen](int64_t id, std::span<const uint8_t> d) {
      auto& b = seen.bodies[id];
      b.insert(b.end(), d.begin(), d.end());
    };
    h.on_end = [&seen](int64_t id) { seen.ended[id] = true; };
    h.on_close = [&seen](int64_t id, uint64_t code) { seen.closed[id] = code; };
    h.on_goaway = [&seen](int64_t id) { seen.goaway = id; };
    return h;
  }

  void Connect(Session::Handlers client_h, Session::Handlers server_h) {
    ct.peer = &st;
    st.peer = &ct;
    auto c = Session::Client(ct, std::move(client_h));
    ASSERT_TRUE(c) << c.error().Message();
    client = std::move(*c);
    auto s = Session::Server(st, std::move(server_h));
    ASSERT_TRUE(s) << s.error().Message();
    server = std::move(*s);
  }

  // Moves bytes both ways until neither side has anything to say.
  void Pump() {
    for (int i = 0; i < 10000; ++i) {
      ASSERT_FALSE(client->Flush());
      ASSERT_FALSE(server->Flush());
      if (ct.inbox.empty() && st.inbox.empty()) return;
      Deliver(st, *server);
      Deliver(ct, *client);
    }
    FAIL() << "the sessions never went quiet";
  }
  void Deliver(FakeTransport& to, Session& s) {
    while (!to.inbox.empty()) {
      FakeTransport::Event e = std::move(to.inbox.front());
      to.inbox.pop_front();
      if (e.reset) {
        s.OnStreamReset(e.id, *e.reset);
        continue;
      }
      Error err = s.Feed(e.id, e.data, e.fin);
      ASSERT_FALSE(err) << err.Message();
    }
  }

  static Headers Get(const std::string& path) {
    return {
        {":method", "GET"}, {":scheme", "https"}, {":authority", "example.test"}, {":path", path}};
  }

  FakeTransport ct{false}, st{true};
  std::unique_ptr<Session> client, server;
  Seen cs, ss;
};

TEST_F(Http3Test, GetWithAStreamedResponse) {
  const std::vector<uint8_t> payload = Body(1 << 20, 5);
  Session::Handlers sh = Record(ss);
  sh.on_headers = [&](int64_t id, const Headers& hs, bool) {
    ss.heads[id] = hs;
    ASSERT_FALSE(server->SubmitResponse(id, {{":status", "200"}, {"content-type", "x/y"}}, false));
    // The body goes in pieces, as a file is read.
    for (size_t off = 0; off < payload.size(); off += 100'000) {
      size_t n = std::min<size_t>(100'000, payload.size() - off);
      ASSERT_FALSE(server->WriteBody(id, std::span(payload).subspan(off, n)));
    }
    ASSERT_FALSE(server->EndBody(id));
  };
  Connect(Record(cs), std::move(sh));
  auto id = client->SubmitRequest(Get("/file"), true);
  ASSERT_TRUE(id);
  Pump();
  EXPECT_EQ(ss.heads[*id], Get("/file"));
  EXPECT_TRUE(ss.ended[*id]);
  ASSERT_TRUE(cs.heads.count(*id));
  EXPECT_EQ(cs.heads[*id][0], (Header{":status", "200"}));
  EXPECT_EQ(cs.bodies[*id], payload);
  EXPECT_TRUE(cs.ended[*id]);
  // The stream's end is the QUIC layer's news.
  EXPECT_FALSE(cs.closed.count(*id));
  client->OnStreamClosed(*id, kNoError);
  EXPECT_EQ(cs.closed[*id], kNoError);
}

TEST_F(Http3Test, StreamingBodiesBothWays) {
  Session::Handlers sh = Record(ss);
  sh.on_headers = [&](int64_t id, const Headers& hs, bool) {
    ss.heads[id] = hs;
    ASSERT_FALSE(server->SubmitResponse(id, {{":status", "200"}}, false));
  };
  // The server echoes each piece as it arrives.
  sh.on_data = [&](int64_t id, std::span<const uint8_t> d) {
    auto& b = ss.bodies[id];
    b.insert(b.end(), d.begin(), d.end());
    ASSERT_FALSE(server->WriteBody(id, d));
  };
  sh.on_end = [&](int64_t id) { ASSERT_FALSE(server->EndBody(id)); };
  Connect(Record(cs), std::move(sh));
  Headers post = Get("/echo");
  post[0].value = "POST";
  auto id = client->SubmitRequest(post, false);
  ASSERT_TRUE(id);
  std::vector<uint8_t> sent;
  for (int i = 0; i < 20; ++i) {
    std::vector<uint8_t> piece = Body(5000 + i * 100, uint8_t(i));
    ASSERT_FALSE(client->WriteBody(*id, piece));
    sent.insert(sent.end(), piece.begin(), piece.end());
    Pump();
    // Each piece came back before the next was written.
    EXPECT_EQ(cs.bodies[*id], sent);
  }
  ASSERT_FALSE(client->EndBody(*id));
  Pump();
  EXPECT_TRUE(cs.ended[*id]);
  EXPECT_EQ(ss.bodies[*id], sent);
}

TEST_F(Http3Test, StreamHookTakesRefusesOrCancels) {
  Session::Handlers sh = Record(ss);
  std::vector<std::pair<int64_t, uint64_t>> asked;
  sh.stream_hook = [&](int64_t id, uint64_t v) -> Result<HookAnswer> {
    asked.emplace_back(id, v);
    if (v == 0x401) return HookAnswer::kTaken;
    if (v == 0x402) return Err(errors::New("refused"));
    return HookAnswer::kNotTaken;
  };
  sh.on_hooked_data = [&](int64_t id, std::span<const uint8_t> d, bool fin) {
    auto& b = ss.hooked[id];
    b.insert(b.end(), d.begin(), d.end());
    ss.hooked_fin[id] = fin;
  };
  sh.on_headers = [&](int64_t id, const Headers& hs, bool) {
    ss.heads[id] = hs;
    ASSERT_FALSE(server->SubmitResponse(id, {{":status", "204"}}, true));
  };
  Connect(Record(cs), std::move(sh));
  Pump();
  // 0x401 as a two-byte varint, then the rest; split so the varint's bytes come apart.
  auto raw = ct.OpenBidiStream();
  ASSERT_TRUE(raw);
  const std::vector<uint8_t> hooked = {0x44, 0x01, 'h', 'e', 'l', 'l', 'o'};
  ASSERT_FALSE(server->Feed(*raw, std::span(hooked).first(1), false));
  EXPECT_TRUE(asked.empty());
  ASSERT_FALSE(server->Feed(*raw, std::span(hooked).subspan(1, 3), false));
  ASSERT_FALSE(server->Feed(*raw, std::span(hooked).subspan(4), true));
  EXPECT_EQ(asked, (std::vector<std::pair<int64_t, uint64_t>>{{*raw, 0x401}}));
  EXPECT_EQ(ss.hooked[*raw], hooked);
  EXPECT_TRUE(ss.hooked_fin[*raw]);
  // A request on the same connection is served as HTTP/3 (its first varint is HEADERS, 0x01).
  auto req = client->SubmitRequest(Get("/"), true);
  ASSERT_TRUE(req);
  Pump();
  EXPECT_EQ(asked.back(), std::make_pair(*req, uint64_t{1}));
  EXPECT_EQ(cs.heads[*req], (Headers{{":status", "204"}}));
  EXPECT_FALSE(ss.hooked.count(*req));
  // A hook error cancels the stream both ways with 0x10D.
  auto bad = ct.OpenBidiStream();
  const std::vector<uint8_t> refused = {0x44, 0x02, 'x'};
  ASSERT_FALSE(server->Feed(*bad, refused, false));
  EXPECT_EQ(st.resets[*bad], kHookErrorCode);
  EXPECT_EQ(st.stops[*bad], kHookErrorCode);
  EXPECT_FALSE(ss.hooked.count(*bad));
  // What follows on it is dropped.
  ASSERT_FALSE(server->Feed(*bad, refused, true));
  EXPECT_FALSE(ss.hooked.count(*bad));
}

TEST_F(Http3Test, ServerCancelReachesTheClient) {
  Session::Handlers sh = Record(ss);
  sh.on_headers = [&](int64_t id, const Headers& hs, bool) {
    ss.heads[id] = hs;
    server->Cancel(id, kRequestCancelled);
  };
  Connect(Record(cs), std::move(sh));
  auto id = client->SubmitRequest(Get("/slow"), false);
  ASSERT_TRUE(id);
  ASSERT_FALSE(client->WriteBody(*id, Body(100, 1)));
  Pump();
  EXPECT_EQ(st.resets[*id], kRequestCancelled);
  EXPECT_EQ(st.stops[*id], kRequestCancelled);
  EXPECT_EQ(cs.closed[*id], kRequestCancelled);
  EXPECT_FALSE(cs.heads.count(*id));
  // The client's further body has nowhere to go.
  EXPECT_TRUE(errors::Is(client->WriteBody(*id, Body(10, 2)), ErrNoSuchStream()));
}

// What the peer still sends on a stream we cancelled is dropped, however it is cut up, until its
// FIN or reset: the library has forgotten the stream and would read the bytes as a new request.
TEST_F(Http3Test, BytesOnACancelledStreamAreDroppedAndTheSessionGoesOn) {
  Session::Handlers sh = Record(ss);
  sh.on_headers = [&](int64_t id, const Headers& hs, bool) {
    ss.heads[id] = hs;
    if (hs == Get("/cancel")) {
      server->Cancel(id, kRequestCancelled);
      return;
    }
    ASSERT_FALSE(server->SubmitResponse(id, {{":status", "200"}}, true));
  };
  Connect(Record(cs), std::move(sh));
  auto cancelled = client->SubmitRequest(Get("/cancel"), false);
  ASSERT_TRUE(cancelled);
  Pump();
  ASSERT_EQ(st.resets[*cancelled], kRequestCancelled);
  // A DATA frame in two pieces and then the FIN, as the client sent them before it heard.
  const std::vector<uint8_t> data_head = {0x00, 0x05};
  const std::vector<uint8_t> data_rest = {'l', 'a', 't', 'e', '!'};
  for (const auto& [piece, fin] : {std::pair{data_head, false}, std::pair{data_rest, false},
                                   std::pair{std::vector<uint8_t>{}, true}}) {
    Error e = server->Feed(*cancelled, piece, fin);
    EXPECT_FALSE(e) << e.Message();
  }
  EXPECT_FALSE(ss.bodies.count(*cancelled));
  // The session still serves.
  auto next = client->SubmitRequest(Get("/next"), true);
  ASSERT_TRUE(next);
  Pump();
  ASSERT_TRUE(cs.heads.count(*next));
  EXPECT_EQ(cs.heads[*next][0], (Header{":status", "200"}));
  EXPECT_TRUE(cs.ended[*next]);
}

TEST_F(Http3Test, GoawayReachesTheClient) {
  Connect(Record(cs), Record(ss));
  Pump();
  ASSERT_FALSE(server->Shutdown());
  Pump();
  ASSERT_TRUE(cs.goaway.has_value());
}

TEST_F(Http3Test, HostileBytesFailTheSessionNotTheProcess) {
  Connect(Record(cs), Record(ss));
  Pump();
  // A second control stream from the client (type 0x00) is a connection error.
  auto uni = ct.OpenUniStream();
  const std::vector<uint8_t> second_control = {0x00, 0x04, 0x00};
  Error e = server->Feed(*uni, second_control, false);
  ASSERT_TRUE(e);
  EXPECT_TRUE(errors::Is(server->Flush(), ErrSessionClosed()));
}

}  // namespace
}  // namespace quarl::http3
