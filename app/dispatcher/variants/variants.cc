#include "app/dispatcher/variants/variants.h"

#include "common/log/log_context.h"

namespace quarl::variants {

namespace {

using buf::MultiBuffer;

void ReportIfData(const Result<MultiBuffer>& r, signal::ActivityChecker& idle) {
  if (r && !r->IsEmpty()) idle.Update();
}

// The read path shared by both stream time-out wrappers.
template <class RW>
boost::asio::awaitable<Result<MultiBuffer>> TimeoutRead(RW& rw, const i::TimeoutSetting& timeout,
                                                        signal::ActivityChecker& idle,
                                                        const Context& ctx) {
  Result<MultiBuffer> r = co_await rw.ReadMultiBuffer();
  ReportIfData(r, idle);
  if (!r && errors::Is(r.error(), errors::Eof())) {
    if (auto d = timeout.DownLinkOnlyTimeout(); d != clock::Duration::zero()) {
      log::FromContext(ctx).Debug("setting downlink only timeout");
      idle.SetTimeout(d);
    }
  }
  co_return r;
}

template <class RW>
boost::asio::awaitable<Error> TimeoutCloseWrite(RW& rw, const i::TimeoutSetting& timeout,
                                                signal::ActivityChecker& idle, const Context& ctx) {
  if (auto d = timeout.UpLinkOnlyTimeout(); d != clock::Duration::zero()) {
    log::FromContext(ctx).Debug("setting uplink only timeout");
    idle.SetTimeout(d);
  }
  co_return co_await rw.CloseWrite();
}

void MarkActive(const std::shared_ptr<ActiveTime>& active) {
  if (active) active->store(clock::UnixMillis(), std::memory_order_relaxed);
}

template <class RW>
boost::asio::awaitable<Result<MultiBuffer>> StatsRead(RW& rw, session::UpCounter& up) {
  Result<MultiBuffer> r = co_await rw.ReadMultiBuffer();
  up.UpTraffic(r ? static_cast<uint64_t>(r->Len()) : 0);
  co_return r;
}

template <class RW>
boost::asio::awaitable<Error> StatsWrite(RW& rw, session::DownCounter& down,
                                         const std::shared_ptr<ActiveTime>& active,
                                         MultiBuffer mb) {
  down.DownTraffic(static_cast<uint64_t>(mb.Len()));
  MarkActive(active);
  co_return co_await rw.WriteMultiBuffer(std::move(mb));
}

}  // namespace

boost::asio::awaitable<Result<MultiBuffer>> TimeoutReaderWriter::ReadMultiBuffer() {
  return TimeoutRead(*rw_, *timeout_, *idle_, ctx_);
}
boost::asio::awaitable<Error> TimeoutReaderWriter::WriteMultiBuffer(MultiBuffer mb) {
  if (!up_only_) idle_->Update();
  return rw_->WriteMultiBuffer(std::move(mb));
}
boost::asio::awaitable<Error> TimeoutReaderWriter::CloseWrite() {
  return TimeoutCloseWrite(*rw_, *timeout_, *idle_, ctx_);
}

boost::asio::awaitable<Result<MultiBuffer>> TimeoutDeadlineRW::ReadMultiBuffer() {
  return TimeoutRead(*rw_, *timeout_, *idle_, ctx_);
}
boost::asio::awaitable<Error> TimeoutDeadlineRW::WriteMultiBuffer(MultiBuffer mb) {
  if (!up_only_) idle_->Update();
  return rw_->WriteMultiBuffer(std::move(mb));
}
boost::asio::awaitable<Error> TimeoutDeadlineRW::CloseWrite() {
  return TimeoutCloseWrite(*rw_, *timeout_, *idle_, ctx_);
}

boost::asio::awaitable<Result<udp::Packet>> TimeoutPacketConn::ReadPacket() {
  Result<udp::Packet> r = co_await rw_->ReadPacket();
  if (r) idle_->Update();
  co_return r;
}

boost::asio::awaitable<Result<MultiBuffer>> StatsReaderWriter::ReadMultiBuffer() {
  return StatsRead(*rw_, *up_);
}
boost::asio::awaitable<Error> StatsReaderWriter::WriteMultiBuffer(MultiBuffer mb) {
  return StatsWrite(*rw_, *down_, active_, std::move(mb));
}

boost::asio::awaitable<Result<MultiBuffer>> StatsDeadlineRW::ReadMultiBuffer() {
  return StatsRead(*rw_, *up_);
}
boost::asio::awaitable<Error> StatsDeadlineRW::WriteMultiBuffer(MultiBuffer mb) {
  return StatsWrite(*rw_, *down_, active_, std::move(mb));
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
    if (auto d = std::dynamic_pointer_cast<buf::DdlReaderWriter>(*s)) {
      return i::StreamPtr(std::make_shared<TimeoutDeadlineRW>(std::move(d), timeout,
                                                              std::move(idle), up_only, ctx));
    }
    return i::StreamPtr(std::make_shared<TimeoutReaderWriter>(std::move(*s), timeout,
                                                              std::move(idle), up_only, ctx));
  }
  auto& p = std::get<i::PacketStreamPtr>(rw);
  return i::PacketStreamPtr(std::make_shared<TimeoutPacketConn>(std::move(idle), std::move(p)));
}

i::StreamPtr WrapStats(i::StreamPtr rw, std::shared_ptr<session::UpCounter> up,
                       std::shared_ptr<session::DownCounter> down,
                       std::shared_ptr<ActiveTime> active) {
  if (auto d = std::dynamic_pointer_cast<buf::DdlReaderWriter>(rw)) {
    return std::make_shared<StatsDeadlineRW>(std::move(d), std::move(up), std::move(down),
                                             std::move(active));
  }
  return std::make_shared<StatsReaderWriter>(std::move(rw), std::move(up), std::move(down),
                                             std::move(active));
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
