#include "proxy/http/h2.h"

#include <nghttp2/nghttp2.h>

#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/buf/buffer.h"
#include "common/buf/writer.h"
#include "common/task/task.h"
#include "proxy/http/basic_auth.h"
#include "proxy/http/client.h"

namespace quarl::http {

namespace asio = boost::asio;

namespace {
constexpr int32_t kRequestLimit = 64 * 1024;
constexpr int32_t kResponseLimit = 256 * 1024;
constexpr size_t kReadSize = 16 * 1024;
// What a stream may hold for the library beyond what its flow-control window takes: the tunnel
// is read only while less than this waits, so a peer that does not open its window holds the
// writer back through the request pipe.
constexpr size_t kOutLimit = 16 * 1024;
}  // namespace

struct H2Stream {
  int32_t id = 0;
  pipe::Pipe request{kRequestLimit, false};    // what the tunnel writes, moved on by Pump
  pipe::Pipe response{kResponseLimit, false};  // the response body
  pipe::Pipe head{0, true};  // closed once the response head came or the stream ended
  pipe::Pipe room{0, true};  // one wake for Pump once the library took from a full `out`
  // Under the session's lock:
  std::string out;
  bool out_eof = false;
  bool wants_room = false;  // Pump waits on `room`
  int status = 0;
  bool head_done = false;
  bool head_signalled = false;
  buf::MultiBuffer incoming;
  bool closed = false;
  uint32_t error_code = 0;
};

// The tunnel of one stream as a connection. Closing it ends the stream, not the session.
class Http2Conn final : public buf::Conn {
 public:
  Http2Conn(std::shared_ptr<H2Session> session, std::shared_ptr<H2Stream> stream)
      : session_(std::move(session)), stream_(std::move(stream)) {}
  ~Http2Conn() override { Close(); }
  asio::awaitable<Result<size_t>> Read(std::span<std::byte> dst) override {
    while (pending_.IsEmpty()) {
      auto r = co_await stream_->response.ReadMultiBuffer();
      if (!r) co_return Err(r.error());
      pending_ = std::move(*r);
    }
    auto [rest, n] = buf::SplitBytes(std::move(pending_), dst);
    pending_ = std::move(rest);
    co_return n;
  }
  asio::awaitable<Result<size_t>> Write(std::span<const std::byte> src) override {
    if (Error e =
            co_await stream_->request.WriteMultiBuffer(buf::MergeBytes(buf::MultiBuffer(), src))) {
      co_return Err(e);
    }
    co_return src.size();
  }
  asio::awaitable<Error> CloseWrite() override { co_return stream_->request.Close(); }
  Error SetReadDeadline(clock::TimePoint t) override {
    stream_->response.SetReadDeadline(t);
    return Error();
  }
  Error SetWriteDeadline(clock::TimePoint t) override {
    stream_->request.SetWriteDeadline(t);
    return Error();
  }
  Error Close() override {
    stream_->request.Close();
    stream_->response.Interrupt();
    pending_.Release();
    return Error();
  }

 private:
  std::shared_ptr<H2Session> session_;
  std::shared_ptr<H2Stream> stream_;
  buf::MultiBuffer pending_;
};

// The library's callbacks; they run inside its calls, under the session's lock.
struct H2Callbacks {
  static H2Stream* StreamOf(nghttp2_session* s, int32_t id) {
    return static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(s, id));
  }
  static int OnHeader(nghttp2_session* s, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void*) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    H2Stream* st = StreamOf(s, frame->hd.stream_id);
    if (!st) return 0;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    if (n == ":status") {
      std::string v(reinterpret_cast<const char*>(value), valuelen);
      st->status = std::atoi(v.c_str());
    }
    return 0;
  }
  static int OnFrameRecv(nghttp2_session* s, const nghttp2_frame* frame, void*) {
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_RESPONSE) {
      if (H2Stream* st = StreamOf(s, frame->hd.stream_id)) st->head_done = true;
    }
    return 0;
  }
  static int OnData(nghttp2_session* s, uint8_t, int32_t id, const uint8_t* data, size_t len,
                    void*) {
    if (H2Stream* st = StreamOf(s, id)) {
      st->incoming = buf::MergeBytes(
          std::move(st->incoming),
          std::span<const std::byte>(reinterpret_cast<const std::byte*>(data), len));
    }
    return 0;
  }
  static int OnClose(nghttp2_session* s, int32_t id, uint32_t error_code, void*) {
    if (H2Stream* st = StreamOf(s, id)) {
      st->closed = true;
      st->error_code = error_code;
    }
    return 0;
  }
  static ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source* source, void*) {
    auto* st = static_cast<H2Stream*>(source->ptr);
    if (st->out.empty()) {
      if (st->out_eof) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return 0;
      }
      return NGHTTP2_ERR_DEFERRED;
    }
    size_t n = std::min(length, st->out.size());
    std::memcpy(buf, st->out.data(), n);
    st->out.erase(0, n);
    return static_cast<ssize_t>(n);
  }
};

H2Session::H2Session(std::shared_ptr<buf::Conn> conn, asio::any_io_executor ex)
    : conn_(std::move(conn)), ex_(std::move(ex)), wake_(0, true) {}

H2Session::~H2Session() {
  if (session_) nghttp2_session_del(session_);
}

Result<std::shared_ptr<H2Session>> H2Session::New(std::shared_ptr<buf::Conn> conn,
                                                  asio::any_io_executor ex) {
  std::shared_ptr<H2Session> self(new H2Session(std::move(conn), std::move(ex)));
  nghttp2_session_callbacks* cbs = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0) return Err(errors::New("http2: out of memory"));
  nghttp2_session_callbacks_set_on_header_callback(cbs, H2Callbacks::OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, H2Callbacks::OnFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, H2Callbacks::OnData);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, H2Callbacks::OnClose);
  int rv = nghttp2_session_client_new(&self->session_, cbs, self.get());
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) return Err(errors::New(std::string("http2: ") + nghttp2_strerror(rv)));
  rv = nghttp2_submit_settings(self->session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  if (rv != 0) return Err(errors::New(std::string("http2: ") + nghttp2_strerror(rv)));
  task::Spawn(self->ex_, ReadLoop(self), "http2 read");
  task::Spawn(self->ex_, WriteLoop(self), "http2 write");
  return self;
}

bool H2Session::CanTakeNewStream() {
  std::lock_guard lock(mu_);
  return !closed_ && nghttp2_session_check_request_allowed(session_) != 0;
}

bool H2Session::Closed() {
  std::lock_guard lock(mu_);
  return closed_;
}

void H2Session::SetOnClose(std::function<void()> fn) {
  bool run = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      run = true;
    } else {
      on_close_ = fn;
    }
  }
  if (run && fn) fn();
}

void H2Session::Close(Error err) {
  std::map<int32_t, std::shared_ptr<H2Stream>> streams;
  std::function<void()> on_close;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    streams.swap(streams_);
    on_close.swap(on_close_);
  }
  if (on_close) on_close();
  if (!err) err = pipe::ErrClosedPipe();
  for (auto& [id, st] : streams) {
    st->response.Interrupt(err);
    st->head.Close();
    st->request.Interrupt(err);
    st->room.Interrupt(err);
  }
  conn_->Close();
  wake_.Interrupt();
}

asio::awaitable<void> H2Session::Wake() {
  buf::Buffer b = buf::Buffer::New();
  b.Extend(1);
  co_await wake_.WriteMultiBuffer(buf::MultiBuffer(std::move(b)));
}

asio::awaitable<void> H2Session::ReadLoop(std::shared_ptr<H2Session> self) {
  std::vector<std::byte> b(kReadSize);
  for (;;) {
    auto r = co_await self->conn_->Read(b);
    if (!r) {
      self->Close(r.error());
      co_return;
    }
    Error fail;
    {
      std::lock_guard lock(self->mu_);
      if (self->closed_) co_return;
      ssize_t rv =
          nghttp2_session_mem_recv(self->session_, reinterpret_cast<const uint8_t*>(b.data()), *r);
      if (rv < 0) fail = errors::New(std::string("http2: ") + nghttp2_strerror(int(rv)));
    }
    if (fail) {
      self->Close(fail);
      co_return;
    }
    co_await self->Deliver();
    co_await self->Wake();
  }
}

asio::awaitable<void> H2Session::Deliver() {
  std::vector<std::pair<std::shared_ptr<H2Stream>, buf::MultiBuffer>> data;
  std::vector<std::shared_ptr<H2Stream>> heads, ended;
  {
    std::lock_guard lock(mu_);
    for (auto it = streams_.begin(); it != streams_.end();) {
      auto& st = it->second;
      if (!st->incoming.IsEmpty()) data.emplace_back(st, std::move(st->incoming));
      if (st->head_done && !st->head_signalled) {
        st->head_signalled = true;
        heads.push_back(st);
      }
      if (st->closed) {
        ended.push_back(st);
        it = streams_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& st : heads) st->head.Close();
  for (auto& [st, mb] : data) {
    // A full tunnel holds the reading back here rather than piling data up.
    (void)co_await st->response.WriteMultiBuffer(std::move(mb));
  }
  for (auto& st : ended) {
    if (st->error_code != 0) {
      st->response.Interrupt(errors::New(
          fmt::format("http2: stream reset: {}", nghttp2_http2_strerror(st->error_code))));
    } else {
      st->response.Close();
    }
    st->head.Close();
    st->request.Interrupt();
    st->room.Interrupt();
  }
}

asio::awaitable<void> H2Session::WriteLoop(std::shared_ptr<H2Session> self) {
  for (;;) {
    std::string out;
    Error fail;
    std::vector<std::shared_ptr<H2Stream>> roomy;
    {
      std::lock_guard lock(self->mu_);
      if (self->closed_) co_return;
      for (;;) {
        const uint8_t* d = nullptr;
        ssize_t n = nghttp2_session_mem_send(self->session_, &d);
        if (n < 0) {
          fail = errors::New(std::string("http2: ") + nghttp2_strerror(int(n)));
          break;
        }
        if (n == 0) break;
        out.append(reinterpret_cast<const char*>(d), size_t(n));
      }
      // The library took what the window allowed: a stream that drained below its limit may read
      // its tunnel again.
      for (auto& [id, st] : self->streams_) {
        if (st->wants_room && st->out.size() < kOutLimit) {
          st->wants_room = false;
          roomy.push_back(st);
        }
      }
    }
    for (auto& st : roomy) {
      buf::Buffer b = buf::Buffer::New();
      b.Extend(1);
      (void)co_await st->room.WriteMultiBuffer(buf::MultiBuffer(std::move(b)));
    }
    if (fail) {
      self->Close(fail);
      co_return;
    }
    if (!out.empty()) {
      if (Error e = co_await buf::WriteAllBytes(
              *self->conn_, std::span<const std::byte>(
                                reinterpret_cast<const std::byte*>(out.data()), out.size()))) {
        self->Close(e);
        co_return;
      }
      continue;
    }
    auto r = co_await self->wake_.ReadMultiBuffer();
    if (!r) co_return;
    r->Release();
  }
}

asio::awaitable<void> H2Session::Pump(std::shared_ptr<H2Session> self,
                                      std::shared_ptr<H2Stream> st) {
  for (;;) {
    // Waits while the library still holds a full share for this stream (its window is shut).
    for (;;) {
      {
        std::lock_guard lock(self->mu_);
        if (self->closed_ || st->closed) co_return;
        st->wants_room = st->out.size() >= kOutLimit;
        if (!st->wants_room) break;
      }
      auto w = co_await st->room.ReadMultiBuffer();
      if (!w) co_return;
      w->Release();
    }
    auto r = co_await st->request.ReadMultiBuffer();
    {
      std::lock_guard lock(self->mu_);
      if (self->closed_) co_return;
      if (r) {
        for (auto& b : *r) {
          auto bytes = b.Bytes();
          st->out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        }
      } else {
        st->out_eof = true;
      }
      if (!st->closed) nghttp2_session_resume_data(self->session_, st->id);
    }
    if (r) r->Release();
    co_await self->Wake();
    if (!r) co_return;
  }
}

asio::awaitable<Result<std::shared_ptr<buf::Conn>>> H2Session::Connect(
    std::string target, std::optional<Account> account, std::string first) {
  auto st = std::make_shared<H2Stream>();
  std::string auth;
  if (account) auth = BasicAuthorization(account->Username, account->Password);
  auto nv = [](std::string_view n, std::string_view v) {
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                      NGHTTP2_NV_FLAG_NONE};
  };
  std::vector<nghttp2_nv> nva = {nv(":method", "CONNECT"), nv(":authority", target)};
  if (account) nva.push_back(nv("proxy-authorization", auth));
  nghttp2_data_provider prd;
  prd.source.ptr = st.get();
  prd.read_callback = H2Callbacks::ReadBody;
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return Err(errors::New("http2: connection closed"));
    int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), &prd, st.get());
    if (id < 0) co_return Err(errors::New(std::string("http2: ") + nghttp2_strerror(id)));
    st->id = id;
    streams_[id] = st;
  }
  // The first data waits in the request pipe until the stream takes it.
  if (!first.empty()) {
    Error e = co_await st->request.WriteMultiBuffer(buf::MergeBytes(
        buf::MultiBuffer(), std::span<const std::byte>(
                                reinterpret_cast<const std::byte*>(first.data()), first.size())));
    if (e) co_return Err(e);
  }
  task::Spawn(ex_, Pump(shared_from_this(), st), "http2 request body");
  co_await Wake();
  (void)co_await st->head.ReadMultiBuffer();
  int status = 0;
  bool head = false;
  {
    std::lock_guard lock(mu_);
    status = st->status;
    head = st->head_done;
  }
  auto conn = std::make_shared<Http2Conn>(shared_from_this(), st);
  if (!head) co_return Err(errors::New("http2: stream ended without a response"));
  if (status != 200) {
    co_return Err(errors::New(fmt::format("Proxy responded with non 200 code: {} {}", status,
                                          std::string(boost::beast::http::obsolete_reason(
                                              static_cast<boost::beast::http::status>(status))))));
  }
  co_return std::shared_ptr<buf::Conn>(std::move(conn));
}

asio::awaitable<Result<H2Session::Response>> H2Session::Get(
    std::string authority, std::string path,
    std::vector<std::pair<std::string, std::string>> headers) {
  auto st = std::make_shared<H2Stream>();
  auto nv = [](std::string_view n, std::string_view v) {
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                      NGHTTP2_NV_FLAG_NONE};
  };
  std::vector<nghttp2_nv> nva = {nv(":method", "GET"), nv(":scheme", "https"),
                                 nv(":authority", authority), nv(":path", path)};
  for (const auto& [n, v] : headers) nva.push_back(nv(n, v));
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return Err(errors::New("http2: connection closed"));
    int32_t id =
        nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), nullptr, st.get());
    if (id < 0) co_return Err(errors::New(std::string("http2: ") + nghttp2_strerror(id)));
    st->id = id;
    streams_[id] = st;
  }
  co_await Wake();
  (void)co_await st->head.ReadMultiBuffer();
  Response resp;
  bool head = false;
  {
    std::lock_guard lock(mu_);
    resp.status = st->status;
    head = st->head_done;
  }
  resp.body = std::make_shared<Http2Conn>(shared_from_this(), st);
  if (!head) co_return Err(errors::New("http2: stream ended without a response"));
  co_return resp;
}

}  // namespace quarl::http
