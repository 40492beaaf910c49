/*
 * Runs an HTTP/2 connection, as client or server, by joining the nghttp2 library to coroutines.
 * One task reads the connection and feeds the library; another gathers what the library wants sent
 * and writes it out. Library callbacks run under the session's lock and record what happened in
 * the stream's state, and Deliver then passes it on through pipes that readers and handlers wait
 * on. Calls on a Stream or Session change the library session under the same lock and wake the
 * writing task. Init must succeed before Start, and after Close has marked the session closed, the
 * library session is left alone until it is freed.
 */
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include "common/buf/buffer.h"
#include "common/buf/writer.h"

#include "common/clock/timer.h"
#include "common/done/done.h"
#include "common/http2/http2.h"
#include "common/pipe/pipe.h"
#include "common/signal/notifier.h"
#include "common/sync/wait_queue.h"
#include "common/task/task.h"

namespace quarl::http2 {

namespace asio = boost::asio;

namespace {
constexpr size_t kReadSize = 64 * 1024;
// What the writing task gathers from the library before it writes to the connection.
constexpr size_t kWriteGather = 256 * 1024;

Error LibError(int rv) { return errors::New(std::string("http2: ") + nghttp2_strerror(rv)); }

// HTTP/2 field names must be lower case on the wire, so names given by callers pass through here.
// Only ASCII letters change.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Name-value pairs for the library; the texts stay owned by the caller's strings.
class NvList {
 public:
  // The casts only satisfy the library's non-const type. With NGHTTP2_NV_FLAG_NONE the library
  // copies names and values when they are submitted, so the texts need to live no longer than that
  // call.
  void Add(std::string_view name, std::string_view value) {
    nv_.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                   reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                   value.size(), NGHTTP2_NV_FLAG_NONE});
  }
  // `names` must start empty and outlive the submit call. The reserve matters: without it a later
  // push_back could move the strings, and the pointers already stored in nv_ would dangle. Values
  // are not copied here; they point into `headers`.
  void AddHeaders(const Headers& headers, std::vector<std::string>& names) {
    names.reserve(headers.size());
    for (const Header& h : headers) {
      names.push_back(Lower(h.name));
      Add(names.back(), h.value);
    }
  }
  nghttp2_nv* data() { return nv_.data(); }
  size_t size() const { return nv_.size(); }

 private:
  std::vector<nghttp2_nv> nv_;
};

// A token for a stream's `room` pipe; its arrival is the message and the byte's value is not
// looked at.
buf::MultiBuffer OneByte() {
  buf::Buffer b = buf::Buffer::New();
  b.Extend(1);
  return buf::MultiBuffer(std::move(b));
}

}  // namespace

// The last match wins: for A: 1 followed by a: 2, looking up "A" gives 2. The pointer is into
// `headers` and lasts until that list changes; null means no match.
const std::string* FindHeader(const Headers& headers, std::string_view name) {
  const std::string* found = nullptr;
  for (const Header& h : headers) {
    if (EqualFold(h.name, name)) found = &h.value;
  }
  return found;
}

// Removes duplicates of the name in whatever case and appends one entry, so a replaced header
// moves to the end. `name` must not point into `headers`, because the erase comes before it is
// copied.
void SetHeader(Headers& headers, std::string_view name, std::string value) {
  std::erase_if(headers, [&](const Header& h) { return EqualFold(h.name, name); });
  headers.push_back(Header{std::string(name), std::move(value)});
}

namespace detail {

// One stream's state, shared by the Core, the Stream and the running tasks. The library keeps raw
// pointers to it, as the stream's user data and as the source of the body, so Core::streams_ holds
// a reference for as long as the library may use them.
struct StreamState {
  int32_t id = 0;
  pipe::Pipe in{std::numeric_limits<int32_t>::max(), false};  // bounded by our window
  pipe::Pipe head{0, true};  // closed once the response head came or the stream ended
  pipe::Pipe room{0, true};  // one wake for a writer once the library took from a full `out`
  // Under the session's lock:
  Request request;
  Response response;
  Headers trailers_in;
  bool head_done = false;       // the peer's head (request or final response) is complete
  bool head_delivered = false;  // ... and was passed on
  bool remote_ended = false;
  bool remote_end_delivered = false;
  buf::MultiBuffer incoming;  // received, not yet in `in`
  int64_t unread = 0;         // in `in`, not yet handed back to the window
  buf::MultiBuffer out;
  size_t out_size = 0;
  bool has_provider = false;  // a data provider was attached (the body may be sent)
  bool responded = false;     // server: the response head was submitted
  bool out_end = false;       // no more body: EOF once `out` is empty
  bool out_done = false;      // END_STREAM went out
  Headers trailers_out;
  bool deferred = false;  // the library waits for data (resume needed)
  // Set while the stream is in room_waiters_, so that several blocked writers enter it once.
  bool wants_room = false;
  bool user_closed = false;
  // Asks OnFrameSend to reset the peer's half once our END_STREAM has gone out. A reset before
  // that would cut off body still queued.
  bool reset_after_end = false;
  bool touched = false;  // on the session's list of streams to deliver
  bool closed = false;   // the library closed the stream
  uint32_t error_code = 0;
};

// The state behind Session and Stream. The two loops and the handlers hold strong references, so a
// Core lives at least until they return; the head timer holds a weak one and does not prolong it.
class Core : public std::enable_shared_from_this<Core> {
 public:
  Core(bool server, std::shared_ptr<buf::Conn> conn, asio::any_io_executor ex, Settings settings,
       Handler handler)
      : server_(server),
        conn_(std::move(conn)),
        ex_(std::move(ex)),
        settings_(settings),
        handler_(std::move(handler)) {}
  ~Core() {
    if (session_) nghttp2_session_del(session_);
  }

  Error Init(std::span<const std::byte> first, const UpgradeHead* upgrade);
  void Start(std::span<const std::byte> first);

  static asio::awaitable<void> ReadLoop(std::shared_ptr<Core> self, std::vector<std::byte> first);
  static asio::awaitable<void> WriteLoop(std::shared_ptr<Core> self);
  static asio::awaitable<void> HeadTimer(std::weak_ptr<Core> weak,
                                         std::shared_ptr<clock::Timer> timer);
  // Stops the request-head timer (from any thread). The timer is moved to the present rather than
  // cancelled: a wait that begins after this, as it may when the session ends before the timer's
  // task has started, completes at once instead of holding the session's task for the timeout.
  void StopHeadTimer() {
    // Null on a client or with a zero timeout. The change is posted because the timer may be
    // touched only on its own strand, while the caller may be on another thread.
    if (head_timer_) {
      asio::post(head_timer_->get_executor(), [t = head_timer_] { t->expires_at(clock::Now()); });
    }
  }
  static asio::awaitable<void> RunHandler(std::shared_ptr<Core> self,
                                          std::shared_ptr<StreamState> st);
  // Wakes the writing task: the library may have something to send.
  void Wake() { wake_.Signal(); }
  // Passes on what the library's callbacks collected (outside the lock).
  asio::awaitable<void> Deliver();
  void Close(Error err);
  // Under the lock: the session has nothing left to do.
  bool Finished() const {
    // Both are zero once, for example, a GOAWAY has been exchanged and no stream is left.
    return nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0;
  }
  // Lists the stream for the next Deliver, once however many events it had. The map lookup turns
  // the library's raw pointer back into a shared one, so a stream no longer in streams_ is
  // ignored.
  void Touch(StreamState* st) {
    if (st->touched) return;
    auto it = streams_.find(st->id);
    if (it == streams_.end()) return;
    st->touched = true;
    touched_.push_back(it->second);
  }
  // Under the lock: queues `code` for the stream unless it has closed.
  void ResetLocked(StreamState& st, uint32_t code) {
    if (st.closed) return;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st.id, code);
  }
  int SubmitBody(StreamState& st, nghttp2_data_provider* prd);
  static std::shared_ptr<Session> Wrap(std::shared_ptr<Core> core) {
    return std::shared_ptr<Session>(new Session(std::move(core)));
  }

  // Library callbacks; they run inside its calls, under the lock.
  static StreamState* StreamOf(nghttp2_session* s, int32_t id) {
    // Null when the library does not know the stream or no state was attached to it, so callbacks
    // must check the result.
    return static_cast<StreamState*>(nghttp2_session_get_stream_user_data(s, id));
  }
  static int OnBeginHeaders(nghttp2_session* s, const nghttp2_frame* frame, void* user);
  static int OnHeader(nghttp2_session* s, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* user);
  static int OnFrameRecv(nghttp2_session* s, const nghttp2_frame* frame, void* user);
  static int OnFrameSend(nghttp2_session* s, const nghttp2_frame* frame, void* user);
  static int OnData(nghttp2_session* s, uint8_t, int32_t id, const uint8_t* data, size_t len,
                    void* user);
  static int OnClose(nghttp2_session* s, int32_t id, uint32_t error_code, void* user);
  static int SendData(nghttp2_session* s, nghttp2_frame* frame, const uint8_t* framehd,
                      size_t length, nghttp2_data_source* source, void* user);
  static ssize_t ReadBody(nghttp2_session* s, int32_t id, uint8_t* buf, size_t length,
                          uint32_t* flags, nghttp2_data_source* source, void* user);

  const bool server_;
  const std::shared_ptr<buf::Conn> conn_;
  const asio::any_io_executor ex_;
  const Settings settings_;
  const Handler handler_;
  std::shared_ptr<clock::Timer> head_timer_;  // set before the tasks start
  signal::Notifier wake_;
  done::Instance ended_;

  mutable std::mutex mu_;  // guards everything below, and every call into the library
  nghttp2_session* session_ = nullptr;
  // Entries stay until Deliver sees the stream closed or Close takes the whole map.
  std::map<int32_t, std::shared_ptr<StreamState>> streams_;
  std::vector<std::shared_ptr<StreamState>> touched_;
  std::vector<std::shared_ptr<StreamState>> room_waiters_;
  // Pings waiting for their acknowledgement, oldest first; acknowledgements are matched by order,
  // not by payload.
  std::deque<std::shared_ptr<pipe::Pipe>> pings_;
  // Acknowledged pings, kept until Deliver can wake their callers outside the lock.
  std::vector<std::shared_ptr<pipe::Pipe>> acked_;
  bool closed_ = false;
  bool goaway_ = false;
  bool got_head_ = false;  // server: a request head came
  // Stays empty when the session ended normally, so closed_ and not this tells whether it ended.
  Error cause_;
  std::function<void()> on_close_;
  std::vector<std::byte>* send_buf_ = nullptr;  // the writing task's gather buffer, while it sends
};

// Creates state for a new request on a server. On a client Open has already made it, and trailers
// belong to a stream that has it.
int Core::OnBeginHeaders(nghttp2_session* s, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<Core*>(user);
  if (!self->server_ || frame->hd.type != NGHTTP2_HEADERS ||
      frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
    return 0;
  }
  auto st = std::make_shared<StreamState>();
  st->id = frame->hd.stream_id;
  // Cleared so that a request without these pseudo-headers, such as a plain CONNECT, shows them
  // empty instead of whatever a fresh Request holds.
  st->request.scheme.clear();
  st->request.path.clear();
  nghttp2_session_set_stream_user_data(s, st->id, st.get());
  self->streams_[st->id] = std::move(st);
  return 0;
}

// Called once per field, before OnFrameRecv reports the whole block. head_done is therefore still
// false for the fields of the head itself, and fields arriving after it is set are trailers.
int Core::OnHeader(nghttp2_session* s, const nghttp2_frame* frame, const uint8_t* name,
                   size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void*) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  StreamState* st = StreamOf(s, frame->hd.stream_id);
  if (!st) return 0;
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string v(reinterpret_cast<const char*>(value), valuelen);
  if (st->head_done) {
    st->trailers_in.push_back(Header{std::string(n), std::move(v)});
    return 0;
  }
  if (n.starts_with(':')) {
    if (n == ":status") {
      int status = 0;
      for (char c : v) {
        // The range check comes before the multiplication, so the number cannot overflow: four
        // digits at most get through, since a fifth would find status above 999. The error
        // returned here fails this stream and not the session.
        if (c < '0' || c > '9' || status > 999) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        status = status * 10 + (c - '0');
      }
      st->response.status = status;
    } else if (n == ":method") {
      st->request.method = std::move(v);
    } else if (n == ":scheme") {
      st->request.scheme = std::move(v);
    } else if (n == ":authority") {
      st->request.authority = std::move(v);
    } else if (n == ":path") {
      st->request.path = std::move(v);
    }
    return 0;
  }
  // Pseudo-headers precede ordinary fields, so :authority, if sent, is already known here. The
  // value is copied, as host also stays in the header list.
  if (n == "host" && st->request.authority.empty()) st->request.authority = v;
  // Testing for the request category, and not for the response one, matters: the library classes a
  // final response that follows an informational one as plain HEADERS.
  Headers& into =
      frame->headers.cat == NGHTTP2_HCAT_REQUEST ? st->request.headers : st->response.headers;
  into.push_back(Header{std::string(n), std::move(v)});
  return 0;
}

// Runs when a frame is complete and marks the stream's progress. The client accepts a head as
// final from status 200 up: after 103 and then 200, the first is discarded and the second sets
// head_done. Later HEADERS on the stream leave the head alone and can only end the peer's side.
int Core::OnFrameRecv(nghttp2_session* s, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<Core*>(user);
  switch (frame->hd.type) {
    case NGHTTP2_HEADERS: {
      StreamState* st = StreamOf(s, frame->hd.stream_id);
      if (!st) return 0;
      if (!st->head_done) {
        if (self->server_) {
          st->head_done = true;
          self->got_head_ = true;
        } else if (st->response.status >= 200) {
          st->head_done = true;
        } else {
          st->response = Response{};  // an informational head; the final one follows
        }
      }
      if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) st->remote_ended = true;
      self->Touch(st);
      break;
    }
    case NGHTTP2_DATA:
      // The end is noted here and not in OnData, because an empty DATA frame with END_STREAM
      // brings no data chunk.
      if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
        if (StreamState* st = StreamOf(s, frame->hd.stream_id)) {
          st->remote_ended = true;
          self->Touch(st);
        }
      }
      break;
    case NGHTTP2_PING:
      // The library answers the peer's own pings; only acknowledgements matter here, and one that
      // matches no waiting ping is ignored.
      if ((frame->hd.flags & NGHTTP2_FLAG_ACK) && !self->pings_.empty()) {
        self->acked_.push_back(std::move(self->pings_.front()));
        self->pings_.pop_front();
      }
      break;
    case NGHTTP2_GOAWAY:
      // Streams already open carry on; the flag just makes CanTakeNewStream refuse.
      self->goaway_ = true;
      break;
    default:
      break;
  }
  return 0;
}

// END_STREAM may leave on DATA, on a head without a body or on trailers, so both frame types are
// checked.
int Core::OnFrameSend(nghttp2_session* s, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<Core*>(user);
  if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) &&
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
    if (StreamState* st = StreamOf(s, frame->hd.stream_id)) {
      st->out_done = true;
      // Our side is complete; a peer still sending is told to stop without it being an error.
      if (st->reset_after_end && !st->remote_ended) self->ResetLocked(*st, NGHTTP2_NO_ERROR);
    }
  }
  return 0;
}

int Core::OnData(nghttp2_session* s, uint8_t, int32_t id, const uint8_t* data, size_t len,
                 void* user) {
  auto* self = static_cast<Core*>(user);
  StreamState* st = StreamOf(s, id);
  if (!st || st->user_closed) {
    // Nobody reads it: the window goes back at once.
    nghttp2_session_consume(s, id, len);
    return 0;
  }
  // The window is not given back here. The bytes stay charged to the peer until
  // Stream::ReadMultiBuffer takes them, so a slow reader slows the sender.
  st->incoming =
      buf::MergeBytes(std::move(st->incoming),
                      std::span<const std::byte>(reinterpret_cast<const std::byte*>(data), len));
  self->Touch(st);
  return 0;
}

// Only marks the stream. Its state must stay in streams_ for Touch to find it, and Deliver removes
// it after collecting what was still undelivered.
int Core::OnClose(nghttp2_session* s, int32_t id, uint32_t error_code, void* user) {
  auto* self = static_cast<Core*>(user);
  if (StreamState* st = StreamOf(s, id)) {
    st->closed = true;
    st->error_code = error_code;
    self->Touch(st);
  }
  return 0;
}

// The library asks for body bytes during nghttp2_session_mem_send. There are three answers: wait,
// end of body, or a length that SendData then has to supply.
ssize_t Core::ReadBody(nghttp2_session* s, int32_t id, uint8_t*, size_t length, uint32_t* flags,
                       nghttp2_data_source* source, void*) {
  auto* st = static_cast<StreamState*>(source->ptr);
  if (st->out.IsEmpty()) {
    if (!st->out_end) {
      // After a deferral the library does not ask again until nghttp2_session_resume_data is
      // called, so whoever adds data or ends the body must check this flag.
      st->deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    if (!st->trailers_out.empty()) {
      std::vector<std::string> names;
      NvList nv;
      nv.AddHeaders(st->trailers_out, names);
      // With trailers queued, the DATA frame must not carry END_STREAM, since the trailing HEADERS
      // will. If they cannot be queued, the flag stays off and the DATA frame ends the stream
      // without them.
      if (nghttp2_submit_trailer(s, id, nv.data(), nv.size()) == 0) {
        *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
      }
    }
    return 0;
  }
  // The writing task copies the bytes straight from the stream's buffers (SendData).
  *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
  // SendData must write just this many bytes. With 40000 queued and a limit of 16384 per call, the
  // answers are 16384, 16384 and 7232.
  return ssize_t(std::min(length, st->out_size));
}

// Appends one DATA frame to the writing task's buffer: the 9-byte frame header, the pad length if
// padded, the body bytes, then the padding. It shares that buffer with the other frames, which
// keeps them in the library's order.
int Core::SendData(nghttp2_session*, nghttp2_frame* frame, const uint8_t* framehd, size_t length,
                   nghttp2_data_source* source, void* user) {
  auto* self = static_cast<Core*>(user);
  auto* st = static_cast<StreamState*>(source->ptr);
  std::vector<std::byte>& out = *self->send_buf_;
  const auto* hd = reinterpret_cast<const std::byte*>(framehd);
  out.insert(out.end(), hd, hd + 9);
  // The library's padlen counts the pad length byte itself. A padlen of 4 gives one byte holding 3
  // and then three zero bytes; a padlen of 1 gives a single zero byte.
  size_t pad = frame->data.padlen;
  if (pad > 0) out.push_back(std::byte(pad - 1));
  size_t n = 0;
  while (n < length && !st->out.IsEmpty()) {
    buf::Buffer& b = st->out.Front();
    size_t k = std::min(length - n, size_t(b.Len()));
    auto bytes = b.Bytes().first(k);
    out.insert(out.end(), bytes.begin(), bytes.end());
    b.Advance(int32_t(k));
    n += k;
    if (b.IsEmpty()) st->out.PopFront().Release();
  }
  st->out_size -= n;
  if (pad > 1) out.insert(out.end(), pad - 1, std::byte{0});
  return 0;
}

// Fills in the provider but submits nothing; the caller passes it to the library next. Setting
// has_provider is what lets WriteMultiBuffer accept a body.
int Core::SubmitBody(StreamState& st, nghttp2_data_provider* prd) {
  prd->source.ptr = &st;
  prd->read_callback = ReadBody;
  st.has_provider = true;
  return 0;
}

// Builds the library session and queues our SETTINGS and window. It takes no lock because no task
// or Stream has the Core yet, and nothing is sent until Start runs the writing task.
Error Core::Init(std::span<const std::byte> first, const UpgradeHead* upgrade) {
  nghttp2_session_callbacks* cbs = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0) return errors::New("http2: out of memory");
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, OnFrameRecv);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, OnFrameSend);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, OnData);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, OnClose);
  nghttp2_session_callbacks_set_send_data_callback(cbs, SendData);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // The window goes back as readers take data (Stream::ReadMultiBuffer).
  nghttp2_option_set_no_auto_window_update(opt, 1);
  // The peer's stream limit to assume until its own SETTINGS arrive.
  nghttp2_option_set_peer_max_concurrent_streams(opt, settings_.max_concurrent_streams);
  int rv = server_ ? nghttp2_session_server_new2(&session_, cbs, this, opt)
                   : nghttp2_session_client_new2(&session_, cbs, this, opt);
  // The library has taken its own copies of the options and callbacks, so both are freed before
  // the result is checked and a failure does not leak them.
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) return LibError(rv);
  std::vector<nghttp2_settings_entry> iv = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, settings_.max_concurrent_streams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, uint32_t(settings_.stream_window)},
  };
  // Nothing here handles pushed streams, so a client turns push off.
  if (!server_) iv.push_back({NGHTTP2_SETTINGS_ENABLE_PUSH, 0});
  rv = nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv.data(), iv.size());
  if (rv != 0) return LibError(rv);
  // Stream 0 means the whole connection. Its window cannot be set through SETTINGS, which covers
  // only the windows of streams.
  rv = nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                             settings_.connection_window);
  if (rv != 0) return LibError(rv);
  // The HTTP/1.1 request of an upgrade becomes stream 1 with the peer's side already ended.
  // OnBeginHeaders does not run for it, so its state is built by hand and put on the touched list;
  // the Deliver at the start of ReadLoop then starts its handler.
  if (upgrade) {
    auto st = std::make_shared<StreamState>();
    st->id = 1;
    st->request = upgrade->request;
    st->head_done = true;
    st->remote_ended = true;
    rv = nghttp2_session_upgrade2(session_,
                                  reinterpret_cast<const uint8_t*>(upgrade->settings.data()),
                                  upgrade->settings.size(), upgrade->head_method, st.get());
    if (rv != 0) return LibError(rv);
    got_head_ = true;
    streams_[1] = st;
    st->touched = true;
    touched_.push_back(st);
  }
  (void)first;
  return Error();
}

// To be called once, after Init. The tasks started here share ownership of the Core and run until
// the session ends.
void Core::Start(std::span<const std::byte> first) {
  auto self = shared_from_this();
  // The timer exists before the reading task can end the session and stop it; its own strand
  // orders its wait and its stop whatever kind of executor the session runs on.
  if (server_ && settings_.head_timeout > clock::Duration::zero()) {
    head_timer_ = std::make_shared<clock::Timer>(asio::make_strand(ex_), settings_.head_timeout);
    task::Spawn(head_timer_->get_executor(), HeadTimer(self, head_timer_), "http2 head timer");
  }
  // Copied because the caller's bytes may be gone by the time the reading task runs.
  std::vector<std::byte> pre(first.begin(), first.end());
  task::Spawn(ex_, ReadLoop(self, std::move(pre)), "http2 read");
  task::Spawn(ex_, WriteLoop(self), "http2 write");
}

asio::awaitable<void> Core::HeadTimer(std::weak_ptr<Core> weak,
                                      std::shared_ptr<clock::Timer> timer) {
  // Moving the expiry aborts a wait already in progress, which gives an error here. A wait started
  // after the move completes without one, so the state still has to be checked below.
  auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;  // stopped: a head came, or the session ended
  auto self = weak.lock();
  if (!self) co_return;
  bool late = false;
  {
    std::lock_guard lock(self->mu_);
    late = !self->closed_ && !self->got_head_;
  }
  if (late) self->Close(errors::New("http2: no request head in time"));
}

// Ends the session once; the first caller's error becomes the cause and later calls return at
// once. The collections are swapped out under the lock and acted on after it, since waking waiters
// or running on_close may lead back into methods that take mu_, which is not recursive.
void Core::Close(Error err) {
  std::map<int32_t, std::shared_ptr<StreamState>> streams;
  std::deque<std::shared_ptr<pipe::Pipe>> pings;
  std::vector<std::shared_ptr<StreamState>> waiters;
  std::function<void()> on_close;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    cause_ = err;
    streams.swap(streams_);
    pings.swap(pings_);
    // These need no wake of their own: a waiting stream is also in streams_, and its room pipe is
    // interrupted below.
    waiters.swap(room_waiters_);
    on_close.swap(on_close_);
    touched_.clear();
  }
  // Waiters need an error even when the session ended normally. cause_ stays empty in that case,
  // and they see a closed pipe.
  Error werr = err ? err : pipe::ErrClosedPipe();
  for (auto& [id, st] : streams) {
    st->in.Interrupt(werr);
    st->head.Close();
    st->room.Interrupt(werr);
  }
  for (auto& p : pings) p->Interrupt(werr);
  // The connection is driven by the session's tasks, and only their loop may touch its socket: a
  // close from another thread (a pool's or a dialer's end) could meet that loop inside a read.
  if (sync::detail::RunsOnThisThread(asio::query(ex_, asio::execution::context))) {
    conn_->Close();
  } else {
    asio::post(ex_, [conn = conn_] { conn->Close(); });
  }
  wake_.Signal();  // the writing task sees the end
  StopHeadTimer();
  // Releases Session::Wait, which then reads cause_, set above.
  ended_.Close();
  if (on_close) on_close();
}

// Works in two steps: it collects the marked streams under the lock, then acts on the pipes
// without it, because a mutex must not be held across a co_await. Both loops call it after using
// the library, so that what the callbacks recorded does not sit unseen.
asio::awaitable<void> Core::Deliver() {
  std::vector<std::shared_ptr<StreamState>> touched;
  std::vector<std::shared_ptr<pipe::Pipe>> acked;
  struct Item {
    std::shared_ptr<StreamState> st;
    buf::MultiBuffer data;
    bool head = false;
    bool start = false;  // a server stream to hand to the handler
    bool end = false;
    bool closed = false;
    uint32_t code = 0;
  };
  std::vector<Item> items;
  {
    std::lock_guard lock(mu_);
    touched.swap(touched_);
    acked.swap(acked_);
    for (auto& st : touched) {
      st->touched = false;
      Item it{st};
      if (!st->incoming.IsEmpty()) {
        // Counted before the pipe gets the data. Otherwise a reader could take it and subtract it
        // in ReadMultiBuffer first.
        st->unread += st->incoming.Len();
        it.data = std::move(st->incoming);
      }
      // Delivered once: when trailers touch the stream again, the flag keeps a second handler from
      // starting.
      if (st->head_done && !st->head_delivered) {
        st->head_delivered = true;
        it.head = true;
        it.start = server_;
      }
      if (st->remote_ended && !st->remote_end_delivered) {
        st->remote_end_delivered = true;
        it.end = true;
      }
      if (st->closed) {
        it.closed = true;
        it.code = st->error_code;
        // From here the stream no longer counts in ActiveStreams; a Stream still held by a user
        // keeps the state itself alive.
        streams_.erase(st->id);
        std::erase(room_waiters_, st);
      }
      items.push_back(std::move(it));
    }
  }
  // Closing the pipe gives the waiting Ping an end of file, which it takes as success.
  for (auto& p : acked) p->Close();
  for (auto& it : items) {
    auto& st = it.st;
    if (!it.data.IsEmpty()) {
      // Never waits: the pipe's limit is beyond any window.
      (void)co_await st->in.WriteMultiBuffer(std::move(it.data));
    }
    if (it.head) st->head.Close();
    // Comes after the data was written, so the reader gets the whole body before the end.
    if (it.end) st->in.Close();
    if (it.closed) {
      // A reset is an error to the reader only while the peer's end has not been delivered. After
      // that the body is complete, and the reader just sees its end.
      if (it.code != 0 && !it.end && !st->remote_end_delivered) {
        st->in.Interrupt(
            errors::New(fmt::format("http2: stream reset: {}", nghttp2_http2_strerror(it.code))));
      } else {
        st->in.Close();
      }
      st->head.Close();
      st->room.Interrupt(it.code != 0 ? errors::New(fmt::format("http2: stream reset: {}",
                                                                nghttp2_http2_strerror(it.code)))
                                      : pipe::ErrClosedPipe());
    }
    if (it.start) StopHeadTimer();
    if (it.start && handler_ && !it.closed) {
      // Each request gets its own task, so a slow handler does not hold up reading for the other
      // streams. A stream that has already closed gets none.
      task::Spawn(ex_, RunHandler(shared_from_this(), st), "http2 request");
    }
  }
}

asio::awaitable<void> Core::RunHandler(std::shared_ptr<Core> self,
                                       std::shared_ptr<StreamState> st) {
  auto stream = std::shared_ptr<Stream>(new Stream(self, st));
  co_await self->handler_(stream);
  // Finishes whatever the handler left open: a missing response, an unended body or unread data.
  stream->Close();
}

// Feeds the library with the bytes read before the session began, if there were some, and then
// with what the connection gives. It returns when the connection or the library fails, or when the
// session is finished.
asio::awaitable<void> Core::ReadLoop(std::shared_ptr<Core> self, std::vector<std::byte> first) {
  co_await self->Deliver();  // the stream of an upgrade
  std::vector<std::byte> b(kReadSize);
  bool have_first = !first.empty();
  for (;;) {
    std::span<const std::byte> data;
    if (have_first) {
      data = first;
      have_first = false;
    } else {
      auto r = co_await self->conn_->Read(b);
      if (!r) {
        co_await self->Deliver();
        // The peer closing the connection counts as a normal end and leaves no cause; other read
        // errors are kept.
        self->Close(errors::Is(r.error(), errors::Eof()) ? Error() : r.error());
        co_return;
      }
      data = std::span<const std::byte>(b.data(), *r);
    }
    Error fail;
    bool finished = false;
    {
      std::lock_guard lock(self->mu_);
      // The session may have been closed while the read was waiting, and then the library must not
      // be called.
      if (self->closed_) co_return;
      // The callbacks run inside this call, with the lock already held, so they must not take it
      // themselves.
      ssize_t rv = nghttp2_session_mem_recv(
          self->session_, reinterpret_cast<const uint8_t*>(data.data()), data.size());
      if (rv < 0) fail = LibError(int(rv));
      finished = self->Finished();
    }
    // Comes before the failure is acted on, so that streams get what arrived ahead of the bad
    // bytes.
    co_await self->Deliver();
    if (fail) {
      self->Close(fail);
      co_return;
    }
    // Reading may have queued replies such as acknowledgements of SETTINGS and PING. The wake also
    // matters when finished: this task just returns, and the writing task sends what remains and
    // closes the session.
    self->Wake();
    if (finished) co_return;
  }
}

// The one place that takes frames from the library and writes them to the connection, which keeps
// them in order. It gathers a batch under the lock, writes it without the lock, and sleeps when
// there is nothing to send.
asio::awaitable<void> Core::WriteLoop(std::shared_ptr<Core> self) {
  std::vector<std::byte> out;
  // The limit is checked before a frame is taken, so the last one may pass it: at 262143 bytes
  // another frame is still added. The extra 16 KiB leaves room for that.
  out.reserve(kWriteGather + 16 * 1024);
  for (;;) {
    out.clear();
    Error fail;
    bool finished = false;
    std::vector<std::shared_ptr<StreamState>> roomy;
    {
      std::lock_guard lock(self->mu_);
      if (self->closed_) co_return;
      // SendData writes through this pointer. It is valid only while the lock is held in this
      // block and is cleared before `out` is used elsewhere.
      self->send_buf_ = &out;
      while (out.size() < kWriteGather) {
        const uint8_t* d = nullptr;
        size_t before = out.size();
        ssize_t n = nghttp2_session_mem_send(self->session_, &d);
        if (n < 0) {
          fail = LibError(int(n));
          break;
        }
        if (n == 0) {
          // Zero alone does not mean that the library has run dry, since DATA frames are appended
          // by SendData and not returned. Only zero with `out` unchanged ends the gathering.
          if (out.size() == before) break;
          continue;  // DATA went out through SendData
        }
        const auto* p = reinterpret_cast<const std::byte*>(d);
        // Copied at once, as the library's memory is valid only until the next call.
        out.insert(out.end(), p, p + n);
      }
      self->send_buf_ = nullptr;
      // The library took what the window allowed: writers below the limit may go on.
      for (auto it = self->room_waiters_.begin(); it != self->room_waiters_.end();) {
        if ((*it)->out_size < kOutLimit) {
          (*it)->wants_room = false;
          roomy.push_back(std::move(*it));
          it = self->room_waiters_.erase(it);
        } else {
          ++it;
        }
      }
      // With bytes still gathered the session is not finished yet, so a last frame such as GOAWAY
      // is written before the connection closes.
      finished = out.empty() && self->Finished();
    }
    co_await self->Deliver();  // streams the sending closed (a reset, the last END_STREAM)
    for (auto& st : roomy) (void)co_await st->room.WriteMultiBuffer(OneByte());
    if (fail) {
      self->Close(fail);
      co_return;
    }
    if (finished) {
      self->Close(Error());
      co_return;
    }
    if (!out.empty()) {
      if (Error e = co_await buf::WriteAllBytes(*self->conn_, out)) {
        self->Close(e);
        co_return;
      }
      // Goes round without waiting, as more may have been queued during the write.
      continue;
    }
    if (Error e = co_await self->wake_.Wait()) co_return;
  }
}

}  // namespace detail

// ---- Stream ----

Stream::Stream(std::shared_ptr<detail::Core> core, std::shared_ptr<detail::StreamState> st)
    : core_(std::move(core)), st_(std::move(st)) {}

// Dropping the last reference ends the stream as an explicit Close would.
Stream::~Stream() { Close(); }

int32_t Stream::Id() const { return st_->id; }

// Read without the lock. On a server this works because the handler gets the Stream only after the
// request head is complete, and later fields go to the trailers.
const Request& Stream::RequestHead() const { return st_->request; }

// A copy, since fields may still be arriving. The list is complete once the body has been read to
// its end.
Headers Stream::Trailers() const {
  std::lock_guard lock(core_->mu_);
  return st_->trailers_in;
}

// Queues the response head, which can be sent once; a second call fails. With `end` the library
// gets no body provider, so the head itself carries END_STREAM and later writes are refused.
asio::awaitable<Error> Stream::Respond(Response head, bool end) {
  {
    std::lock_guard lock(core_->mu_);
    if (core_->closed_ || st_->closed) co_return pipe::ErrClosedPipe();
    if (st_->responded) co_return errors::New("http2: response head already sent");
    std::string status = std::to_string(head.status);
    std::vector<std::string> names;
    NvList nv;
    nv.Add(":status", status);
    nv.AddHeaders(head.headers, names);
    nghttp2_data_provider prd;
    if (!end) core_->SubmitBody(*st_, &prd);
    int rv = nghttp2_submit_response(core_->session_, st_->id, nv.data(), nv.size(),
                                     end ? nullptr : &prd);
    if (rv != 0) co_return LibError(rv);
    st_->responded = true;
    if (end) st_->out_end = true;
  }
  core_->Wake();
  co_return Error();
}

// The head pipe carries no data; its closing is the signal. What counts is the state found
// afterwards: a complete head wins even if the wait failed, then come a timeout, a reset, the
// session's cause and, last, a plain end.
asio::awaitable<Result<Response>> Stream::ReadResponse() {
  auto waited = co_await st_->head.ReadMultiBuffer();
  std::lock_guard lock(core_->mu_);
  if (st_->head_done) co_return st_->response;
  if (!waited && buf::IsTimeout(waited.error())) co_return Err(waited.error());
  if (st_->error_code != 0) {
    co_return Err(errors::New(
        fmt::format("http2: stream reset: {}", nghttp2_http2_strerror(st_->error_code))));
  }
  if (core_->closed_ && core_->cause_) co_return Err(core_->cause_);
  co_return Err(errors::New("http2: stream ended without a response"));
}

// Takes body data and gives its size back to the flow-control window, so the peer may send as fast
// as the reader reads.
asio::awaitable<Result<buf::MultiBuffer>> Stream::ReadMultiBuffer() {
  auto r = co_await st_->in.ReadMultiBuffer();
  if (!r) co_return r;
  bool wake = false;
  {
    std::lock_guard lock(core_->mu_);
    int32_t n = r->Len();
    // After Stream::Close the window for unread data has already been given back. With 10000 bytes
    // unread there, a read of 4000 of them finishing later must not return those 4000 again.
    if (!core_->closed_ && !st_->user_closed && n > 0) {
      st_->unread -= n;
      nghttp2_session_consume(core_->session_, st_->id, size_t(n));
      // The library holds back small window updates, so the writing task is woken only when there
      // is something to send.
      wake = nghttp2_session_want_write(core_->session_) != 0;
    }
  }
  if (wake) core_->Wake();
  co_return r;
}

// Queues data for the writing task and waits while the queue is full. Success means queued, not
// sent. The data is released on failure.
asio::awaitable<Error> Stream::WriteMultiBuffer(buf::MultiBuffer mb) {
  for (;;) {
    bool wait = false;
    {
      std::lock_guard lock(core_->mu_);
      if (core_->closed_ || st_->closed || st_->out_end || st_->user_closed || !st_->has_provider) {
        // A session that failed reports its cause. A stream still open but never given a body
        // provider gets its own message, for example when Respond has not been called. The rest
        // are closed pipes.
        Error e = core_->closed_ && core_->cause_ ? core_->cause_
                  : !st_->has_provider && !st_->closed && !st_->out_end
                      ? errors::New("http2: no body may be sent on this stream")
                      : pipe::ErrClosedPipe();
        mb.Release();
        co_return e;
      }
      // The limit is tested before adding, so a write arriving just below it is accepted whole,
      // however large, and the next one waits.
      if (st_->out_size < kOutLimit) {
        // The length must be taken before the merge moves the data out of `mb`.
        st_->out_size += size_t(mb.Len());
        st_->out = buf::MergeMulti(std::move(st_->out), std::move(mb));
        if (st_->deferred) {
          st_->deferred = false;
          nghttp2_session_resume_data(core_->session_, st_->id);
        }
      } else {
        wait = true;
        if (!st_->wants_room) {
          st_->wants_room = true;
          core_->room_waiters_.push_back(st_);
        }
      }
    }
    if (!wait) break;
    // A wake is no promise of room, as another writer may have filled the queue first, so the loop
    // checks everything again.
    auto w = co_await st_->room.ReadMultiBuffer();
    if (!w) {
      mb.Release();
      co_return w.error();
    }
    w->Release();
  }
  core_->Wake();
  co_return Error();
}

// Ends the body; what is queued still goes out first, and the trailers follow it. If the body has
// already ended, the call succeeds but its trailers are dropped.
asio::awaitable<Error> Stream::End(Headers trailers) {
  {
    std::lock_guard lock(core_->mu_);
    if (core_->closed_ || st_->closed) co_return pipe::ErrClosedPipe();
    if (st_->out_end) co_return Error();
    st_->out_end = true;
    st_->trailers_out = std::move(trailers);
    if (st_->deferred) {
      st_->deferred = false;
      nghttp2_session_resume_data(core_->session_, st_->id);
    }
  }
  core_->Wake();
  co_return Error();
}

// Covers both ReadResponse, which waits on head, and reads of the body.
void Stream::SetReadDeadline(clock::TimePoint t) {
  st_->in.SetReadDeadline(t);
  st_->head.SetReadDeadline(t);
}

// Writers wait by reading from `room`, so a read deadline there limits them. It bounds the wait
// for space in the queue, not the sending itself.
void Stream::SetWriteDeadline(clock::TimePoint t) { st_->room.SetReadDeadline(t); }

// Queues the reset; waiting readers and writers learn of it when the library reports the stream
// closed and Deliver runs.
void Stream::Reset(uint32_t code) {
  {
    std::lock_guard lock(core_->mu_);
    if (core_->closed_) return;
    core_->ResetLocked(*st_, code);
  }
  core_->Wake();
}

// Gives up the stream, ending it gently where possible. A server finishes its response before
// telling a peer that still sends to stop; a client cancels a response it has not fully received.
// Repeated calls do nothing more.
Error Stream::Close() {
  bool wake = false;
  {
    std::lock_guard lock(core_->mu_);
    if (st_->user_closed || core_->closed_ || st_->closed) {
      st_->user_closed = true;
      return Error();
    }
    st_->user_closed = true;
    wake = true;
    // Nobody will read these bytes now. Without this they would stay charged to the connection's
    // window, which the other streams share.
    if (st_->unread > 0) {
      nghttp2_session_consume(core_->session_, st_->id, size_t(st_->unread));
      st_->unread = 0;
    }
    if (core_->server_) {
      // The handler never answered, so an empty 200 goes out; the null provider makes the head end
      // the stream.
      if (!st_->responded) {
        std::string status = "200";
        NvList nv;
        nv.Add(":status", status);
        nghttp2_submit_response(core_->session_, st_->id, nv.data(), nv.size(), nullptr);
        st_->responded = true;
        st_->out_end = true;
        if (!st_->remote_ended) st_->reset_after_end = true;
      } else {
        if (!st_->out_end) st_->out_end = true;
        // If our END_STREAM has already gone out, OnFrameSend will not see it again, so the reset
        // is queued here. Otherwise it waits for that frame.
        if (st_->out_done) {
          if (!st_->remote_ended) core_->ResetLocked(*st_, NGHTTP2_NO_ERROR);
        } else {
          st_->reset_after_end = true;
        }
        if (st_->deferred) {
          st_->deferred = false;
          nghttp2_session_resume_data(core_->session_, st_->id);
        }
      }
    } else if (!st_->remote_ended) {
      core_->ResetLocked(*st_, NGHTTP2_CANCEL);
    } else if (!st_->out_end) {
      // The response is complete, so the request body is ended normally; what was queued is still
      // sent.
      st_->out_end = true;
      if (st_->deferred) {
        st_->deferred = false;
        nghttp2_session_resume_data(core_->session_, st_->id);
      }
    }
  }
  st_->in.Interrupt();
  st_->room.Interrupt();
  if (wake) core_->Wake();
  return Error();
}

// ---- Session ----

Session::Session(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}

// Does not end the session: the tasks hold the Core themselves and go on until Close is called or
// the connection ends.
Session::~Session() = default;

// Returns without waiting for the peer's SETTINGS. The library sends the client preface itself,
// ahead of the first frames.
Result<std::shared_ptr<Session>> Session::Client(std::shared_ptr<buf::Conn> conn,
                                                 asio::any_io_executor ex, Settings settings) {
  auto core = std::make_shared<detail::Core>(false, std::move(conn), ex, settings, Handler());
  if (Error e = core->Init({}, nullptr)) return Err(e);
  core->Start({});
  return std::shared_ptr<Session>(new Session(std::move(core)));
}

// `first` holds bytes already read from the connection. They must begin with the client preface,
// because the library expects to see it.
Result<std::shared_ptr<Session>> Session::Server(std::shared_ptr<buf::Conn> conn,
                                                 asio::any_io_executor ex, Handler handler,
                                                 Settings settings,
                                                 std::span<const std::byte> first) {
  auto core =
      std::make_shared<detail::Core>(true, std::move(conn), ex, settings, std::move(handler));
  if (Error e = core->Init(first, nullptr)) return Err(e);
  core->Start(first);
  return std::shared_ptr<Session>(new Session(std::move(core)));
}

// Queues the request and returns at once; the answer is awaited with Stream::ReadResponse. A
// negative id from the library is an error code.
asio::awaitable<Result<std::shared_ptr<Stream>>> Session::Open(Request req, bool end) {
  auto st = std::make_shared<detail::StreamState>();
  st->request = req;
  {
    std::lock_guard lock(core_->mu_);
    if (core_->closed_) co_return Err(core_->cause_ ? core_->cause_ : pipe::ErrClosedPipe());
    NvList nv;
    std::vector<std::string> names;
    nv.Add(":method", req.method);
    // CONNECT names only a method and an authority; HTTP/2 forbids :scheme and :path on it.
    if (req.method == "CONNECT") {
      nv.Add(":authority", req.authority);
    } else {
      nv.Add(":scheme", req.scheme);
      nv.Add(":authority", req.authority);
      nv.Add(":path", req.path);
    }
    nv.AddHeaders(req.headers, names);
    nghttp2_data_provider prd;
    if (!end) core_->SubmitBody(*st, &prd);
    int32_t id = nghttp2_submit_request(core_->session_, nullptr, nv.data(), nv.size(),
                                        end ? nullptr : &prd, st.get());
    if (id < 0) co_return Err(LibError(id));
    st->id = id;
    if (end) st->out_end = true;
    // Entered under the same lock as the submission, so the stream can be found before the writing
    // task makes the library send it.
    core_->streams_[id] = st;
  }
  core_->Wake();
  co_return std::shared_ptr<Stream>(new Stream(core_, std::move(st)));
}

asio::awaitable<Error> Session::Ping() {
  auto p = std::make_shared<pipe::Pipe>(0, true);
  {
    std::lock_guard lock(core_->mu_);
    if (core_->closed_) co_return core_->cause_ ? core_->cause_ : pipe::ErrClosedPipe();
    int rv = nghttp2_submit_ping(core_->session_, NGHTTP2_FLAG_NONE, nullptr);
    if (rv != 0) co_return LibError(rv);
    // Queued under the same lock as the submission, so that the order of pings_ matches the order
    // of the frames.
    core_->pings_.push_back(p);
  }
  core_->Wake();
  auto r = co_await p->ReadMultiBuffer();
  if (r) {
    r->Release();
    co_return Error();
  }
  // Closed by the acknowledgement; interrupted by the session's end.
  if (errors::Is(r.error(), errors::Eof())) co_return Error();
  co_return r.error();
}

// Announces that no new streams are taken while open ones may finish. A client gives 0 as the last
// stream, having handled none started by the server.
void Session::GoAway(uint32_t code) {
  {
    std::lock_guard lock(core_->mu_);
    if (core_->closed_) return;
    core_->goaway_ = true;
    int32_t last = core_->server_ ? nghttp2_session_get_last_proc_stream_id(core_->session_) : 0;
    nghttp2_submit_goaway(core_->session_, NGHTTP2_FLAG_NONE, last, code, nullptr, 0);
  }
  core_->Wake();
}

void Session::Close(Error err) { core_->Close(std::move(err)); }

bool Session::Closed() const {
  std::lock_guard lock(core_->mu_);
  return core_->closed_;
}

// Holds only for the moment of the call, as another caller may open a stream right after. With a
// limit of 100, 99 streams give true and 100 give false. On a server session the library allows no
// requests, so the answer is false.
bool Session::CanTakeNewStream() const {
  std::lock_guard lock(core_->mu_);
  if (core_->closed_ || core_->goaway_ ||
      nghttp2_session_check_request_allowed(core_->session_) == 0) {
    return false;
  }
  uint32_t limit =
      nghttp2_session_get_remote_settings(core_->session_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
  return core_->streams_.size() < limit;
}

size_t Session::ActiveStreams() const {
  std::lock_guard lock(core_->mu_);
  return core_->streams_.size();
}

// Replaces an earlier callback. If the session has already closed, it runs at once on the caller's
// thread, outside the lock, so it may call the session again.
void Session::SetOnClose(std::function<void()> fn) {
  {
    std::lock_guard lock(core_->mu_);
    if (!core_->closed_) {
      core_->on_close_ = std::move(fn);
      return;
    }
  }
  if (fn) fn();
}

// Gives an empty Error if the session ended normally.
asio::awaitable<Error> Session::Wait() {
  (void)co_await core_->ended_.Wait();
  std::lock_guard lock(core_->mu_);
  co_return core_->cause_;
}

const std::shared_ptr<buf::Conn>& Session::Conn() const { return core_->conn_; }

// ---- server entry points ----

namespace {

// Like Session::Server, but with stream 1 made from the HTTP/1.1 request. `rest` is what followed
// that request, where the client preface comes next.
Result<std::shared_ptr<Session>> ServerUpgraded(std::shared_ptr<buf::Conn> conn,
                                                asio::any_io_executor ex, Handler handler,
                                                Settings settings, const UpgradeHead& head,
                                                std::span<const std::byte> rest) {
  auto core =
      std::make_shared<detail::Core>(true, std::move(conn), ex, settings, std::move(handler));
  if (Error e = core->Init(rest, &head)) return Err(e);
  core->Start(rest);
  return detail::Core::Wrap(std::move(core));
}

// Takes a reference and a view, so callers must await it while both are still alive.
asio::awaitable<Error> Answer(buf::Conn& conn, std::string_view text) {
  co_return co_await buf::WriteAllBytes(
      conn,
      std::span<const std::byte>(reinterpret_cast<const std::byte*>(text.data()), text.size()));
}

}  // namespace

// Does no TLS itself: the connection must already deliver plain HTTP/2, starting with the client
// preface.
asio::awaitable<Error> ServeTls(std::shared_ptr<buf::Conn> conn, asio::any_io_executor ex,
                                Handler handler, Settings settings) {
  auto s = Session::Server(std::move(conn), std::move(ex), std::move(handler), settings);
  if (!s) co_return s.error();
  co_return co_await (*s)->Wait();
}

asio::awaitable<Error> ServeCleartext(std::shared_ptr<buf::Conn> conn, asio::any_io_executor ex,
                                      Handler handler, Settings settings) {
  std::vector<std::byte> data;
  std::vector<std::byte> b(16 * 1024);
  if (settings.head_timeout > clock::Duration::zero()) {
    // One fixed moment for the whole head; later reads do not extend it.
    conn->SetReadDeadline(clock::Now() + settings.head_timeout);
  }
  std::optional<UpgradeHead> head;
  for (;;) {
    // Parses from the first byte each time; an empty result means that more bytes are needed.
    head = ParseUpgradeHead(data);
    if (head) break;
    auto r = co_await conn->Read(b);
    if (!r) {
      conn->Close();
      co_return r.error();
    }
    data.insert(data.end(), b.begin(), b.begin() + std::ptrdiff_t(*r));
  }
  // The deadline was meant for the head alone, so it is replaced before the session starts
  // reading.
  conn->SetReadDeadline(clock::TimePoint{});
  std::span<const std::byte> rest = std::span<const std::byte>(data).subspan(head->consumed);
  Result<std::shared_ptr<Session>> s = Err(Error());
  switch (head->kind) {
    case UpgradeHead::Kind::kPreface:
      // Passes all the bytes and not `rest`, because the library checks the preface itself: a
      // 24-byte preface followed by an empty 9-byte SETTINGS frame goes in as 33 bytes.
      s = Session::Server(conn, ex, std::move(handler), settings, data);
      break;
    case UpgradeHead::Kind::kUpgrade: {
      // Must be written before the session starts, or the writing task could send HTTP/2 frames
      // ahead of the 101 response.
      if (Error e = co_await Answer(*conn,
                                    "HTTP/1.1 101 Switching Protocols\r\nConnection: "
                                    "Upgrade\r\nUpgrade: h2c\r\n\r\n")) {
        conn->Close();
        co_return e;
      }
      s = ServerUpgraded(conn, ex, std::move(handler), settings, *head, rest);
      break;
    }
    case UpgradeHead::Kind::kOther:
      (void)co_await Answer(*conn,
                            "HTTP/1.1 505 HTTP Version Not Supported\r\nContent-Length: "
                            "0\r\nConnection: close\r\n\r\n");
      conn->Close();
      co_return errors::New("http2: HTTP/1.1 request without an h2c upgrade");
    case UpgradeHead::Kind::kBad:
      (void)co_await Answer(
          *conn, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      conn->Close();
      co_return errors::New("http2: bad request head: " + head->error);
  }
  if (!s) {
    conn->Close();
    co_return s.error();
  }
  co_return co_await (*s)->Wait();
}

}  // namespace quarl::http2
