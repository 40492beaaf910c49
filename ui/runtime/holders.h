#pragma once

// State holders: one-way flow view -> event -> holder -> state -> view. A holder publishes
// immutable states through a sigc++ signal on the loop thread; views connect in their constructor
// and rebuild from each state. Everything here runs on the loop thread; other threads reach a
// holder through `Loop::Post` or a task.
//
// - `Cubit<S>`: states emitted by the holder's own methods.
// - `Bloc<S, Events...>`: events (one variant of the event types) that handlers turn into states;
//   per event type a policy says how overlapping events are handled.
// - `Notifier`: a bare "something changed" signal.
//
// A new state equal to the current one is published again unless the holder was made with
// `drop_equal` (which needs `operator==` on the state).
//
// The tasks a holder starts hold it weakly: once the holder is destroyed they end at their next
// resumption without touching it.

#include "ui/runtime/task.h"

#include <sigc++/connection.h>
#include <sigc++/signal.h>

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

namespace corvane::runtime {

struct HolderOptions {
  bool drop_equal = false;
};

template <class S>
class StateHolder {
 public:
  StateHolder(Loop& loop, S initial, HolderOptions options = {})
      : loop_(loop), state_(std::move(initial)), options_(options) {}
  virtual ~StateHolder() = default;
  StateHolder(const StateHolder&) = delete;
  StateHolder& operator=(const StateHolder&) = delete;

  const S& State() const { return state_; }
  // `on_state` gets each new state (not the current one).
  sigc::connection Listen(sigc::slot<void(const S&)> on_state) {
    return changed_.connect(std::move(on_state));
  }
  bool IsClosed() const { return closed_; }
  // No state is published after this; running tasks end at their next resumption.
  virtual void Close() {
    closed_ = true;
    lifetime_.Renew();
  }

 protected:
  void Emit(S next) {
    if (closed_) return;
    if constexpr (std::equality_comparable<S>) {
      if (options_.drop_equal && next == state_) return;
    }
    state_ = std::move(next);
    changed_.emit(state_);
  }
  // The next state made by `edit` from the current one in place, for a large state of which a
  // small part changed (a copy would cost more than the change); then published as by Emit, never
  // dropped as equal. `edit` must not publish.
  template <class F>
  void EmitEdited(F&& edit) {
    if (closed_) return;
    edit(state_);
    changed_.emit(state_);
  }
  Loop& GetLoop() const { return loop_; }
  OwnerRef Owner() const { return lifetime_.Ref(); }
  template <class T>
  void Start(Task<T> task, std::string name = {}) {
    if (closed_) return;
    Spawn(loop_, lifetime_.Ref(), std::move(task), std::move(name));
  }

 private:
  Loop& loop_;
  S state_;
  HolderOptions options_;
  bool closed_ = false;
  sigc::signal<void(const S&)> changed_;
  Lifetime lifetime_;
};

template <class S>
class Cubit : public StateHolder<S> {
 public:
  using StateHolder<S>::StateHolder;
};

// How a Bloc handles an event of one type while earlier ones of that type are still handled.
enum class Policy {
  kConcurrent,   // every event starts its handler at once
  kSequential,   // one at a time, in order of arrival
  kRestartable,  // a new event ends the running handler (its later states are dropped)
  kDebounce,     // only the last of a burst, once `window` has passed without a new one
  kThrottle,     // the first event, then none for `window`
};

struct Transformer {
  Policy policy = Policy::kConcurrent;
  Duration window{};
  static Transformer Concurrent() { return {Policy::kConcurrent, {}}; }
  static Transformer Sequential() { return {Policy::kSequential, {}}; }
  static Transformer Restartable() { return {Policy::kRestartable, {}}; }
  static Transformer Debounce(Duration d) { return {Policy::kDebounce, d}; }
  static Transformer Throttle(Duration d) { return {Policy::kThrottle, d}; }
};

template <class S, class... Events>
class Bloc : public StateHolder<S> {
 public:
  using Event = std::variant<Events...>;

  // What a handler publishes through. It stops publishing once its run was ended (restarted, or the
  // bloc closed or destroyed). Cheap to copy; valid on the loop thread only.
  class Emitter {
   public:
    void operator()(S next) const {
      if (!run_.expired()) bloc_->EmitFromRun(std::move(next));
    }
    bool IsDone() const { return run_.expired(); }
    const S& State() const { return bloc_->State(); }

   private:
    friend class Bloc;
    Emitter(Bloc* bloc, OwnerRef run) : bloc_(bloc), run_(std::move(run)) {}
    Bloc* bloc_;
    OwnerRef run_;
  };

  template <class E>
  using Handler = std::function<Task<void>(E event, Emitter emit)>;

  Bloc(Loop& loop, S initial, HolderOptions options = {})
      : StateHolder<S>(loop, std::move(initial), options) {}

  // Loop thread. An event of a type without a handler is reported and dropped.
  void Add(Event event) {
    if (this->IsClosed()) return;
    Slot& slot = slots_[event.index()];
    if (!slot.handler) {
      ReportEscape(EscapeSource::kTask, "bloc",
                   std::make_exception_ptr(std::logic_error("event without a handler")));
      return;
    }
    switch (slot.transformer.policy) {
      case Policy::kConcurrent:
        StartRun(event.index(), std::move(event));
        break;
      case Policy::kSequential:
        if (slot.runs.empty()) {
          StartRun(event.index(), std::move(event));
        } else {
          slot.queue.push_back(std::move(event));
        }
        break;
      case Policy::kRestartable:
        slot.runs.clear();  // ends the running handler
        StartRun(event.index(), std::move(event));
        break;
      case Policy::kDebounce: {
        const size_t index = event.index();
        slot.pending = std::move(event);
        slot.timer = this->GetLoop().After(slot.transformer.window, [this, index] {
          Slot& s = slots_[index];
          if (!s.pending) return;
          Event e = std::move(*s.pending);
          s.pending.reset();
          StartRun(index, std::move(e));
        });
        break;
      }
      case Policy::kThrottle: {
        const TimePoint now = this->GetLoop().Now();
        if (slot.open_at && now < *slot.open_at) return;
        slot.open_at = now + slot.transformer.window;
        StartRun(event.index(), std::move(event));
        break;
      }
    }
  }

  void Close() override {
    StateHolder<S>::Close();
    for (Slot& slot : slots_) {
      slot.runs.clear();
      slot.queue.clear();
      slot.pending.reset();
      slot.timer.Cancel();
    }
  }

 protected:
  // Registers the handler of events of type E (once per type, in the constructor).
  template <class E>
  void On(Handler<E> handler, Transformer transformer = Transformer::Concurrent()) {
    constexpr size_t index = IndexOf<E>();
    Slot& slot = slots_[index];
    slot.transformer = transformer;
    slot.handler = [h = std::move(handler)](Event event, Emitter emit) {
      return h(std::get<index>(std::move(event)), std::move(emit));
    };
  }

 private:
  struct Slot {
    std::function<Task<void>(Event, Emitter)> handler;
    Transformer transformer;
    // The runs in progress, each with the token its task holds; dropping one ends that run.
    std::map<uint64_t, std::shared_ptr<const char>> runs;
    std::deque<Event> queue;           // sequential
    std::optional<Event> pending;      // debounce
    Timer timer;                       // debounce
    std::optional<TimePoint> open_at;  // throttle
  };

  template <class E, size_t I = 0>
  static constexpr size_t IndexOf() {
    static_assert(I < sizeof...(Events), "not an event type of this bloc");
    if constexpr (std::is_same_v<E, std::variant_alternative_t<I, Event>>) {
      return I;
    } else {
      return IndexOf<E, I + 1>();
    }
  }

  void EmitFromRun(S next) { this->Emit(std::move(next)); }

  void StartRun(size_t index, Event event) {
    Slot& slot = slots_[index];
    const uint64_t id = next_run_++;
    auto token = std::make_shared<const char>(0);
    OwnerRef run = token;
    slot.runs.emplace(id, std::move(token));
    Task<void> task = slot.handler(std::move(event), Emitter(this, run));
    // Runs only while the run's token, and so the bloc, is there.
    auto on_end = [this, index, id] { RunEnded(index, id); };
    Spawn(this->GetLoop(), std::move(run), std::move(task), "bloc event", std::move(on_end));
  }

  void RunEnded(size_t index, uint64_t id) {
    Slot& slot = slots_[index];
    slot.runs.erase(id);
    if (slot.transformer.policy != Policy::kSequential || slot.queue.empty()) return;
    // The next event starts from the loop, not inside the end of the previous run, so a long
    // queue of handlers that finish at once does not nest.
    this->GetLoop().Post([alive = this->Owner(), this, index] {
      if (alive.expired()) return;
      Slot& s = slots_[index];
      if (!s.runs.empty() || s.queue.empty()) return;
      Event e = std::move(s.queue.front());
      s.queue.pop_front();
      StartRun(index, std::move(e));
    });
  }

  std::array<Slot, sizeof...(Events)> slots_;
  uint64_t next_run_ = 0;
};

// A bare change signal, for holders whose state is read through their own accessors.
class Notifier {
 public:
  explicit Notifier(Loop& loop) : loop_(loop) {}
  virtual ~Notifier() = default;
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  sigc::connection AddListener(sigc::slot<void()> on_change) {
    return changed_.connect(std::move(on_change));
  }

 protected:
  void NotifyListeners() { changed_.emit(); }
  Loop& GetLoop() const { return loop_; }
  OwnerRef Owner() const { return lifetime_.Ref(); }
  template <class T>
  void Start(Task<T> task, std::string name = {}) {
    Spawn(loop_, lifetime_.Ref(), std::move(task), std::move(name));
  }

 private:
  Loop& loop_;
  sigc::signal<void()> changed_;
  Lifetime lifetime_;
};

}  // namespace corvane::runtime
