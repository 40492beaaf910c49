#include "app/sniff/sniff.h"

#include "common/pipe/wait.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <string_view>
#include <utility>

#include "common/buf/rw.h"
#include "common/bytespool/bytespool.h"
#include "common/clock/timer.h"
#include "common/log/log_context.h"
#include "common/session/session.h"
#include "common/strmatcher/strmatcher.h"
#include "common/task/task.h"
#include "common/sync/wait_queue.h"

namespace quarl::sniff {

namespace asio = boost::asio;

const Error& ErrUnsupportedType() {
  static const Error e = errors::New("unsupported type");
  return e;
}

const Error& ErrUnknownContent() {
  static const Error e = errors::New("unknown content");
  return e;
}

const Error& ErrTimeoutOnSniffing() {
  static const Error e = errors::New("timeout on sniffing");
  return e;
}

namespace {

// A read that ran into its deadline only tells that nothing came in time.
Error UnlessDeadline(Error err) {
  if (!err) return err;
  if (buf::IsTimeout(err)) return {};
  return err;
}

// The payloads one after another, cut at the end of `dst`.
template <class Packets>
size_t CopyPayloads(const Packets& packets, std::span<std::byte> dst) {
  size_t n = 0;
  for (const udp::Packet& p : packets) {
    auto src = p.payload.Bytes();
    size_t k = std::min(src.size(), dst.size() - n);
    if (k > 0) std::memcpy(dst.data() + n, src.data(), k);
    n += k;
    if (n == dst.size()) break;
  }
  return n;
}

// The scratch block of one sniff, back to the pool on every way out.
class Scratch {
 public:
  std::span<std::byte> Bytes() const { return block_.Bytes().first(kScratchSize); }

 private:
  bytespool::Block block_{kScratchSize};
};

// ---- reads with a deadline ----

class CachedRW final : public CachedReader {
 public:
  CachedRW(std::shared_ptr<buf::DdlReaderWriter> rw, clock::Duration interval)
      : rw_(std::move(rw)), interval_(interval) {}

  asio::awaitable<CachedRead> Read(std::span<std::byte> scratch) override {
    if (Error err = rw_->SetReadDeadline(clock::Now() + interval_))
      co_return CachedRead{.err = err};
    Result<buf::MultiBuffer> r = co_await rw_->ReadMultiBuffer();
    rw_->SetReadDeadline({});
    if (!r) co_return CachedRead{.err = UnlessDeadline(r.error())};
    if (r->IsEmpty()) co_return CachedRead{};
    mb_ = buf::MergeMulti(std::move(mb_), std::move(*r));
    co_return CachedRead{.data_read = true, .n = mb_.Copy(scratch)};
  }

  i::SessionStream ReturnRw() override {
    if (mb_.IsEmpty()) return i::StreamPtr(rw_);
    return i::StreamPtr(std::make_shared<buf::SecondDdlReaderWriter>(rw_, std::move(mb_)));
  }

 private:
  std::shared_ptr<buf::DdlReaderWriter> rw_;
  buf::MultiBuffer mb_;
  clock::Duration interval_;
};

// udp::SecondDdlReaderWriter borrows its session; this one keeps it alive as well.
class OwningSecondDdlPacketRW final : public udp::DdlPacketReaderWriter {
 public:
  OwningSecondDdlPacketRW(std::shared_ptr<udp::DdlPacketReaderWriter> rw,
                          std::vector<udp::Packet> held)
      : rw_(std::move(rw)), second_(*rw_, std::move(held)) {}
  asio::awaitable<Result<udp::Packet>> ReadPacket() override { return second_.ReadPacket(); }
  asio::awaitable<Error> WritePacket(udp::Packet p) override {
    return second_.WritePacket(std::move(p));
  }
  Error SetReadDeadline(clock::TimePoint t) override { return second_.SetReadDeadline(t); }
  Error SetWriteDeadline(clock::TimePoint t) override { return second_.SetWriteDeadline(t); }

 private:
  std::shared_ptr<udp::DdlPacketReaderWriter> rw_;
  udp::SecondDdlReaderWriter second_;
};

class CachedDdlPacketConn final : public CachedReader {
 public:
  CachedDdlPacketConn(std::shared_ptr<udp::DdlPacketReaderWriter> rw, clock::Duration interval)
      : rw_(std::move(rw)), interval_(interval) {}

  asio::awaitable<CachedRead> Read(std::span<std::byte> scratch) override {
    // A session that cannot take the deadline is read all the same: the packet is what counts.
    rw_->SetReadDeadline(clock::Now() + interval_);
    Result<udp::Packet> r = co_await rw_->ReadPacket();
    rw_->SetReadDeadline({});
    if (!r) co_return CachedRead{.err = UnlessDeadline(r.error())};
    packets_.push_back(std::move(*r));
    co_return CachedRead{.data_read = true, .n = CopyPayloads(packets_, scratch)};
  }

  i::SessionStream ReturnRw() override {
    if (packets_.empty()) return i::PacketStreamPtr(rw_);
    return i::PacketStreamPtr(std::make_shared<OwningSecondDdlPacketRW>(rw_, std::move(packets_)));
  }

 private:
  std::shared_ptr<udp::DdlPacketReaderWriter> rw_;
  std::vector<udp::Packet> packets_;
  clock::Duration interval_;
};

class CachedConn {
 public:
  CachedConn(std::shared_ptr<buf::Conn> conn, clock::Duration interval)
      : conn_(std::move(conn)), interval_(interval) {}

  asio::awaitable<CachedRead> Read(std::span<std::byte> scratch) {
    if (Error err = conn_->SetReadDeadline(clock::Now() + interval_)) {
      co_return CachedRead{.err = err};
    }
    buf::Buffer b = buf::Buffer::New();
    Result<size_t> r = co_await conn_->Read(b.Writable());
    conn_->SetReadDeadline({});
    if (!r) co_return CachedRead{.err = UnlessDeadline(r.error())};
    if (*r == 0) co_return CachedRead{};
    b.Extend(int32_t(*r));
    mb_.PushBack(std::move(b));
    co_return CachedRead{.data_read = true, .n = mb_.Copy(scratch)};
  }

  std::shared_ptr<buf::Conn> ReturnConn() {
    if (mb_.IsEmpty()) return conn_;
    return std::make_shared<buf::MbConn>(conn_, std::move(mb_));
  }

 private:
  std::shared_ptr<buf::Conn> conn_;
  buf::MultiBuffer mb_;
  clock::Duration interval_;
};

// ---- reads with a background task ----

// What a background read reports.
struct ReadReport {
  bool data_read = false;
  Error err;
};

// Shared by a wrapper and its background reads. `running` is the read lock: it is held from the
// start of a read until its report has been taken, so a pass that comes after a read finished
// unobserved still collects that read's report instead of starting another one. Each read has its
// own round; a waiter of a round whose report someone else took sees a closed channel.
template <class Cache>
struct BackgroundState {
  sync::WaitQueue queue;  // its lock guards everything below
  bool running = false;
  bool reported = false;
  uint64_t round = 0;
  ReadReport report;
  Cache cache;
};

// Takes the read lock when it is free, starting a new round; false while a read is outstanding.
template <class S>
bool TryStart(S& s) {
  std::lock_guard lock(s.queue.Mutex());
  if (s.running) return false;
  s.running = true;
  s.reported = false;
  ++s.round;
  return true;
}

// Run under the lock when a report is taken: the reader has handed it over, closed its channel
// and let go of the lock.
template <class S>
ReadReport TakeReportLocked(S& s) {
  s.reported = false;
  s.running = false;
  return std::move(s.report);
}

template <class S>
void ReportLocked(S& s, ReadReport r) {
  s.report = std::move(r);
  s.reported = true;
  s.queue.WakeAll();
}

enum class WaitEnd { kReport, kClosed, kTimedOut, kCanceled };

// Waits for the report of the outstanding read until `deadline` (none: TimePoint{}). With kReport,
// the report is in `out` and `then(state)` ran under the lock.
template <class S, class Then>
asio::awaitable<WaitEnd> WaitReport(S& s, clock::TimePoint deadline, ReadReport& out, Then then) {
  uint64_t round;
  {
    std::lock_guard lock(s.queue.Mutex());
    round = s.round;
  }
  auto over = [&s, round] { return s.round != round || !s.running || s.reported; };
  bool ok = co_await pipe::WaitUntil(s.queue, over, deadline);
  std::lock_guard lock(s.queue.Mutex());
  if (s.round == round && s.running && s.reported) {
    out = TakeReportLocked(s);
    then(s);
    co_return WaitEnd::kReport;
  }
  if (s.round != round || !s.running) co_return WaitEnd::kClosed;
  co_return ok ? WaitEnd::kTimedOut : WaitEnd::kCanceled;
}

// Returns once no background read is outstanding, collecting the report of one that is.
template <class S>
asio::awaitable<Error> WaitIdle(S& s) {
  {
    std::lock_guard lock(s.queue.Mutex());
    if (!s.running) co_return Error();
  }
  ReadReport ignored;
  WaitEnd end = co_await WaitReport(s, clock::TimePoint(), ignored, [](S&) {});
  if (end == WaitEnd::kCanceled) co_return task::ErrCanceled();
  co_return Error();
}

}  // namespace

struct CachedReadRw::State : BackgroundState<buf::MultiBuffer> {};
struct CachedPacketConn::State : BackgroundState<std::deque<udp::Packet>> {};

namespace {

asio::awaitable<void> ReadStreamOnce(std::shared_ptr<CachedReadRw::State> s,
                                     std::shared_ptr<buf::ReaderWriter> rw) {
  Result<buf::MultiBuffer> r = co_await rw->ReadMultiBuffer();
  std::lock_guard lock(s->queue.Mutex());
  if (!r) {
    ReportLocked(*s, ReadReport{.err = r.error()});
    co_return;
  }
  bool data = !r->IsEmpty();
  if (data) s->cache = buf::MergeMulti(std::move(s->cache), std::move(*r));
  ReportLocked(*s, ReadReport{.data_read = data});
}

asio::awaitable<void> ReadPacketOnce(std::shared_ptr<CachedPacketConn::State> s,
                                     std::shared_ptr<udp::PacketReaderWriter> rw) {
  Result<udp::Packet> r = co_await rw->ReadPacket();
  std::lock_guard lock(s->queue.Mutex());
  if (!r) {
    ReportLocked(*s, ReadReport{.err = r.error()});
    co_return;
  }
  s->cache.push_back(std::move(*r));
  ReportLocked(*s, ReadReport{.data_read = true});
}

// One sniff read of a background-read wrapper: starts a read unless one is outstanding, then waits
// for its report at most `interval`.
template <class S, class Start, class CopyOut>
asio::awaitable<CachedRead> BackgroundRead(const std::shared_ptr<S>& s, clock::Duration interval,
                                           Start start, CopyOut copy_out) {
  if (TryStart(*s)) start(co_await asio::this_coro::executor);
  ReadReport report;
  size_t n = 0;
  WaitEnd end = co_await WaitReport(*s, clock::Now() + interval, report, [&](S& locked) {
    if (report.data_read) n = copy_out(locked);
  });
  switch (end) {
    case WaitEnd::kReport:
      if (report.data_read) co_return CachedRead{.data_read = true, .n = n};
      co_return CachedRead{.err = report.err};
    case WaitEnd::kClosed:
    case WaitEnd::kTimedOut:
      co_return CachedRead{};
    case WaitEnd::kCanceled:
      break;
  }
  co_return CachedRead{.err = task::ErrCanceled()};
}

}  // namespace

CachedReadRw::CachedReadRw(std::shared_ptr<buf::ReaderWriter> rw, clock::Duration interval)
    : rw_(std::move(rw)), interval_(interval), state_(std::make_shared<State>()) {}

CachedReadRw::~CachedReadRw() = default;

asio::awaitable<CachedRead> CachedReadRw::Read(std::span<std::byte> scratch) {
  auto start = [this](const asio::any_io_executor& ex) {
    task::Spawn(ex, ReadStreamOnce(state_, rw_), "sniff read");
  };
  auto copy_out = [scratch](State& s) { return s.cache.Copy(scratch); };
  co_return co_await BackgroundRead(state_, interval_, start, copy_out);
}

asio::awaitable<Result<buf::MultiBuffer>> CachedReadRw::ReadMultiBuffer() {
  if (!has_read_internal_.load(std::memory_order_acquire)) {
    if (Error err = co_await WaitIdle(*state_)) co_return Err(err);
    buf::MultiBuffer mb;
    {
      std::lock_guard lock(state_->queue.Mutex());
      mb = std::move(state_->cache);
    }
    has_read_internal_.store(true, std::memory_order_release);
    if (!mb.IsEmpty()) co_return mb;
  }
  co_return co_await rw_->ReadMultiBuffer();
}

CachedPacketConn::CachedPacketConn(std::shared_ptr<udp::PacketReaderWriter> rw,
                                   clock::Duration interval)
    : rw_(std::move(rw)), interval_(interval), state_(std::make_shared<State>()) {}

CachedPacketConn::~CachedPacketConn() = default;

asio::awaitable<CachedRead> CachedPacketConn::Read(std::span<std::byte> scratch) {
  auto start = [this](const asio::any_io_executor& ex) {
    task::Spawn(ex, ReadPacketOnce(state_, rw_), "sniff read");
  };
  auto copy_out = [scratch](State& s) { return CopyPayloads(s.cache, scratch); };
  co_return co_await BackgroundRead(state_, interval_, start, copy_out);
}

asio::awaitable<Result<udp::Packet>> CachedPacketConn::ReadPacket() {
  if (!has_read_all_cache_) {
    if (Error err = co_await WaitIdle(*state_)) co_return Err(err);
    std::optional<udp::Packet> p;
    {
      std::lock_guard lock(state_->queue.Mutex());
      if (!state_->cache.empty()) {
        p = std::move(state_->cache.front());
        state_->cache.pop_front();
      }
      if (state_->cache.empty()) has_read_all_cache_ = true;
    }
    if (p) co_return std::move(*p);
  }
  co_return co_await rw_->ReadPacket();
}

// ---- the sniff itself ----

namespace {

// Which sniffers may still match and which one, if any, has claimed the data.
struct Selection {
  // Sniffers beyond the first kMaxSniffers, and bits of sniffers that do not exist, never count.
  explicit Selection(size_t sniffers)
      : candidates(sniffers >= kMaxSniffers ? 0xff : uint8_t((1u << sniffers) - 1)) {}
  uint8_t candidates;
  std::optional<size_t> locked;
};

using Answer = Result<std::unique_ptr<protocol::SniffResult>>;

// A sniffer that hands back no result at all has not decided.
Answer Ask(const ProtocolSnifferWithNetwork& s, const Context& ctx,
           std::span<const std::byte> data) {
  if (!s.sniffer) return Err(protocol::ErrNoClue());
  Answer a = s.sniffer(ctx, data);
  if (a && !*a) return Err(protocol::ErrNoClue());
  return a;
}

Answer Select(const std::vector<ProtocolSnifferWithNetwork>& sniffers, Selection& sel,
              const Context& ctx, std::span<const std::byte> data, net::Network network) {
  if (sel.locked) return Ask(sniffers[*sel.locked], ctx, data);
  size_t count = std::min(sniffers.size(), kMaxSniffers);
  for (size_t i = 0; i < count; ++i) {
    const uint8_t bit = uint8_t(1u << i);
    if (!(sel.candidates & bit)) continue;
    if (sniffers[i].network != network) {
      sel.candidates &= uint8_t(~bit);
      continue;
    }
    Answer a = Ask(sniffers[i], ctx, data);
    if (a) return a;
    if (errors::Is(a.error(), protocol::ErrNoClue())) continue;
    if (errors::Is(a.error(), protocol::ErrProtoNeedMoreData())) {
      sel.locked = i;
      sel.candidates = bit;
      return a;
    }
    sel.candidates &= uint8_t(~bit);
  }
  if (sel.candidates != 0) return Err(protocol::ErrNoClue());
  return Err(ErrUnknownContent());
}

}  // namespace

struct Sniffer::Passes {
  std::unique_ptr<protocol::SniffResult> result;
  Error err;
};

Sniffer::Sniffer(std::vector<ProtocolSnifferWithNetwork> sniffers, clock::Duration interval)
    : sniffers_(std::move(sniffers)), interval_(interval) {}

template <class R>
asio::awaitable<Sniffer::Passes> Sniffer::Run(const Context& ctx, R& reader, net::Network network,
                                              session::Info* info) const {
  Scratch scratch;
  Selection sel(sniffers_.size());
  int fruitless = 0;
  for (;;) {
    if (ctx.Done()) co_return Passes{nullptr, ctx.Err()};
    CachedRead rd = co_await reader.Read(scratch.Bytes());
    bool fruitless_pass = false;
    if (!rd.data_read) {
      if (rd.err) co_return Passes{nullptr, rd.err};
      fruitless_pass = true;
    } else {
      Answer a = Select(sniffers_, sel, ctx, scratch.Bytes().first(rd.n), network);
      if (a) co_return Passes{std::move(*a), {}};
      if (errors::Is(a.error(), protocol::ErrNoClue())) {
        fruitless_pass = true;
      } else if (errors::Is(a.error(), protocol::ErrProtoNeedMoreData())) {
        if (info) info->protocol = sniffers_[*sel.locked].protocol;
      } else {
        co_return Passes{nullptr, a.error()};
      }
    }
    if (rd.n == kScratchSize) co_return Passes{nullptr, ErrUnknownContent()};
    if (fruitless_pass && ++fruitless >= 2) co_return Passes{nullptr, ErrTimeoutOnSniffing()};
  }
}

asio::awaitable<Sniffer::Sniffed> Sniffer::Sniff(Context ctx, session::Info& info,
                                                 i::SessionStream rw) const {
  info.sniffed = true;
  const clock::TimePoint start = clock::Now();
  Sniffed out = co_await SniffWith(ctx, info, std::move(rw));
  const clock::Duration elapsed = clock::Now() - start;
  log::FromContext(ctx).Debug("SniffFlow", log::F("elapsed", elapsed));
  co_return out;
}

asio::awaitable<Sniffer::Sniffed> Sniffer::SniffWith(const Context& ctx, session::Info& info,
                                                     i::SessionStream rw) const {
  std::shared_ptr<CachedReader> reader;
  if (auto* stream = std::get_if<i::StreamPtr>(&rw); stream && *stream) {
    if (auto c = std::dynamic_pointer_cast<CachedReader>(*stream)) {
      reader = std::move(c);
    } else if (auto d = std::dynamic_pointer_cast<buf::DdlReaderWriter>(*stream)) {
      reader = std::make_shared<CachedRW>(std::move(d), interval_);
    } else {
      reader = std::make_shared<CachedReadRw>(*stream, interval_);
    }
  } else if (auto* packets = std::get_if<i::PacketStreamPtr>(&rw); packets && *packets) {
    if (auto c = std::dynamic_pointer_cast<CachedReader>(*packets)) {
      reader = std::move(c);
    } else if (auto d = std::dynamic_pointer_cast<udp::DdlPacketReaderWriter>(*packets)) {
      reader = std::make_shared<CachedDdlPacketConn>(std::move(d), interval_);
    } else {
      reader = std::make_shared<CachedPacketConn>(*packets, interval_);
    }
  }
  if (!reader) co_return Sniffed{std::move(rw), ErrUnsupportedType()};

  Passes passes = co_await Run(ctx, *reader, info.target.network, &info);
  if (passes.result) {
    info.protocol = passes.result->Protocol();
    std::string raw = passes.result->Domain();
    Result<std::string> domain = strmatcher::ToDomain(raw);
    if (domain) {
      info.sniffed_domain = std::move(*domain);
    } else {
      log::FromContext(ctx).Debug("strmatcher.ToDomain failed", log::Err(domain.error()),
                                  log::F("domain", raw));
    }
  }
  co_return Sniffed{reader->ReturnRw(), std::move(passes.err)};
}

asio::awaitable<Sniffer::ConnSniffed> Sniffer::SniffConn(Context ctx,
                                                         std::shared_ptr<buf::Conn> conn) const {
  CachedConn reader(std::move(conn), interval_);
  Passes passes = co_await Run(ctx, reader, net::Network::TCP, nullptr);
  co_return ConnSniffed{reader.ReturnConn(), std::move(passes.result), std::move(passes.err)};
}

}  // namespace quarl::sniff
