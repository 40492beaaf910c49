/*
 * Turns the core's connection status, the cards' visibility and the sampling period into at most
 * one open stream, and the stream's messages into figures, series and a node list. A connect runs
 * OnConnected, which opens the stream and then starts loading the tag sets that IsActive consults.
 * Coroutines suspend at core calls, so state is checked again after the wait: opening_ keeps two
 * opens apart, generation_ ties an end signal to its stream, and epoch_ tells a sample from before
 * a disconnect. CancelStream is where a held stream is let go.
 */
#include "ui/app/home/realtime_speed_notifier.h"

#include "common/clock/clock.h"
#include "ui/utils/log.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace corvane::home {
namespace {

using kivo::grpcservice::StatsResponse;
using runtime::Task;

utils::LoggerWrapper& Log() { return utils::Logger(); }

// The handler row's id in a tag: the whole tag, or the decimal number after its last "-".
std::optional<int64_t> RowId(const std::string& tag) {
  const size_t dash = tag.rfind('-');
  const std::string_view digits =
      dash == std::string::npos ? std::string_view(tag) : std::string_view(tag).substr(dash + 1);
  int64_t id = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  // The number must fill the rest of the tag: "34" and "x-34" both give 34, while "x-34b", "x-"
  // and a value too large for int64_t give nothing.
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
    return std::nullopt;
  }
  return id;
}

int64_t PerSecond(uint64_t bytes, double interval) {
  // The negated comparison also catches a NaN interval, which a plain test for zero or less would
  // let through to the division.
  if (!(interval > 0)) return 0;
  return static_cast<int64_t>(std::llround(static_cast<double>(bytes) / interval));
}

}  // namespace

RealtimeSpeedNotifier::RealtimeSpeedNotifier(runtime::Loop& loop, StatsCore& core)
    : Notifier(loop), core_(core) {
  status_conn_ = core_.statusStream().Listen([this](const tm::QuarlStatus& s) { OnStatus(s); });
  in_use_conn_ =
      core_.handlerBeingUsedStream().Listen([this](const kivo::grpcservice::HandlerBeingUsed& m) {
        selected_handlers_[m.selector()] = std::set<std::string>(m.tags().begin(), m.tags().end());
      });
}

RealtimeSpeedNotifier::~RealtimeSpeedNotifier() { dispose(); }

void RealtimeSpeedNotifier::dispose() {
  // Set first, because a coroutine that resumes later reads it to drop its result. The destructor
  // calls this again after an explicit dispose(), and then finds nothing left to release.
  disposed_ = true;
  status_conn_.disconnect();
  in_use_conn_.disconnect();
  CancelStream();
}

void RealtimeSpeedNotifier::OnStatus(tm::QuarlStatus status) {
  if (status == tm::QuarlStatus::connected) {
    Start(OnConnected(), "stats connected");
    return;
  }
  if (status != tm::QuarlStatus::disconnected) return;
  ++epoch_;
  upload_speed_.reset();
  download_speed_.reset();
  memory_.reset();
  connections_.reset();
  upload_series_.Clear();
  download_series_.Clear();
  memory_series_.Clear();
  connections_series_.Clear();
  active_nodes_.clear();
  CancelStream();
  NotifyListeners();
}

Task<void> RealtimeSpeedNotifier::OnConnected() {
  // The stream opens before the tag sets are asked for, so an early sample may find no active
  // node; its bytes still count in the totals.
  co_await StartStream();
  Start(FetchOutboundTags(), "outbound tags");
  Start(FetchSelectedHandlers(), "selected handlers");
}

Task<void> RealtimeSpeedNotifier::FetchOutboundTags() {
  auto got = co_await core_.outboundHandlers();
  if (got) outbound_tags_ = std::set<std::string>(got->begin(), got->end());
}

Task<void> RealtimeSpeedNotifier::FetchSelectedHandlers() {
  auto got = co_await core_.selectedHandlers();
  if (!got) co_return;
  std::map<std::string, std::set<std::string>> sets;
  for (const auto& [selector, tags] : *got) sets[selector] = {tags.begin(), tags.end()};
  selected_handlers_ = std::move(sets);
}

Task<void> RealtimeSpeedNotifier::StartStream() {
  if (!visible_ || stream_ || opening_ || disposed_) co_return;
  // stream_ is still empty while the call below is suspended, so this flag turns away a second
  // start. It is cleared on failure too, or no later start would get through.
  opening_ = true;
  auto got = co_await core_.outboundStatsStream(static_cast<uint32_t>(interval_));
  opening_ = false;
  if (!got) {
    Log().E("error starting speed stream", got.error().Message());
    co_return;
  }
  StatsStream stream = std::move(*got);
  // Hidden, disconnected or restarted while the stream was being opened: it is not wanted.
  if (!visible_ || stream_ || disposed_ || core_.status() != tm::QuarlStatus::connected) {
    stream->Cancel();
    co_return;
  }
  stream_ = std::move(stream);
  // The end signal carries this number, so an end posted by an earlier stream cannot close its
  // successor.
  const uint64_t generation = ++generation_;
  stream_values_ = stream_->Values().Listen(
      [this](const StatsResponse& m) { Start(process(m), "stats sample"); });
  stream_error_ = stream_->OnError(
      [](const quarl::Error& e) { Log().E("error in speed stream", e.Message()); });
  stream_done_ = stream_->Values().OnDone([this, generation] {
    runtime::OwnerRef alive = Owner();
    // Let go of the stream on the next turn, not inside its own end signal.
    GetLoop().Post([this, alive, generation] {
      if (!alive.expired()) OnStreamEnd(generation);
    });
  });
  Log().D("speed stream started");
}

void RealtimeSpeedNotifier::OnStreamEnd(uint64_t generation) {
  if (generation != generation_ || !stream_) return;
  if (!stream_->Failure()) Log().D("speed stream done");
  CancelStream();
}

void RealtimeSpeedNotifier::CancelStream() {
  // The listeners go first, so that nothing Cancel() sets off can reach them.
  stream_values_.disconnect();
  stream_error_.disconnect();
  stream_done_.disconnect();
  if (stream_) stream_->Cancel();
  stream_.reset();
}

bool RealtimeSpeedNotifier::IsActive(const std::string& tag) const {
  if (outbound_tags_.count(tag) > 0) return true;
  for (const auto& [selector, tags] : selected_handlers_) {
    if (tags.count(tag) > 0) return true;
  }
  return false;
}

// The sample is taken by value because its entries are read after suspensions, when the caller's
// object may be gone. Memory and connections are recorded before the first co_await, so their
// points keep the order in which samples are handled, however long the lookups take.
Task<void> RealtimeSpeedNotifier::process(StatsResponse sample) {
  const uint64_t epoch = epoch_;
  const WallTime now = quarl::clock::WallNow();
  memory_ = static_cast<int64_t>(sample.memory());
  memory_series_.Add({*memory_, now});
  connections_ = sample.connections();
  connections_series_.Add({*connections_, now});

  std::vector<outbound::NodeInfo> nodes;
  uint64_t up_total = 0;
  uint64_t down_total = 0;
  double longest = 0.0;
  for (const auto& entry : sample.stats()) {
    const std::string& tag = entry.id();
    if (tag == "direct" || tag == "dns") continue;
    // 3000 bytes up over 2 s and 1000 over 3 s make 4000 over the longest interval, 3 s, so 1333
    // per second; the first node's own figure is 3000 / 2 = 1500.
    longest = std::max(longest, static_cast<double>(entry.interval()));
    up_total += entry.up();
    down_total += entry.down();
    const outbound::NodeMetrics metrics{
        .rate = static_cast<int64_t>(entry.rate()),
        .latency = static_cast<int64_t>(entry.ping()),
        .upload = PerSecond(entry.up(), entry.interval()),
        .download = PerSecond(entry.down(), entry.interval()),
    };
    if (!IsActive(tag)) continue;
    // A node already shown keeps its name, address and row and takes new metrics, which spares two
    // core calls. The search is repeated for each entry, since active_nodes_ may be replaced while
    // an earlier entry waits.
    const auto known = std::find_if(active_nodes_.begin(), active_nodes_.end(),
                                    [&](const outbound::NodeInfo& n) { return n.tag == tag; });
    if (known != active_nodes_.end()) {
      outbound::NodeInfo node = *known;
      node.metrics = metrics;
      nodes.push_back(std::move(node));
      continue;
    }
    const std::string name = co_await core_.getHandlerName(tag);
    std::optional<database::OutboundHandler> row;
    if (const std::optional<int64_t> id = RowId(tag)) {
      auto got = co_await core_.getHandlerById(*id);
      if (got) row = std::move(*got);
    }
    // Both lookups can outlast a disconnect or dispose(); going on would bring back nodes that
    // OnStatus has cleared.
    if (epoch != epoch_ || disposed_) co_return;
    if (!row) {
      Log().W("handler not found: " + tag);
      continue;
    }
    outbound::NodeInfo node;
    node.tag = tag;
    node.name = name;
    node.address = row->serverIp.empty() ? row->address() : row->serverIp;
    node.icon = row->countryIconAsset();
    node.handler = std::move(*row);
    node.metrics = metrics;
    nodes.push_back(std::move(node));
  }
  if (epoch != epoch_ || disposed_) co_return;
  // With no positive interval there is nothing to divide by: the last speeds stay and their series
  // get no point.
  if (longest > 0) {
    // Truncated toward zero, as the totals are whole bytes.
    upload_speed_ = static_cast<int64_t>(static_cast<double>(up_total) / longest);
    upload_series_.Add({*upload_speed_, now});
    download_speed_ = static_cast<int64_t>(static_cast<double>(down_total) / longest);
    download_series_.Add({*download_speed_, now});
  }
  std::stable_sort(
      nodes.begin(), nodes.end(),
      [](const outbound::NodeInfo& a, const outbound::NodeInfo& b) { return a.name > b.name; });
  active_nodes_ = std::move(nodes);
  NotifyListeners();
}

Task<void> RealtimeSpeedNotifier::setSampleIntervalSeconds(int seconds) {
  const int clamped = std::clamp(seconds, 1, 60);
  if (clamped == interval_) co_return;
  interval_ = clamped;
  // The old stream must go first, as StartStream returns at once while stream_ is set. With none
  // open, the period is just kept for the next start.
  if (stream_) {
    CancelStream();
    if (visible_ && core_.status() == tm::QuarlStatus::connected) co_await StartStream();
  }
  NotifyListeners();
}

void RealtimeSpeedNotifier::setStatsWidgetsVisible(bool visible) {
  if (visible == visible_) return;
  visible_ = visible;
  if (!visible) {
    CancelStream();
    NotifyListeners();
    return;
  }
  if (core_.status() == tm::QuarlStatus::connected) Start(StartStream(), "stats visible");
}

void RealtimeSpeedNotifier::demo() { Start(Demo(), "stats demo"); }

Task<void> RealtimeSpeedNotifier::Demo() {
  for (int i = 0; i < 10; ++i) {
    if (i > 0) co_await GetLoop().Sleep(std::chrono::seconds(1));
    StatsResponse sample;
    sample.set_connections(1000);
    sample.set_memory(1000);
    // No interval is set, so it reads as 0: the demonstration adds memory and connection points
    // but no speeds.
    auto* entry = sample.add_stats();
    entry->set_id("node-" + std::to_string(i));
    entry->set_up(100000);
    entry->set_down(10000000);
    entry->set_rate(10000000);
    entry->set_ping(1000000);
    co_await process(std::move(sample));
  }
}

}  // namespace corvane::home
