#include "app/dispatcher/variants/variants.h"

#include <utility>

#include "common/log/log_context.h"

namespace quarl::variants {

namespace {

using buf::MultiBuffer;

void MarkActive(const std::shared_ptr<ActiveTime>& active) {
  if (active) active->store(clock::UnixMillis(), std::memory_order_relaxed);
}

// One coroutine per accounting, not per mix of abilities: the wrappers only forward to it.
template <class Accounting>
boost::asio::awaitable<Result<MultiBuffer>> CountRead(
    boost::asio::awaitable<Result<MultiBuffer>> read, Accounting& accounting) {
  Result<MultiBuffer> r = co_await std::move(read);
  accounting.Read(r);
  co_return r;
}

// The wrapper of `rw` with exactly the abilities `abilities` names; kMix runs over every mix.
template <class Accounting, unsigned... kMix>
i::StreamPtr WrapAs(const StreamAbilities& a, std::shared_ptr<buf::ReaderWriter> rw,
                    Accounting accounting, std::integer_sequence<unsigned, kMix...>) {
  i::StreamPtr out;
  const unsigned abilities = a.Mask();
  ((abilities == kMix && (out = std::make_shared<StreamWrapper<Accounting, kMix>>(
                              std::move(rw), a, std::move(accounting)),
                          true)) ||
   ...);
  return out;
}

template <class Accounting>
i::StreamPtr WrapStream(std::shared_ptr<buf::ReaderWriter> rw, Accounting accounting) {
  const StreamAbilities abilities = FindStreamAbilities(*rw);
  return WrapAs(abilities, std::move(rw), std::move(accounting),
                std::make_integer_sequence<unsigned, kAllStreamAbilities + 1>());
}

}  // namespace

unsigned StreamAbilities::Mask() const noexcept {
  unsigned abilities = 0;
  if (deadliner != nullptr) abilities |= kReadDeadline;
  if (timeout_reader != nullptr) abilities |= kTimeoutRead;
  if (closer != nullptr) abilities |= kClose;
  return abilities;
}

StreamAbilities FindStreamAbilities(buf::ReaderWriter& rw) {
  return {.deadliner = rw.AsReadDeadliner(),
          .timeout_reader = rw.AsTimeoutReader(),
          .closer = rw.AsCloser()};
}

template <class Accounting, unsigned kAbilities>
StreamWrapper<Accounting, kAbilities>::StreamWrapper(std::shared_ptr<buf::ReaderWriter> rw,
                                                     const StreamAbilities& abilities,
                                                     Accounting accounting)
    : detail::PassClose<kAbilities>(std::move(rw), abilities), accounting_(std::move(accounting)) {}

template <class Accounting, unsigned kAbilities>
boost::asio::awaitable<Error> StreamWrapper<Accounting, kAbilities>::WriteMultiBuffer(
    MultiBuffer mb) {
  accounting_.Write(mb);
  return this->rw_->WriteMultiBuffer(std::move(mb));
}

template <class Accounting, unsigned kAbilities>
boost::asio::awaitable<Error> StreamWrapper<Accounting, kAbilities>::CloseWrite() {
  accounting_.CloseWrite();
  return this->rw_->CloseWrite();
}

template <class Accounting, unsigned kAbilities>
boost::asio::awaitable<Result<MultiBuffer>> StreamWrapper<Accounting, kAbilities>::Counted(
    boost::asio::awaitable<Result<MultiBuffer>> read) {
  return CountRead(std::move(read), accounting_);
}

// Every accounting with every mix of abilities.
static_assert(kAllStreamAbilities == 7, "one line per mix below");
template class StreamWrapper<TimeoutAccounting, 0>;
template class StreamWrapper<TimeoutAccounting, 1>;
template class StreamWrapper<TimeoutAccounting, 2>;
template class StreamWrapper<TimeoutAccounting, 3>;
template class StreamWrapper<TimeoutAccounting, 4>;
template class StreamWrapper<TimeoutAccounting, 5>;
template class StreamWrapper<TimeoutAccounting, 6>;
template class StreamWrapper<TimeoutAccounting, 7>;
template class StreamWrapper<StatsAccounting, 0>;
template class StreamWrapper<StatsAccounting, 1>;
template class StreamWrapper<StatsAccounting, 2>;
template class StreamWrapper<StatsAccounting, 3>;
template class StreamWrapper<StatsAccounting, 4>;
template class StreamWrapper<StatsAccounting, 5>;
template class StreamWrapper<StatsAccounting, 6>;
template class StreamWrapper<StatsAccounting, 7>;

void TimeoutAccounting::Read(const Result<MultiBuffer>& r) {
  if (r) {
    if (!r->IsEmpty()) idle_->Update();
    return;
  }
  if (!errors::Is(r.error(), errors::Eof())) return;
  if (auto d = timeout_->DownLinkOnlyTimeout(); d != clock::Duration::zero()) {
    log::FromContext(ctx_).Debug("setting downlink only timeout");
    idle_->SetTimeout(d);
  }
}

void TimeoutAccounting::CloseWrite() {
  if (auto d = timeout_->UpLinkOnlyTimeout(); d != clock::Duration::zero()) {
    log::FromContext(ctx_).Debug("setting uplink only timeout");
    idle_->SetTimeout(d);
  }
}

void StatsAccounting::Write(const MultiBuffer& mb) {
  down_->DownTraffic(static_cast<uint64_t>(mb.Len()));
  MarkActive(active_);
}

void StatsAccounting::Pulled(int64_t n, bool read) {
  if (n <= 0) return;
  if (read) {
    up_->UpTraffic(static_cast<uint64_t>(n));
    return;
  }
  down_->DownTraffic(static_cast<uint64_t>(n));
  MarkActive(active_);
}

boost::asio::awaitable<Result<udp::Packet>> TimeoutPacketConn::ReadPacket() {
  Result<udp::Packet> r = co_await rw_->ReadPacket();
  if (r) idle_->Update();
  co_return r;
}

boost::asio::awaitable<Result<udp::Packet>> StatsPacketConn::ReadPacket() {
  Result<udp::Packet> r = co_await rw_->ReadPacket();
  if (r) up_->UpTraffic(static_cast<uint64_t>(r->payload.Len()));
  co_return r;
}
boost::asio::awaitable<Error> StatsPacketConn::WritePacket(udp::Packet p) {
  down_->DownTraffic(static_cast<uint64_t>(p.payload.Len()));
  MarkActive(active_);
  co_return co_await rw_->WritePacket(std::move(p));
}

i::SessionStream WrapTimeout(i::SessionStream rw, const i::TimeoutSetting* timeout,
                             std::shared_ptr<signal::ActivityChecker> idle, bool up_only,
                             const Context& ctx) {
  if (auto* s = std::get_if<i::StreamPtr>(&rw)) {
    return WrapStream(std::move(*s), TimeoutAccounting(timeout, std::move(idle), up_only, ctx));
  }
  auto& p = std::get<i::PacketStreamPtr>(rw);
  return i::PacketStreamPtr(std::make_shared<TimeoutPacketConn>(std::move(idle), std::move(p)));
}

i::StreamPtr WrapStats(i::StreamPtr rw, std::shared_ptr<session::UpCounter> up,
                       std::shared_ptr<session::DownCounter> down,
                       std::shared_ptr<ActiveTime> active) {
  return WrapStream(std::move(rw),
                    StatsAccounting(std::move(up), std::move(down), std::move(active)));
}

i::SessionStream WrapStats(i::SessionStream rw, std::shared_ptr<session::UpCounter> up,
                           std::shared_ptr<session::DownCounter> down,
                           std::shared_ptr<ActiveTime> active) {
  if (auto* s = std::get_if<i::StreamPtr>(&rw)) {
    return WrapStats(std::move(*s), std::move(up), std::move(down), std::move(active));
  }
  auto& p = std::get<i::PacketStreamPtr>(rw);
  return i::PacketStreamPtr(std::make_shared<StatsPacketConn>(std::move(p), std::move(up),
                                                              std::move(down), std::move(active)));
}

}  // namespace quarl::variants
