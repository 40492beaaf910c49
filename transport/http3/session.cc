/*
 * Adapts a callback-driven nghttp3 connection to plain method calls and handlers. Arriving bytes
 * enter through Feed, which sorts them by stream into dropped, hooked or HTTP/3; the last kind
 * returns from the library through Bridge as header, data and end events. Outgoing bodies wait in
 * bodies_ until Flush makes the library pull them through Bridge::ReadData and writes the result
 * to the transport. Submitting, writing a body or shutting down only queues work, so a Flush must
 * follow. Once the library rejects input or cannot produce output, failed_ stays set and Feed,
 * Flush, Shutdown and the submits return ErrSessionClosed.
 */
#include "transport/http3/session.h"

#include <nghttp3/nghttp3.h>

#include <algorithm>

namespace quarl::http3 {

// Built on first call and the same object from then on, so callers can match it with errors::Is.
const Error& ErrSessionClosed() {
  static const Error e = errors::New("http3: session failed");
  return e;
}
const Error& ErrNoSuchStream() {
  static const Error e = errors::New("http3: no such stream");
  return e;
}

namespace {
Error LibError(const char* what, int64_t rv) {
  return errors::Wrap("http3: {}: {}", what, nghttp3_strerror(int(rv)));
}
}  // namespace

// A body being sent: chunks not yet taken by the library, and those it holds until they are
// acknowledged (the transport keeps its own copy, so that is at once after writing).
struct Session::Body {
  std::deque<std::vector<uint8_t>> queued;
  // The library holds raw pointers into these buffers. Moving a vector keeps its heap buffer, and
  // a deque grows or shrinks at its ends without moving other elements, so the pointers hold until
  // AckedData pops the chunk.
  std::deque<std::vector<uint8_t>> in_library;
  // Acknowledged bytes of in_library.front() that do not yet cover the whole chunk.
  uint64_t acked_in_front = 0;
  bool eof = false;
  // Set when ReadData had nothing to give. The library then leaves the stream alone until
  // nghttp3_conn_resume_stream, so whoever adds data or the end must clear this and resume.
  bool blocked = false;
};

// The one place nghttp3 calls into: each callback finds the session and forwards.
struct Bridge {
  static Session& S(void* user) { return *static_cast<Session*>(user); }

  static int RecvHeader(nghttp3_conn*, int64_t id, int32_t, nghttp3_rcbuf* name,
                        nghttp3_rcbuf* value, uint8_t, void* user, void*) {
    nghttp3_vec n = nghttp3_rcbuf_get_buf(name);
    nghttp3_vec v = nghttp3_rcbuf_get_buf(value);
    S(user).heads_[id].push_back(Header{std::string(reinterpret_cast<const char*>(n.base), n.len),
                                        std::string(reinterpret_cast<const char*>(v.base), v.len)});
    return 0;
  }
  static int EndHeaders(nghttp3_conn*, int64_t id, int fin, void* user, void*) {
    Session& s = S(user);
    // The list is moved out and erased before the handler runs, so a handler that cancels the
    // stream does not pull it away, and a second head on the stream (a final response after a 1xx)
    // starts empty.
    Headers h = std::move(s.heads_[id]);
    s.heads_.erase(id);
    if (s.handlers_.on_headers) s.handlers_.on_headers(id, h, fin != 0);
    return 0;
  }
  static int RecvData(nghttp3_conn*, int64_t id, const uint8_t* data, size_t len, void* user,
                      void*) {
    Session& s = S(user);
    if (s.handlers_.on_data) s.handlers_.on_data(id, std::span<const uint8_t>(data, len));
    return 0;
  }
  static int EndStream(nghttp3_conn*, int64_t id, void* user, void*) {
    Session& s = S(user);
    if (s.handlers_.on_end) s.handlers_.on_end(id);
    return 0;
  }
  static int StreamClose(nghttp3_conn*, int64_t id, uint64_t code, void* user, void*) {
    Session& s = S(user);
    // State goes first, so a WriteBody from inside on_close gets ErrNoSuchStream.
    s.bodies_.erase(id);
    s.heads_.erase(id);
    if (s.handlers_.on_close) s.handlers_.on_close(id, code);
    return 0;
  }
  static int AckedData(nghttp3_conn*, int64_t id, uint64_t len, void* user, void*) {
    Session& s = S(user);
    auto it = s.bodies_.find(id);
    if (it == s.bodies_.end()) return 0;
    Session::Body& b = *it->second;
    b.acked_in_front += len;
    // Acknowledgements need not match chunk borders. With chunks of 100 and 50 bytes, an
    // acknowledgement of 120 frees the first and leaves 20 counted; 30 more frees the second.
    while (!b.in_library.empty() && b.acked_in_front >= b.in_library.front().size()) {
      b.acked_in_front -= b.in_library.front().size();
      b.in_library.pop_front();
    }
    return 0;
  }
  static int StopSending(nghttp3_conn*, int64_t id, uint64_t code, void* user, void*) {
    S(user).transport_.StopSending(id, code);
    return 0;
  }
  static int ResetStream(nghttp3_conn*, int64_t id, uint64_t code, void* user, void*) {
    S(user).transport_.ResetStream(id, code);
    return 0;
  }
  static int Goaway(nghttp3_conn*, int64_t id, void* user) {
    Session& s = S(user);
    if (s.handlers_.on_goaway) s.handlers_.on_goaway(id);
    return 0;
  }
  // Pulled by the library during Flush. It lends out up to veccnt queued chunks without copying.
  // The end is flagged only once the queue is empty, possibly with no chunk at all (n is 0), and a
  // stream without a body entry ends at once.
  static nghttp3_ssize ReadData(nghttp3_conn*, int64_t id, nghttp3_vec* vec, size_t veccnt,
                                uint32_t* flags, void* user, void*) {
    Session& s = S(user);
    auto it = s.bodies_.find(id);
    if (it == s.bodies_.end()) {
      *flags |= NGHTTP3_DATA_FLAG_EOF;
      return 0;
    }
    Session::Body& b = *it->second;
    size_t n = 0;
    while (n < veccnt && !b.queued.empty()) {
      b.in_library.push_back(std::move(b.queued.front()));
      b.queued.pop_front();
      vec[n].base = b.in_library.back().data();
      vec[n].len = b.in_library.back().size();
      ++n;
    }
    if (b.queued.empty() && b.eof) {
      *flags |= NGHTTP3_DATA_FLAG_EOF;
    } else if (n == 0) {
      b.blocked = true;
      return NGHTTP3_ERR_WOULDBLOCK;
    }
    return nghttp3_ssize(n);
  }
};

namespace {
// The result points into the strings of headers, which must stay alive and unchanged through the
// submit call. With NGHTTP3_NV_FLAG_NONE the library makes its own copies there, so they are not
// needed afterwards.
std::vector<nghttp3_nv> ToNv(const Headers& headers) {
  std::vector<nghttp3_nv> nv;
  nv.reserve(headers.size());
  for (const Header& h : headers) {
    nv.push_back(nghttp3_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(h.name.data())),
                            reinterpret_cast<uint8_t*>(const_cast<char*>(h.value.data())),
                            h.name.size(), h.value.size(), NGHTTP3_NV_FLAG_NONE});
  }
  return nv;
}

constexpr nghttp3_data_reader kBodyReader{&Bridge::ReadData};
}  // namespace

Session::Session(StreamTransport& transport, Handlers handlers, bool server)
    : transport_(transport), handlers_(std::move(handlers)), server_(server) {}

Session::~Session() {
  // Still null when Start could not create the connection.
  if (conn_ != nullptr) nghttp3_conn_del(conn_);
}

Result<std::unique_ptr<Session>> Session::Client(StreamTransport& transport, Handlers handlers) {
  std::unique_ptr<Session> s(new Session(transport, std::move(handlers), false));
  if (Error e = s->Start()) return Err(e);
  return s;
}

Result<std::unique_ptr<Session>> Session::Server(StreamTransport& transport, Handlers handlers) {
  std::unique_ptr<Session> s(new Session(transport, std::move(handlers), true));
  if (Error e = s->Start()) return Err(e);
  return s;
}

Error Session::Start() {
  nghttp3_callbacks cb{};
  cb.acked_stream_data = &Bridge::AckedData;
  cb.stream_close = &Bridge::StreamClose;
  cb.recv_data = &Bridge::RecvData;
  cb.recv_header = &Bridge::RecvHeader;
  cb.end_headers = &Bridge::EndHeaders;
  cb.stop_sending = &Bridge::StopSending;
  cb.end_stream = &Bridge::EndStream;
  cb.reset_stream = &Bridge::ResetStream;
  cb.shutdown = &Bridge::Goaway;
  nghttp3_settings settings;
  nghttp3_settings_default(&settings);
  // Passing this as user data is what lets Bridge::S find the session, so the object must stay at
  // one address; the factories keep it behind a unique_ptr.
  int rv = server_ ? nghttp3_conn_server_new(&conn_, &cb, &settings, nullptr, this)
                   : nghttp3_conn_client_new(&conn_, &cb, &settings, nullptr, this);
  if (rv != 0) return LibError("cannot create connection", rv);
  auto control = transport_.OpenUniStream();
  auto enc = transport_.OpenUniStream();
  auto dec = transport_.OpenUniStream();
  if (!control) return control.error();
  if (!enc) return enc.error();
  if (!dec) return dec.error();
  if ((rv = nghttp3_conn_bind_control_stream(conn_, *control)) != 0) {
    return LibError("cannot bind control stream", rv);
  }
  if ((rv = nghttp3_conn_bind_qpack_streams(conn_, *enc, *dec)) != 0) {
    return LibError("cannot bind QPACK streams", rv);
  }
  return {};
}

Session::Body& Session::BodyOf(int64_t stream) {
  auto& b = bodies_[stream];
  if (!b) b = std::make_unique<Body>();
  return *b;
}

Result<int64_t> Session::SubmitRequest(const Headers& headers, bool end) {
  if (failed_) return Err(ErrSessionClosed());
  auto id = transport_.OpenBidiStream();
  if (!id) return id;
  std::vector<nghttp3_nv> nv = ToNv(headers);
  // The entry must exist before the library first calls ReadData, which would otherwise report an
  // empty, finished body.
  if (!end) BodyOf(*id);
  int rv = nghttp3_conn_submit_request(conn_, *id, nv.data(), nv.size(),
                                       end ? nullptr : &kBodyReader, nullptr);
  if (rv != 0) {
    bodies_.erase(*id);
    return Err(LibError("cannot submit request", rv));
  }
  return id;
}

Error Session::SubmitResponse(int64_t stream, const Headers& headers, bool end) {
  if (failed_) return ErrSessionClosed();
  std::vector<nghttp3_nv> nv = ToNv(headers);
  if (!end) BodyOf(stream);
  int rv = nghttp3_conn_submit_response(conn_, stream, nv.data(), nv.size(),
                                        end ? nullptr : &kBodyReader);
  if (rv != 0) {
    bodies_.erase(stream);
    return LibError("cannot submit response", rv);
  }
  return {};
}

Error Session::WriteBody(int64_t stream, std::span<const uint8_t> data) {
  auto it = bodies_.find(stream);
  if (it == bodies_.end() || it->second->eof) return ErrNoSuchStream();
  Body& b = *it->second;
  // An empty piece is dropped here, so ReadData lends no zero-length chunk and a blocked stream is
  // not woken for nothing.
  if (data.empty()) return {};
  b.queued.emplace_back(data.begin(), data.end());
  if (b.blocked) {
    b.blocked = false;
    nghttp3_conn_resume_stream(conn_, stream);
  }
  return {};
}

Error Session::EndBody(int64_t stream) {
  auto it = bodies_.find(stream);
  if (it == bodies_.end()) return ErrNoSuchStream();
  Body& b = *it->second;
  // Chunks already queued still go out before the end. A blocked stream is resumed even without
  // new data, because only another ReadData call can report the end.
  b.eof = true;
  if (b.blocked) {
    b.blocked = false;
    nghttp3_conn_resume_stream(conn_, stream);
  }
  return {};
}

void Session::Cancel(int64_t stream, uint64_t code) {
  // Recorded before the library closes the stream, as closing runs StreamClose and with it
  // on_close, inside this call.
  cancelled_.insert(stream);
  transport_.ResetStream(stream, code);
  transport_.StopSending(stream, code);
  nghttp3_conn_shutdown_stream_read(conn_, stream);
  nghttp3_conn_close_stream(conn_, stream, code);
}

Error Session::ReadIntoLibrary(int64_t stream, std::span<const uint8_t> data, bool fin) {
  nghttp3_ssize n = nghttp3_conn_read_stream(conn_, stream, data.data(), data.size(), fin);
  if (n < 0) {
    failed_ = true;
    return LibError("bad stream data", n);
  }
  return {};
}

Error Session::Feed(int64_t stream, std::span<const uint8_t> data, bool fin) {
  if (failed_) return ErrSessionClosed();
  // Checked ahead of the routes, since a cancelled request may still be routed to HTTP/3. After
  // the FIN nothing more can arrive, so the entry can go.
  if (auto c = cancelled_.find(stream); c != cancelled_.end()) {
    if (fin) cancelled_.erase(c);
    return {};
  }
  // Only the peer's new bidirectional streams go by the hook.
  const bool client_bidi = (stream & 3) == 0;
  if (!server_ || !client_bidi || !handlers_.stream_hook) {
    return ReadIntoLibrary(stream, data, fin);
  }
  auto decided = routes_.find(stream);
  if (decided != routes_.end()) {
    switch (decided->second) {
      case Route::kHttp3:
        return ReadIntoLibrary(stream, data, fin);
      case Route::kHook:
        if (handlers_.on_hooked_data) handlers_.on_hooked_data(stream, data, fin);
        return {};
      case Route::kDropped:
        return {};
    }
  }
  std::vector<uint8_t>& head = pending_[stream];
  head.insert(head.end(), data.begin(), data.end());
  if (head.empty() && !fin) return {};
  // The top two bits of the first byte give the varint's length: 00, 01, 10 and 11 mean 1, 2, 4
  // and 8 bytes. With no byte at all, need is 1, so a bare FIN takes the too-short path below.
  const size_t need = head.empty() ? 1 : size_t{1} << (head[0] >> 6);
  if (head.size() < need && !fin) return {};
  std::vector<uint8_t> bytes = std::move(head);
  pending_.erase(stream);
  if (bytes.size() < need) {
    // Ended before one whole varint: a (broken) request, for HTTP/3 to judge.
    routes_[stream] = Route::kHttp3;
    return ReadIntoLibrary(stream, bytes, fin);
  }
  // The length bits are masked off and the rest is read big-endian: 0x44 0x01 needs 2 bytes,
  // starts as 0x04 and becomes 0x401.
  uint64_t v = bytes[0] & 0x3f;
  for (size_t i = 1; i < need; ++i) v = (v << 8) | bytes[i];
  auto answer = handlers_.stream_hook(stream, v);
  if (!answer) {
    // The route remains so that later bytes are ignored rather than put to the hook again; a reset
    // or close removes it.
    routes_[stream] = Route::kDropped;
    transport_.ResetStream(stream, kHookErrorCode);
    transport_.StopSending(stream, kHookErrorCode);
    return {};
  }
  if (*answer == HookAnswer::kTaken) {
    routes_[stream] = Route::kHook;
    if (handlers_.on_hooked_data) handlers_.on_hooked_data(stream, bytes, fin);
    return {};
  }
  routes_[stream] = Route::kHttp3;
  return ReadIntoLibrary(stream, bytes, fin);
}

void Session::OnStreamReset(int64_t stream, uint64_t code) {
  pending_.erase(stream);
  // Cancelled by us: the library closed it then.
  if (cancelled_.erase(stream) != 0) return;
  auto r = routes_.find(stream);
  // The library never saw a hooked or dropped stream, so on_close is called directly. For HTTP/3
  // streams it comes from StreamClose, which the library calls on closing.
  if (r != routes_.end() && r->second != Route::kHttp3) {
    routes_.erase(r);
    if (handlers_.on_close) handlers_.on_close(stream, code);
    return;
  }
  // Tells the QPACK decoder that the rest of the stream will not come, before the stream's state
  // is discarded.
  nghttp3_conn_shutdown_stream_read(conn_, stream);
  nghttp3_conn_close_stream(conn_, stream, code);
}

void Session::OnStreamClosed(int64_t stream, uint64_t code) {
  pending_.erase(stream);
  if (cancelled_.erase(stream) != 0) return;
  auto r = routes_.find(stream);
  if (r != routes_.end() && r->second != Route::kHttp3) {
    routes_.erase(r);
    if (handlers_.on_close) handlers_.on_close(stream, code);
    return;
  }
  routes_.erase(stream);
  nghttp3_conn_close_stream(conn_, stream, code);
}

Error Session::Flush() {
  if (failed_) return ErrSessionClosed();
  for (int rounds = 0; rounds < 100000; ++rounds) {
    nghttp3_vec vec[16];
    int64_t id = -1;
    int fin = 0;
    nghttp3_ssize n = nghttp3_conn_writev_stream(conn_, &id, &fin, vec, 16);
    if (n < 0) {
      failed_ = true;
      return LibError("cannot write", n);
    }
    if (id < 0) break;
    // Each piece goes to the transport as it is (the transport copies it into its own buffer),
    // the FIN with the last.
    size_t total = 0;
    for (nghttp3_ssize i = 0; i < n; ++i) {
      const bool last = i + 1 == n;
      std::span<const uint8_t> piece(vec[i].base, vec[i].len);
      // An empty piece is skipped unless it is the last and must carry the FIN.
      if (piece.empty() && !(last && fin != 0)) continue;
      if (Error e = transport_.Write(id, piece, last && fin != 0)) return e;
      total += piece.size();
    }
    if (n == 0 && fin != 0) {
      if (Error e = transport_.Write(id, {}, true)) return e;
    }
    // Needed even when total is 0 and only a FIN went out, or the library would offer the same FIN
    // again.
    int rv = nghttp3_conn_add_write_offset(conn_, id, total);
    if (rv != 0) return LibError("cannot advance stream", rv);
    // The transport keeps its own copy until the peer acknowledges it.
    if (total > 0 && (rv = nghttp3_conn_add_ack_offset(conn_, id, total)) != 0) {
      return LibError("cannot release stream data", rv);
    }
    // Neither bytes nor a FIN came out, so another round would make no progress.
    if (total == 0 && fin == 0) break;
  }
  return {};
}

void Session::SetMaxClientStreamsBidi(uint64_t n) {
  if (server_ && conn_ != nullptr) nghttp3_conn_set_max_client_streams_bidi(conn_, n);
}

Error Session::Shutdown() {
  if (failed_) return ErrSessionClosed();
  // Only queues the GOAWAY frame; the next Flush sends it.
  int rv = nghttp3_conn_shutdown(conn_);
  if (rv != 0) return LibError("cannot send GOAWAY", rv);
  return {};
}

}  // namespace quarl::http3
