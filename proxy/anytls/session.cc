#include "proxy/anytls/session.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>
#include <tuple>
#include <utility>
#include <vector>

#include "common/buf/writer.h"
#include "common/clock/timer.h"
#include "common/log/log.h"
#include "common/task/periodic.h"
#include "common/task/task.h"

namespace quarl::anytls {

namespace asio = boost::asio;

namespace {

std::string TextOf(const buf::MultiBuffer& mb) {
  std::string s(size_t(mb.Len()), '\0');
  mb.Copy(std::as_writable_bytes(std::span(s.data(), s.size())));
  return s;
}

// The version a server-settings text announces; 1 when it names none.
int VersionOf(std::string_view text) {
  int v = 1;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.size() > 2 && line.substr(0, 2) == "v=") {
      int n = 0;
      for (char c : line.substr(2)) {
        if (c < '0' || c > '9' || n > 1000) break;
        n = n * 10 + (c - '0');
      }
      v = n;
    }
  }
  return v;
}

}  // namespace

std::string SettingsText(const PaddingScheme& scheme) {
  return fmt::format("v={}\nclient={}\npadding-md5={}", kProtocolVersion, kClientVersion,
                     scheme.Md5());
}

// ---- session ----

Session::Session(std::shared_ptr<buf::Conn> conn, asio::any_io_executor ex, uint64_t seq,
                 std::shared_ptr<const PaddingScheme> scheme,
                 std::shared_ptr<PaddingHolder> padding, std::weak_ptr<SessionClient> pool)
    : conn_(std::move(conn)),
      ex_(std::move(ex)),
      seq_(seq),
      scheme_(std::move(scheme)),
      padding_(std::move(padding)),
      pool_(std::move(pool)) {
  settings_ = NewFrame(kCmdSettings, 0, SettingsText(*scheme_));
}

Session::~Session() { settings_.Release(); }

std::shared_ptr<Session> Session::New(std::shared_ptr<buf::Conn> conn, asio::any_io_executor ex,
                                      uint64_t seq, std::shared_ptr<const PaddingScheme> scheme,
                                      std::shared_ptr<PaddingHolder> padding,
                                      std::weak_ptr<SessionClient> pool) {
  std::shared_ptr<Session> s(new Session(std::move(conn), ex, seq, std::move(scheme),
                                         std::move(padding), std::move(pool)));
  task::Spawn(ex, ReadLoop(s), "anytls session read");
  task::Spawn(ex, WriteLoop(s), "anytls session write");
  return s;
}

bool Session::IsClosed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

size_t Session::StreamCount() const {
  std::lock_guard lock(mu_);
  return streams_.size();
}

Result<std::shared_ptr<Stream>> Session::OpenStream() {
  std::shared_ptr<Stream> stream;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Err(err_);
    const uint32_t id = next_id_++;
    stream = std::make_shared<Stream>(shared_from_this(), id);
    streams_[id] = stream;
  }
  auto timer = std::make_shared<clock::Timer>(ex_, kSynAckTimeout);
  {
    std::lock_guard lock(stream->watch_mu_);
    stream->watch_ = timer;
  }
  task::Spawn(ex_, WatchSynAck(weak_from_this(), stream, std::move(timer)), "anytls synack");
  return stream;
}

void Session::StopWatch(Stream& s) {
  std::shared_ptr<clock::Timer> t;
  {
    std::lock_guard lock(s.watch_mu_);
    t = std::move(s.watch_);
  }
  if (t) asio::post(ex_, [t] { t->cancel(); });
}

void Session::Close(Error err) {
  std::map<uint32_t, std::shared_ptr<Stream>> streams;
  Error why;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    err_ = err ? err : pipe::ErrClosedPipe();
    why = err_;
    streams.swap(streams_);
  }
  for (auto& [id, s] : streams) {
    s->in_.Interrupt(why);
    StopWatch(*s);
  }
  out_.Interrupt(why);
  asio::post(ex_, [conn = conn_] { conn->Close(); });
  if (auto pool = pool_.lock()) pool->Forget(seq_);
}

std::shared_ptr<Stream> Session::Find(uint32_t id) {
  std::lock_guard lock(mu_);
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

void Session::StreamDone(uint32_t id) {
  std::shared_ptr<Stream> gone;
  bool idle = false;
  {
    std::lock_guard lock(mu_);
    auto it = streams_.find(id);
    if (it != streams_.end()) {
      gone = std::move(it->second);
      streams_.erase(it);
    }
    idle = !closed_ && streams_.empty();
  }
  if (!idle) return;
  if (auto pool = pool_.lock()) {
    pool->ReturnIdle(shared_from_this());
  } else {
    Close();
  }
}

asio::awaitable<Error> Session::Send(buf::MultiBuffer frames) {
  buf::Buffer settings;
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      frames.Release();
      co_return err_;
    }
    settings = std::move(settings_);
  }
  if (settings) {
    buf::MultiBuffer all(std::move(settings));
    frames = buf::MergeMulti(std::move(all), std::move(frames));
  }
  co_return co_await out_.WriteMultiBuffer(std::move(frames));
}

asio::awaitable<bool> Session::TrySend(buf::Buffer frame) {
  if (out_.Len() > kSessionPipeLimit) {
    frame.Release();
    co_return false;
  }
  buf::MultiBuffer one(std::move(frame));
  Error e = co_await Send(std::move(one));
  co_return !e;
}

asio::awaitable<void> Session::ReadLoop(std::shared_ptr<Session> self) {
  FrameReader frames;
  for (;;) {
    buf::Buffer b = buf::Buffer::New();
    auto n = co_await self->conn_->Read(b.Writable());
    if (!n) {
      b.Release();
      self->Close(n.error());
      break;
    }
    b.Extend(int32_t(*n));
    frames.Push(buf::MultiBuffer(std::move(b)));
    Error err;
    while (!err) {
      auto f = frames.Next();
      if (!f) break;
      err = co_await self->HandleFrame(std::move(*f));
    }
    if (err) {
      self->Close(err);
      break;
    }
  }
}

asio::awaitable<Error> Session::HandleFrame(Frame f) {
  switch (f.command) {
    case kCmdPsh: {
      auto s = Find(f.stream_id);
      if (!s) break;
      // A stream that its flow has left fails the write; the data is dropped.
      Error dropped = co_await s->in_.WriteMultiBuffer(std::move(f.data));
      (void)dropped;
      co_return Error();
    }
    case kCmdFin: {
      if (auto s = Find(f.stream_id)) {
        s->remote_fin_.store(true, std::memory_order_release);
        s->in_.Close();
      }
      break;
    }
    case kCmdSynAck: {
      auto s = Find(f.stream_id);
      if (!s) break;
      s->synack_.store(true, std::memory_order_release);
      StopWatch(*s);
      if (!f.data.IsEmpty()) {
        // The server could not open the stream; the text says why.
        s->in_.Interrupt(errors::New("anytls: stream refused by server: " + TextOf(f.data)));
      }
      break;
    }
    case kCmdAlert: {
      const std::string text = TextOf(f.data);
      log::Default().Warn("anytls: alert from server", log::F("alert", text));
      f.data.Release();
      co_return errors::New("anytls: alert from server: " + text);
    }
    case kCmdUpdatePaddingScheme: {
      auto scheme = PaddingScheme::Parse(TextOf(f.data), padding_->Limits());
      if (!scheme && errors::Is(scheme.error(), ErrPaddingSchemeTooLarge())) {
        // A server asking that much is not one to keep talking to.
        f.data.Release();
        co_return errors::Wrap("anytls: padding scheme from server refused: {}", scheme.error());
      }
      if (!scheme) {
        log::Default().Warn("anytls: padding scheme from server ignored", log::Err(scheme.error()));
      } else {
        padding_->Store(std::move(*scheme));
      }
      break;
    }
    case kCmdHeartRequest: {
      if (PeerVersion() >= 2) {
        buf::Buffer answer = NewFrame(kCmdHeartResponse, f.stream_id);
        co_await TrySend(std::move(answer));
      }
      break;
    }
    case kCmdServerSettings: {
      peer_version_.store(VersionOf(TextOf(f.data)), std::memory_order_release);
      break;
    }
    default:  // waste, heart responses, and commands this client does not know
      break;
  }
  f.data.Release();
  co_return Error();
}

namespace {

// The frames of one shaped write: those queued up to and including the first data frame. Every
// queued buffer holds exactly one frame (see Send), so its first byte is the command. The rest
// waits for the next write, so that the stream request and the user's first data leave as writes
// of their own.
buf::MultiBuffer TakeShapedWrite(buf::MultiBuffer& held) {
  auto& v = held.Buffers();
  size_t n = 0;
  while (n < v.size()) {
    const bool data = v[n].Len() > 0 && uint8_t(v[n].Bytes()[0]) == kCmdPsh;
    ++n;
    if (data) break;
  }
  buf::MultiBuffer out;
  for (size_t i = 0; i < n; ++i) out.PushBack(std::move(v[i]));
  v.erase(v.begin(), v.begin() + long(n));
  return out;
}

}  // namespace

asio::awaitable<void> Session::WriteLoop(std::shared_ptr<Session> self) {
  buf::MultiBuffer held;
  for (;;) {
    if (held.IsEmpty()) {
      auto mb = co_await self->out_.ReadMultiBuffer();
      if (!mb) break;
      held = std::move(*mb);
    }
    std::vector<int32_t> sizes;
    buf::MultiBuffer now;
    if (self->packet_ < self->scheme_->Stop()) {
      sizes = self->scheme_->Sizes(self->packet_);
      ++self->packet_;
      now = TakeShapedWrite(held);
    } else {
      now = std::move(held);
      held = buf::MultiBuffer();
    }
    Error err;
    if (sizes.empty()) {
      err = co_await self->WritePlain(std::move(now));
    } else {
      err = co_await self->WritePadded(std::move(now), std::move(sizes));
    }
    if (err) {
      self->Close(err);
      break;
    }
  }
  held.Release();
}

asio::awaitable<Error> Session::WritePlain(buf::MultiBuffer mb) {
  if (auto* w = conn_->AsWriter()) {
    co_return co_await w->WriteMultiBuffer(std::move(mb));
  }
  auto [rest, err] = co_await buf::WriteMultiBuffer(*conn_, std::move(mb));
  rest.Release();
  co_return err;
}

asio::awaitable<Error> Session::WritePadded(buf::MultiBuffer mb, std::vector<int32_t> sizes) {
  for (int32_t size : sizes) {
    if (size == kCheckMark) {
      if (mb.IsEmpty()) break;
      continue;
    }
    if (size <= 0) continue;
    const int32_t len = mb.Len();
    buf::MultiBuffer piece;
    if (len >= size) {
      piece = TakeFront(mb, size);
    } else if (len > 0) {
      // The data ends inside this piece: a waste frame fills it up, unless the room left is
      // shorter than a frame header, when the data goes alone.
      piece = std::move(mb);
      mb = buf::MultiBuffer();
      if (size - len >= kFrameHeaderSize) piece.PushBack(NewWasteFrame(size - len));
    } else {
      piece.PushBack(NewWasteFrame(std::max(size, kFrameHeaderSize)));
    }
    buf::Buffer one = buf::Buffer::NewForMinWritable(piece.Len());
    piece.Copy(one.Extend(piece.Len()));
    piece.Release();
    auto n = co_await conn_->Write(one.Bytes());
    one.Release();
    if (!n) {
      mb.Release();
      co_return n.error();
    }
  }
  if (mb.IsEmpty()) {
    mb.Release();
    co_return Error();
  }
  co_return co_await WritePlain(std::move(mb));
}

asio::awaitable<void> Session::WatchSynAck(std::weak_ptr<Session> session,
                                           std::weak_ptr<Stream> stream,
                                           std::shared_ptr<clock::Timer> timer) {
  {
    // A stop posted before this task ran found no wait to cancel: it took the timer away.
    auto st = stream.lock();
    if (!st) co_return;
    std::lock_guard lock(st->watch_mu_);
    if (st->watch_ != timer) co_return;
  }
  auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;  // cancelled: answered, finished or closed
  auto s = session.lock();
  auto st = stream.lock();
  if (!s || !st || s->PeerVersion() < 2) co_return;
  if (st->synack_.load(std::memory_order_acquire) ||
      st->finished_.load(std::memory_order_acquire) ||
      st->remote_fin_.load(std::memory_order_acquire)) {
    co_return;
  }
  log::Default().Debug("anytls: no SYNACK in time, closing the session");
  s->Close(errors::New("anytls: no SYNACK from server in time"));
}

// ---- stream ----

asio::awaitable<Result<buf::MultiBuffer>> Stream::ReadMultiBuffer() {
  co_return co_await in_.ReadMultiBuffer();
}

asio::awaitable<Error> Stream::WriteMultiBuffer(buf::MultiBuffer mb) {
  if (finished_.load(std::memory_order_acquire)) {
    mb.Release();
    co_return pipe::ErrClosedPipe();
  }
  buf::MultiBuffer frames;
  if (!syn_sent_) {
    syn_sent_ = true;
    frames.PushBack(NewFrame(kCmdSyn, id_));
  }
  for (;;) {
    buf::Buffer b = mb.PopFront();
    if (b.IsNull()) break;
    while (!b.IsEmpty()) {
      if (b.Len() <= kMaxFrameData) {
        const int32_t n = b.Len();
        PutFrameHeader(b.RetreatStart(kFrameHeaderSize).first<kFrameHeaderSize>(), kCmdPsh, id_,
                       uint16_t(n));
        frames.PushBack(std::move(b));
        break;
      }
      frames.PushBack(NewFrame(kCmdPsh, id_, b.Bytes().first(size_t(kMaxFrameData))));
      b.Advance(kMaxFrameData);
    }
    b.Release();
  }
  if (frames.IsEmpty()) co_return Error();
  co_return co_await session_->Send(std::move(frames));
}

asio::awaitable<void> Stream::Finish() {
  if (finished_.exchange(true)) co_return;
  session_->StopWatch(*this);
  // What the flow did not read is dropped, and a reading task waiting on this stream moves on.
  in_.Interrupt();
  const bool sent = co_await SendFin();
  if (!sent) session_->Close(errors::New("anytls: session stuck"));
  session_->StreamDone(id_);
}

asio::awaitable<bool> Stream::SendFin() {
  if (fin_sent_.exchange(true) || !syn_sent_ || remote_fin_.load(std::memory_order_acquire) ||
      session_->IsClosed()) {
    co_return true;
  }
  buf::Buffer fin = NewFrame(kCmdFin, id_);
  co_return co_await session_->TrySend(std::move(fin));
}

asio::awaitable<Error> Stream::CloseWrite() {
  const bool sent = co_await SendFin();
  in_.Close();
  if (!sent) session_->Close(errors::New("anytls: session stuck"));
  co_return Error();
}

// ---- pool ----

SessionClient::SessionClient(DialFunc dial, std::shared_ptr<PaddingHolder> padding,
                             PoolSettings settings)
    : dial_(std::move(dial)), padding_(std::move(padding)), settings_(settings) {
  std::tie(ctx_, cancel_) = context::WithCancel(context::Background());
}

SessionClient::~SessionClient() { Close(); }

asio::awaitable<Result<std::shared_ptr<Stream>>> SessionClient::CreateStream() {
  for (;;) {
    std::shared_ptr<Session> s;
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return Err(errors::New("anytls: client closed"));
      if (idle_.empty()) break;
      auto it = std::prev(idle_.end());
      s = std::move(it->second.session);
      idle_.erase(it);
    }
    auto stream = s->OpenStream();
    if (stream) co_return std::move(*stream);
  }
  auto conn = co_await dial_(ctx_);
  if (!conn) co_return Err(conn.error());
  auto ex = co_await asio::this_coro::executor;
  uint64_t seq = 0;
  bool start_check = false;
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      seq = next_seq_++;
      if (!check_) {
        std::weak_ptr<SessionClient> weak = weak_from_this();
        check_ = task::NewPeriodicTask(ex, settings_.check_interval, [weak] {
          if (auto p = weak.lock()) p->CheckIdle();
        });
        start_check = true;
      }
    }
  }
  if (seq == 0) {
    (*conn)->Close();
    co_return Err(errors::New("anytls: client closed"));
  }
  auto session =
      Session::New(std::move(*conn), ex, seq, padding_->Load(), padding_, weak_from_this());
  bool closed = false;
  {
    std::lock_guard lock(mu_);
    closed = closed_;
    if (!closed) sessions_[seq] = session;
    if (start_check && check_ && !closed) check_->Start();
  }
  if (closed) {
    session->Close(errors::New("anytls: client closed"));
    co_return Err(errors::New("anytls: client closed"));
  }
  co_return session->OpenStream();
}

void SessionClient::Close() {
  std::vector<std::shared_ptr<Session>> all;
  std::unique_ptr<task::PeriodicTask> check;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    for (auto& [seq, weak] : sessions_) {
      if (auto s = weak.lock()) all.push_back(std::move(s));
    }
    for (auto& [seq, idle] : idle_) all.push_back(std::move(idle.session));
    idle_.clear();
    check = std::move(check_);
  }
  cancel_(errors::New("anytls: client closed"));
  if (check) check->Close();
  for (auto& s : all) s->Close(errors::New("anytls: client closed"));
}

void SessionClient::ReturnIdle(const std::shared_ptr<Session>& s) {
  {
    std::lock_guard lock(mu_);
    if (!closed_ && !settings_.disable_reuse && sessions_.count(s->Seq())) {
      idle_[s->Seq()] = Idle{s, clock::Now()};
      return;
    }
  }
  s->Close();
}

void SessionClient::Forget(uint64_t seq) {
  std::shared_ptr<Session> gone;
  std::lock_guard lock(mu_);
  sessions_.erase(seq);
  auto it = idle_.find(seq);
  if (it != idle_.end()) {
    gone = std::move(it->second.session);
    idle_.erase(it);
  }
  // `gone` is released after the lock (declared before it).
}

void SessionClient::CheckIdle() {
  std::vector<std::shared_ptr<Session>> drop;
  {
    std::lock_guard lock(mu_);
    const clock::TimePoint now = clock::Now();
    int64_t kept = 0;
    std::vector<uint64_t> old;
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      if (kept < settings_.min_idle) {
        ++kept;
        continue;
      }
      if (now - it->second.since > settings_.idle_timeout) old.push_back(it->first);
    }
    for (uint64_t seq : old) {
      auto it = idle_.find(seq);
      drop.push_back(std::move(it->second.session));
      idle_.erase(it);
    }
  }
  for (auto& s : drop) s->Close();
}

size_t SessionClient::IdleCount() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

size_t SessionClient::SessionCount() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

std::vector<uint64_t> SessionClient::IdleSeqs() const {
  std::lock_guard lock(mu_);
  std::vector<uint64_t> out;
  for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) out.push_back(it->first);
  return out;
}

}  // namespace quarl::anytls
