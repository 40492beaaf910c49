#include "common/context/context.h"

#include "common/clock/timer.h"
#include "common/context/wait.h"
#include "common/task/task.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <vector>

namespace quarl::context {

const Error& Canceled() {
  static const Error e = errors::New("context canceled");
  return e;
}

const Error& DeadlineExceeded() {
  static const Error e = errors::New("context deadline exceeded");
  return e;
}

namespace detail {

// The cancellable part of a context: owned by the context that WithCancel/WithDeadline made and
// shared by the value contexts stacked on it. Its queue's lock guards every mutable field.
struct Canceler : std::enable_shared_from_this<Canceler> {
  sync::WaitQueue queue;
  std::atomic<bool> done{false};
  Error err;
  Error cause;
  std::optional<clock::TimePoint> deadline;  // own deadline, fixed at creation
  Error deadline_cause;
  std::shared_ptr<Canceler> parent;  // nearest cancellable ancestor
  // The cancellable children, linked through their own sibling fields rather than kept in a
  // container: most contexts have none or one, and a hash table cost every session a node and a
  // bucket array. `first_child` is guarded by this queue's lock, a child's sibling fields and
  // `linked` by its parent's.
  Canceler* first_child = nullptr;
  Canceler* prev_sibling = nullptr;
  Canceler* next_sibling = nullptr;
  bool linked = false;
  struct After {
    boost::asio::any_io_executor ex;
    std::function<void()> fn;
    std::shared_ptr<DeadlineWatch> watch;  // only under a deadline
  };
  // In the order they were registered; most contexts have none or one (a session's relay
  // watches its end), which lives in the canceler's own block.
  using AfterList = boost::container::small_vector<std::pair<uint64_t, After>, 1>;
  AfterList after;
  uint64_t next_id = 1;

  ~Canceler();

  // With this queue's lock held.
  void LinkChild(Canceler* k) {
    k->prev_sibling = nullptr;
    k->next_sibling = first_child;
    if (first_child) first_child->prev_sibling = k;
    first_child = k;
    k->linked = true;
  }
  void UnlinkChild(Canceler* k) {
    if (!k->linked) return;
    if (k->prev_sibling) {
      k->prev_sibling->next_sibling = k->next_sibling;
    } else {
      first_child = k->next_sibling;
    }
    if (k->next_sibling) k->next_sibling->prev_sibling = k->prev_sibling;
    k->prev_sibling = k->next_sibling = nullptr;
    k->linked = false;
  }
};

struct State {
  std::shared_ptr<const State> parent;
  const void* key = nullptr;
  std::shared_ptr<void> value;
  // None: never cancelled. It does not own the canceler: that lives in the block of the
  // cancellable context that made it (CancelNode), which this state or one of its ancestors is,
  // so the chain of parents keeps it alive, and copying the pointer down the chain counts nothing.
  std::shared_ptr<Canceler> canceler;
  std::optional<clock::TimePoint> deadline;  // earliest in the chain
};

// A cancellable context in one allocation: its canceler and its state. The canceler is the
// block's owner for the cancel function and the waits (shared_from_this); the state is handed out
// as an aliasing pointer into the same block.
struct CancelNode final : Canceler {
  State state;
};

namespace {

sync::WaitQueue& NeverQueue() {
  // Leaked on purpose: waits on a context that can never end outlive every static.
  static auto* q = new sync::WaitQueue();
  return *q;
}

void Cancel(const std::shared_ptr<Canceler>& c, const Error& err, const Error& cause) {
  std::vector<std::shared_ptr<Canceler>> kids;
  Canceler::AfterList after;
  {
    std::lock_guard lock(c->queue.Mutex());
    if (c->done.load(std::memory_order_relaxed)) return;
    c->err = err;
    c->cause = cause ? cause : err;
    c->done.store(true, std::memory_order_release);
    while (Canceler* k = c->first_child) {
      // A child whose last owner is gone is being destroyed and waits for this lock to unlink
      // itself: it finds itself unlinked already.
      if (auto alive = k->weak_from_this().lock()) kids.push_back(std::move(alive));
      c->UnlinkChild(k);
    }
    after.swap(c->after);
    c->queue.WakeAll();
  }
  if (c->parent) {
    std::lock_guard lock(c->parent->queue.Mutex());
    c->parent->UnlinkChild(c.get());
  }
  for (auto& k : kids) Cancel(k, err, c->cause);
  for (auto& [_, a] : after) {
    // The watch's timer belongs to the function's executor: drop it there.
    boost::asio::post(a.ex, [fn = std::move(a.fn), watch = std::move(a.watch)]() mutable {
      watch.reset();
      fn();
    });
  }
}

// Deadlines are also checked when asked, so a context past its deadline reads as done even
// before its timer has fired.
void Poll(const State& s) {
  if (!s.canceler || !s.deadline) return;
  if (s.canceler->done.load(std::memory_order_acquire)) return;
  if (clock::Now() < *s.deadline) return;
  for (auto c = s.canceler; c; c = c->parent) {
    if (c->deadline && clock::Now() >= *c->deadline) {
      Cancel(c, DeadlineExceeded(), c->deadline_cause);
      return;
    }
  }
}

std::shared_ptr<const State> Background() {
  static const auto* s = new std::shared_ptr<const State>(std::make_shared<State>());
  return *s;
}

// Links a new canceler under the parent's: cancelled at once when the parent already is.
std::pair<Context, CancelFunc> NewCancelable(const Context& parent,
                                             std::optional<clock::TimePoint> deadline,
                                             Error deadline_cause) {
  const State& ps = *parent.state();
  auto node = std::make_shared<CancelNode>();
  const std::shared_ptr<Canceler> c(node, node.get());
  c->deadline = deadline;
  c->deadline_cause = deadline_cause ? deadline_cause : DeadlineExceeded();
  // Owned: the canceler unlinks itself from its parent's after its own state (and with it the
  // hold on the parent's chain) is gone.
  if (ps.canceler) c->parent = ps.canceler->shared_from_this();
  State* s = &node->state;
  s->parent = parent.state();
  s->canceler = std::shared_ptr<Canceler>(std::shared_ptr<void>(), node.get());
  s->deadline = ps.deadline;
  if (deadline && (!s->deadline || *deadline < *s->deadline)) s->deadline = deadline;

  Error parent_err, parent_cause;
  if (c->parent) {
    Poll(ps);
    std::lock_guard lock(c->parent->queue.Mutex());
    if (c->parent->done.load(std::memory_order_relaxed)) {
      parent_err = c->parent->err;
      parent_cause = c->parent->cause;
    } else {
      c->parent->LinkChild(c.get());
    }
  }
  if (parent_err) {
    Cancel(c, parent_err, parent_cause);
  } else if (deadline && clock::Now() >= *deadline) {
    Cancel(c, DeadlineExceeded(), c->deadline_cause);
  }
  return {Context(std::shared_ptr<const State>(node, s)), CancelFunc(c)};
}

boost::asio::awaitable<Error> WaitImpl(Context ctx) {
  auto [ec] = co_await ctx.AsyncWait(boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) co_return task::ErrCanceled();
  co_return ctx.Err();
}

}  // namespace

Canceler::~Canceler() {
  if (parent) {
    std::lock_guard lock(parent->queue.Mutex());
    parent->UnlinkChild(this);
  }
}

sync::WaitQueue& QueueOf(const State& s) { return s.canceler ? s.canceler->queue : NeverQueue(); }

bool HasDeadline(const State& s) { return s.canceler && s.deadline; }

DeadlineWatch::DeadlineWatch(const std::shared_ptr<const State>& s,
                             const boost::asio::any_io_executor& ex)
    : timer_(ex, *s->deadline) {
  timer_.async_wait([w = std::weak_ptr<const State>(s)](boost::system::error_code ec) {
    if (ec) return;
    if (auto s = w.lock()) Poll(*s);
  });
}

bool ReadyLocked(const State& s) {
  if (!s.canceler) return false;
  return s.canceler->done.load(std::memory_order_relaxed) ||
         (s.deadline && clock::Now() >= *s.deadline);
}

// The key of the nodes whose value is a ValueBundle.
const char kBundleKey = 0;

Context MakeValue(const Context& parent, const void* key, std::shared_ptr<void> value) {
  auto s = std::make_shared<State>();
  s->parent = parent.state();
  s->key = key;
  s->value = std::move(value);
  s->canceler = parent.state()->canceler;
  s->deadline = parent.state()->deadline;
  return Context(std::move(s));
}

}  // namespace detail

void CancelFunc::operator()(Error cause) const {
  if (canceler_) detail::Cancel(canceler_, Canceled(), cause);
}

Context Background() { return Context(); }

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return detail::NewCancelable(parent, std::nullopt, {});
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, clock::TimePoint deadline,
                                            Error cause) {
  auto pd = parent.Deadline();
  if (pd && *pd <= deadline) return WithCancel(parent);  // the parent ends first anyway
  return detail::NewCancelable(parent, deadline, std::move(cause));
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, clock::Duration timeout,
                                           Error cause) {
  return WithDeadline(parent, clock::Now() + timeout, std::move(cause));
}

Context WithValues(const Context& parent, std::shared_ptr<const ValueBundle> bundle) {
  return detail::MakeValue(parent, &detail::kBundleKey,
                           std::const_pointer_cast<ValueBundle>(std::move(bundle)));
}

Context WithoutCancel(const Context& parent) {
  auto s = std::make_shared<detail::State>();
  s->parent = parent.state();
  return Context(std::move(s));
}

bool AfterFuncHandle::Stop() {
  if (!canceler_) return false;
  detail::Canceler::After stopped;
  {
    std::lock_guard lock(canceler_->queue.Mutex());
    auto& list = canceler_->after;
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.first == id_; });
    if (it == list.end()) return false;
    stopped = std::move(it->second);
    canceler_->after.erase(it);
  }
  if (stopped.watch) boost::asio::post(stopped.ex, [w = std::move(stopped.watch)] {});
  return true;
}

AfterFuncHandle AfterFunc(const Context& ctx, const boost::asio::any_io_executor& ex,
                          std::function<void()> fn) {
  const auto& s = ctx.state();
  const auto& c = s->canceler;
  if (!c) return {};  // never runs
  detail::Poll(*s);
  std::shared_ptr<detail::DeadlineWatch> watch;
  if (detail::HasDeadline(*s) && !c->done.load(std::memory_order_acquire)) {
    watch = std::make_shared<detail::DeadlineWatch>(s, ex);
  }
  {
    std::lock_guard lock(c->queue.Mutex());
    if (!c->done.load(std::memory_order_relaxed)) {
      uint64_t id = c->next_id++;
      c->after.emplace_back(id, detail::Canceler::After{ex, std::move(fn), std::move(watch)});
      // The handle owns the canceler: it may outlive every copy of the context.
      return AfterFuncHandle(c->shared_from_this(), id);
    }
  }
  boost::asio::post(ex, [fn = std::move(fn), watch = std::move(watch)]() mutable {
    watch.reset();
    fn();
  });
  return {};
}

boost::asio::awaitable<Error> Sleep(const Context& ctx, clock::Duration d) {
  co_return co_await SleepUntil(ctx, clock::Now() + d);
}

boost::asio::awaitable<Error> SleepUntil(const Context& ctx, clock::TimePoint t) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (ctx.Done()) co_return ctx.Err();
  clock::Timer timer(co_await boost::asio::this_coro::executor, t);
  auto r = co_await (timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)) ||
                     ctx.AsyncWait(boost::asio::as_tuple(boost::asio::use_awaitable)));
  if (r.index() == 1) co_return ctx.Err();
  co_return Error();
}

}  // namespace quarl::context

namespace quarl {

Context::Context() : state_(context::detail::Background()) {}

bool Context::Done() const {
  if (!state_->canceler) return false;
  context::detail::Poll(*state_);
  return state_->canceler->done.load(std::memory_order_acquire);
}

Error Context::Err() const {
  if (!Done()) return {};
  std::lock_guard lock(state_->canceler->queue.Mutex());
  return state_->canceler->err;
}

Error Context::Cause() const {
  if (!Done()) return {};
  std::lock_guard lock(state_->canceler->queue.Mutex());
  return state_->canceler->cause;
}

std::optional<clock::TimePoint> Context::Deadline() const { return state_->deadline; }

std::shared_ptr<void> Context::FindValue(const void* key) const {
  for (const context::detail::State* s = state_.get(); s; s = s->parent.get()) {
    if (s->key == key) return s->value;
    if (s->key == &context::detail::kBundleKey) {
      const auto* bundle = static_cast<const context::ValueBundle*>(s->value.get());
      if (const void* v = bundle->Find(key)) {
        return std::shared_ptr<void>(s->value, const_cast<void*>(v));
      }
    }
  }
  return nullptr;
}

boost::asio::awaitable<Error> Context::Wait() const { return context::detail::WaitImpl(*this); }

}  // namespace quarl
