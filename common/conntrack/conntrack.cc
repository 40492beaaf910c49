#include "common/conntrack/conntrack.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <tuple>

#include "common/buf/io.h"
#include "common/sync/wait_queue.h"

namespace quarl::conntrack {

namespace asio = boost::asio;

Tracker::Tracker() { std::tie(base_, cancel_) = context::WithCancel(Context()); }

std::shared_ptr<Tracker> Tracker::New() {
  auto t = std::make_shared<Tracker>();
  t->base_ =
      context::WithValue(t->base_, kTrackerKey, std::make_shared<const TrackerRef>(TrackerRef{t}));
  return t;
}

Tracker::~Tracker() { cancel_(); }

bool Tracker::Track(const std::shared_ptr<buf::Conn>& conn, const task::Executor& ex) {
  if (!conn) return true;
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      if (entries_.size() >= sweep_at_) {
        std::erase_if(entries_, [](const Entry& e) { return e.conn.expired(); });
        sweep_at_ = std::max<size_t>(64, 2 * entries_.size());
      }
      entries_.push_back(Entry{conn, ex});
      return true;
    }
  }
  conn->Close();
  return false;
}

Tracker::Session::Session(std::shared_ptr<Tracker> t) : tracker_(std::move(t)) {
  if (tracker_) tracker_->sessions_.fetch_add(1);
}

Tracker::Session& Tracker::Session::operator=(Session&& o) noexcept {
  if (this != &o) {
    if (tracker_) tracker_->SessionEnded();
    tracker_ = std::move(o.tracker_);
  }
  return *this;
}

Tracker::Session::~Session() {
  if (tracker_) tracker_->SessionEnded();
}

void Tracker::SessionEnded() {
  if (sessions_.fetch_sub(1) == 1) {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }
}

bool Tracker::CloseAll(std::chrono::milliseconds bound) {
  std::vector<Entry> entries;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    entries.swap(entries_);
  }
  // Dials and waits of the sessions end with their contexts; relays end with their sockets.
  cancel_(errors::New("instance closed"));
  std::vector<std::pair<std::shared_ptr<buf::Conn>, task::Executor>> live;
  for (auto& e : entries) {
    if (auto c = e.conn.lock()) live.emplace_back(std::move(c), std::move(e.ex));
  }
  entries.clear();
  for (auto& [conn, ex] : live) {
    // This thread runs its loop: no other thread touches it while we do, and a posted close
    // would not run before the wait below gave up.
    if (sync::detail::RunsOnThisThread(asio::query(ex, asio::execution::context))) {
      conn->Close();
      continue;
    }
    {
      std::lock_guard lock(mu_);
      ++closes_pending_;
    }
    boost::asio::post(ex, [self = shared_from_this(), c = std::weak_ptr<buf::Conn>(conn)] {
      if (auto conn = c.lock()) conn->Close();
      std::lock_guard lock(self->mu_);
      if (--self->closes_pending_ == 0) self->cv_.notify_all();
    });
  }
  // The posted closes hold the connections weakly: one whose task ends meanwhile goes with it.
  live.clear();
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, bound,
                      [this] { return closes_pending_ == 0 && sessions_.load() == 0; });
}

size_t Tracker::Connections() const {
  std::lock_guard lock(mu_);
  return std::count_if(entries_.begin(), entries_.end(),
                       [](const Entry& e) { return !e.conn.expired(); });
}

bool TrackIn(const Context& ctx, const std::shared_ptr<buf::Conn>& conn, const task::Executor& ex) {
  auto ref = ctx.Value(kTrackerKey);
  if (!ref) return true;
  auto t = ref->tracker.lock();
  // An instance that is gone has closed what it tracked; what comes late is closed too.
  if (!t) {
    conn->Close();
    return false;
  }
  return t->Track(conn, ex);
}

}  // namespace quarl::conntrack
