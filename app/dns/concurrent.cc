#include "app/dns/concurrent.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <tuple>
#include <utility>

#include "app/dns/ip_to_domain.h"
#include "app/util/handler_adapters.h"
#include "common/buf/reader.h"
#include "common/clock/timer.h"
#include "common/context/wait.h"
#include "common/dns/message/message.h"
#include "common/log/log.h"
#include "common/rand/rand.h"
#include "common/semaphore/semaphore.h"
#include "common/session/session.h"
#include "common/sync/wait_queue.h"
#include "i/handler.h"
#include "transport/security/tls/config.h"
#include "transport/security/tls/conn.h"

namespace quarl::dns {

namespace asio = boost::asio;

namespace {

constexpr auto kRawCleanInterval = std::chrono::seconds(10);
constexpr auto kRawForgetAfter = std::chrono::seconds(10);
constexpr auto kRawNoReplyWarning = std::chrono::seconds(4);

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

uint16_t FirstType(const dnsmsg::Message& m) {
  return m.questions.empty() ? 0 : m.questions.front().type;
}
std::string FirstName(const dnsmsg::Message& m) {
  return m.questions.empty() ? std::string() : m.questions.front().name;
}

// A log field whose text is made only when its line is written: the lines of every query are
// DEBUG ones, off in a normal run, and their texts would cost more than the answer.
struct LazyReply {
  const dnsmsg::Message& m;
  std::string String() const { return ShortReply(m); }
};
struct LazyAddr {
  const net::Destination& d;
  std::string String() const { return d.NetAddr(); }
};

}  // namespace

const Error& ErrNoStreamConnection() {
  static const Error e = errors::New("no stream connection to any dns server");
  return e;
}

// ---------------------------------------------------------------------------------------------
// The raw-datagram side.

struct DnsConnImpl::State {
  struct Key {
    uint16_t id;
    std::string name;  // lower case
    uint16_t type;
    uint16_t qclass;
    bool operator<(const Key& o) const {
      return std::tie(id, name, type, qclass) < std::tie(o.id, o.name, o.type, o.qclass);
    }
    static Key Of(const dnsmsg::Message& m) {
      const auto& q = m.questions.front();
      return {m.header.id, Lower(q.name), q.type, q.qclass};
    }
  };
  struct Info {
    net::Destination src;
    net::Destination dst;
    clock::TimePoint added_at;
    clock::TimePoint first_added_at;
  };

  std::string tag;
  std::shared_ptr<RRCache> cache;
  task::Executor ex;
  mutable std::mutex lock;
  std::map<Key, Info> in_flight;
  PacketQueue requests{kQueueSize};
  PacketQueue responses{kQueueSize};
  done::Instance done;
  SendFn send;

  void WriteResponse(udp::Packet p) {
    if (done.Done()) return;
    if (!responses.TryPush(p)) log::Warn("responses channel is blocked", log::F("name", tag));
  }

  void Cleanup() {
    const auto now = clock::Now();
    std::lock_guard l(lock);
    for (auto it = in_flight.begin(); it != in_flight.end();) {
      if (now - it->second.added_at > kRawForgetAfter) {
        log::Debug("dns cleanup", log::F("id", it->first.id));
        it = in_flight.erase(it);
      } else {
        ++it;
      }
    }
  }

  static asio::awaitable<void> HandleRequest(std::shared_ptr<State> s, udp::Packet p) {
    auto bytes = p.payload.Bytes();
    auto query = dnsmsg::Unpack(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    if (!query) {
      log::Error("failed to unpack DNS message", log::Err(query.error()), log::F("name", s->tag));
      co_return;
    }
    if (query->questions.empty()) co_return;
    const auto& q = query->questions.front();
    log::Debug("dns request", log::F("question", q.name), log::F("type", q.type),
               log::F("name", s->tag), log::F("id", query->header.id));
    if (auto cached = s->cache->Get(q)) {
      log::Debug("cache hit", log::F("question", q));
      dnsmsg::Message reply = MakeReply(*query, *cached);
      if (Error err = MsgIntoBuffer(reply, p.payload)) {
        log::Error("failed to pack DNS message", log::Err(err));
        co_return;
      }
      std::swap(p.source, p.target);
      s->WriteResponse(std::move(p));
      co_return;
    }
    {
      const auto now = clock::Now();
      std::lock_guard l(s->lock);
      auto key = Key::Of(*query);
      auto it = s->in_flight.find(key);
      if (it != s->in_flight.end()) {
        it->second.added_at = now;
        if (now - it->second.first_added_at > kRawNoReplyWarning) {
          log::Warn("dns request no reponse yet", log::F("id", query->header.id));
        }
      } else {
        s->in_flight.emplace(std::move(key), Info{p.source, p.target, now, now});
      }
    }
    p.payload.Release();
    if (!s->send) co_return;
    Error err = co_await s->send(std::move(*query));
    if (err) log::Error("failed to send DNS message", log::Err(err), log::F("name", s->tag));
  }

  static asio::awaitable<void> RequestLoop(std::shared_ptr<State> s) {
    for (;;) {
      auto p = co_await s->requests.Pop();
      if (!p) co_return;
      co_await HandleRequest(s, std::move(*p));
    }
  }
};

DnsConnImpl::DnsConnImpl(std::string tag, std::shared_ptr<RRCache> cache, task::Executor ex)
    : state_(std::make_shared<State>()) {
  state_->tag = std::move(tag);
  state_->cache = std::move(cache);
  state_->ex = std::move(ex);
}

DnsConnImpl::~DnsConnImpl() { Close(); }

void DnsConnImpl::SetSend(SendFn send) { state_->send = std::move(send); }

Error DnsConnImpl::Start() {
  if (state_->done.Done() || cleaner_) return {};
  std::weak_ptr<State> weak = state_;
  cleaner_.emplace(
      kRawCleanInterval,
      [weak]() -> Error {
        if (auto s = weak.lock()) s->Cleanup();
        return {};
      },
      state_->ex);
  cleaner_->Start();
  task::Spawn(state_->ex, State::RequestLoop(state_), "dns conn requests");
  return {};
}

Error DnsConnImpl::Close() {
  if (cleaner_) cleaner_->Close();
  state_->done.Close();
  state_->requests.Close();
  state_->responses.Close();
  return {};
}

asio::awaitable<Error> DnsConnImpl::WritePacket(udp::Packet p) {
  if (state_->done.Done()) co_return errors::New("closed");
  if (!state_->requests.TryPush(p)) co_return errors::New("requests channel is blocked");
  co_return Error();
}

asio::awaitable<Result<udp::Packet>> DnsConnImpl::ReadPacket() {
  if (state_->done.Done()) co_return Err(errors::Eof());
  co_return co_await state_->responses.Pop();
}

bool DnsConnImpl::Expects(const dnsmsg::Message& reply) const {
  if (reply.questions.empty()) return false;
  std::lock_guard l(state_->lock);
  return state_->in_flight.count(State::Key::Of(reply)) != 0;
}

void DnsConnImpl::HandlerReply(const dnsmsg::Message& reply) {
  if (reply.questions.empty()) return;
  std::optional<State::Info> info;
  {
    std::lock_guard l(state_->lock);
    auto it = state_->in_flight.find(State::Key::Of(reply));
    if (it == state_->in_flight.end()) return;
    info = std::move(it->second);
    state_->in_flight.erase(it);
  }
  log::Debug("dns conn reply", log::F("id", reply.header.id), log::F("reply", LazyReply{reply}),
             log::F("name", state_->tag), log::F("duration", clock::Now() - info->first_added_at));
  udp::Packet p{buf::Buffer::New(), info->dst, info->src};
  if (Error err = MsgIntoBuffer(reply, p.payload)) {
    log::Error("failed to pack DNS message", log::Err(err));
    return;
  }
  state_->WriteResponse(std::move(p));
}

size_t DnsConnImpl::InFlight() const {
  std::lock_guard l(state_->lock);
  return state_->in_flight.size();
}

// ---------------------------------------------------------------------------------------------
// The client.

struct DnsServerConcurrent::T2 {
  net::Destination dst;
  // Serialises dialling and writing on this destination; held across waits, so it is a
  // semaphore, never a mutex.
  semaphore::Instance write_lock{1};
  // Guards `conn` alone; never held across a wait.
  std::mutex mu;
  std::shared_ptr<buf::Conn> conn;
  // Replies read on `conn`; guarded by `mu`.
  uint64_t replies = 0;
  std::array<std::byte, kStreamBufferSize> b{};
};

struct DnsServerConcurrent::StreamSent {
  std::weak_ptr<T2> t2;
  std::weak_ptr<buf::Conn> conn;
  uint64_t replies = 0;  // the connection's count when the query went out
};

namespace {

struct MsgAndResolver {
  std::shared_ptr<const dnsmsg::Message> msg;
  net::Destination src;
};

// A reply queue of one entry. Whoever fills or ends it holds no lock its asker takes: an asker
// waiting on the filler's own loop then goes on inside that call, and its answer leaves for the
// client before the reply's task goes on, rather than one round of the loop later.
struct Slot : std::enable_shared_from_this<Slot> {
  explicit Slot(dnsmsg::Question q) : question(std::move(q)) {}
  const dnsmsg::Question question;
  sync::WaitQueue queue;  // its lock guards the three below
  std::optional<MsgAndResolver> item;
  bool ended = false;
  Error why_ended;  // none: the asker's context ended it

  // In the server's list of queries under its own deadline; guarded by that list's lock.
  clock::TimePoint deadline{};
  Slot* prev = nullptr;
  Slot* next = nullptr;
  bool listed = false;

  // False when it holds a reply already.
  bool Offer(const MsgAndResolver& m) {
    sync::WaitQueue::Woken woken;
    {
      std::lock_guard l(queue.Mutex());
      if (item) return false;
      item = m;
      woken = queue.TakeAll();
    }
    woken.CompleteNow();
    return true;
  }
  // Ends the wait without a reply, with `why` (none: the asker's context tells why).
  void End(Error why = {}) {
    sync::WaitQueue::Woken woken;
    {
      std::lock_guard l(queue.Mutex());
      if (!ended && !item) why_ended = std::move(why);
      ended = true;
      woken = queue.TakeAll();
    }
    woken.CompleteNow();
  }
  Error WhyEnded() {
    std::lock_guard l(queue.Mutex());
    return why_ended;
  }
  // Whether a reply was offered or the slot ended; guarded by the queue's lock, which its waits
  // hold while they ask.
  bool Ready() const { return item.has_value() || ended; }
  std::optional<MsgAndResolver> Item() {
    std::lock_guard l(queue.Mutex());
    return item;
  }
};

}  // namespace

// The queries that wait under the server's own deadline, oldest first. That deadline is the same
// span after every start, so the front is always the next one due and one timer serves them all:
// a timer of its own for each query cost every miss a context, a timer, the loop's timer moved in
// the kernel and a handler to drop it afterwards.
struct DnsServerConcurrent::Deadlines : std::enable_shared_from_this<Deadlines> {
  explicit Deadlines(const task::Executor& ex) : timer(ex) {}

  std::mutex mu;  // guards the list and `armed`
  Slot* head = nullptr;
  Slot* tail = nullptr;
  // The timer waits, or is about to. Its wait holds the list, so queries still waiting when the
  // server closes end at their deadlines all the same.
  bool armed = false;
  clock::Timer timer;  // used on its own executor only

  // Lists `s` as due `timeout` from now.
  void Add(Slot* s, clock::Duration timeout) {
    bool arm = false;
    {
      std::lock_guard l(mu);
      s->deadline = clock::Now() + timeout;
      s->prev = tail;
      s->next = nullptr;
      if (tail) {
        tail->next = s;
      } else {
        head = s;
      }
      tail = s;
      s->listed = true;
      if (!armed) arm = armed = true;
    }
    if (arm) {
      auto self = shared_from_this();
      asio::post(timer.get_executor(), [self] { self->Arm(); });
    }
  }
  void Remove(Slot* s) {
    std::lock_guard l(mu);
    Unlink(s);
  }
  // Stops the timer once nothing is listed, rather than at the deadline it waits for: a closed
  // server leaves its loop idle. Queries still listed keep it going to their deadlines.
  void Close() {
    {
      std::lock_guard l(mu);
      if (!armed || head) return;
    }
    auto self = shared_from_this();
    asio::post(timer.get_executor(), [self] { self->timer.cancel(); });
  }

 private:
  // With the lock held.
  void Unlink(Slot* s) {
    if (!s->listed) return;
    if (s->prev) {
      s->prev->next = s->next;
    } else {
      head = s->next;
    }
    if (s->next) {
      s->next->prev = s->prev;
    } else {
      tail = s->prev;
    }
    s->prev = s->next = nullptr;
    s->listed = false;
  }
  // On the timer's executor: waits for the front's deadline, or stops when nothing is listed.
  void Arm() {
    clock::TimePoint at;
    {
      std::lock_guard l(mu);
      if (!head) {
        armed = false;
        return;
      }
      at = head->deadline;
    }
    timer.expires_at(at);
    // Cancelled (by Close), it sweeps nothing due and stops unless a query came meanwhile.
    auto fired = [self = shared_from_this()](boost::system::error_code) { self->Fire(); };
    timer.async_wait(std::move(fired));
  }
  // Ends every query due by now, outside the lock: an asker on this loop goes on inside End and
  // takes itself out of the list.
  void Fire() {
    std::vector<std::shared_ptr<Slot>> due;
    {
      std::lock_guard l(mu);
      const auto now = clock::Now();
      while (head && head->deadline <= now) {
        due.push_back(head->shared_from_this());
        Unlink(head);
      }
    }
    for (const auto& s : due) s->End(context::DeadlineExceeded());
    Arm();
  }
};

struct DnsServerConcurrent::Waiting {
  std::shared_mutex mu;
  // The askers of each identifier in flight, one entry each: a table of lists cost every miss a
  // table node, a list and the list's storage.
  std::unordered_multimap<uint16_t, std::shared_ptr<Slot>> table;

  void Add(uint16_t id, const std::shared_ptr<Slot>& slot) {
    std::unique_lock l(mu);
    table.emplace(id, slot);
  }
  void Remove(uint16_t id, const std::shared_ptr<Slot>& slot) {
    std::unique_lock l(mu);
    auto [from, to] = table.equal_range(id);
    for (auto it = from; it != to; ++it) {
      if (it->second == slot) {
        table.erase(it);
        return;
      }
    }
  }
  // Offers the reply to every asker of its identifier whose question it answers, and takes those
  // askers out. Whether any was found.
  bool Claim(const MsgAndResolver& m) {
    const auto& q = m.msg->questions.front();
    // Nearly always one asker; more only when several ask the same identifier at once.
    boost::container::small_vector<std::shared_ptr<Slot>, 2> askers;
    {
      std::unique_lock l(mu);
      auto [from, to] = table.equal_range(m.msg->header.id);
      for (auto it = from; it != to;) {
        if (!SameQuestion(it->second->question, q)) {
          ++it;
          continue;
        }
        askers.push_back(std::move(it->second));
        it = table.erase(it);
      }
    }
    // Offered outside the lock: an asker that goes on inside Offer takes itself out of the table.
    for (const auto& a : askers) {
      if (!a->Offer(m)) log::Debug("channel is blocked", log::F("id", m.msg->header.id));
    }
    return !askers.empty();
  }
};

namespace {

// Takes the asker's queue out again on every way out of HandleQuery.
struct Unregister {
  DnsServerConcurrent::Waiting* w;
  uint16_t id;
  std::shared_ptr<Slot> slot;
  ~Unregister() { w->Remove(id, slot); }
};

// Takes the query out of the server's deadline list on every way out of HandleQuery.
struct Unlist {
  DnsServerConcurrent::Deadlines* d;
  Slot* slot;
  ~Unlist() {
    if (d) d->Remove(slot);
  }
};

struct SemaphoreGuard {
  semaphore::Instance* s;
  ~SemaphoreGuard() { s->Signal(); }
};

asio::awaitable<Error> RawSend(std::weak_ptr<DnsServerConcurrent> weak, dnsmsg::Message m,
                               net::Address client_ip, bool tls);

}  // namespace

std::shared_ptr<DnsServerConcurrent> DnsServerConcurrent::New(task::Executor ex, Options options) {
  std::shared_ptr<DnsServerConcurrent> s(
      new DnsServerConcurrent(std::move(ex), std::move(options)));
  std::weak_ptr<DnsServerConcurrent> weak = s;
  if (s->dispatcher_) {
    s->dispatcher_->SetResponseCallback([weak](udp::Packet p) {
      if (auto self = weak.lock()) self->HandleReply(std::move(p));
    });
  }
  s->conn_.SetSend([weak](dnsmsg::Message m) {
    auto self = weak.lock();
    net::Address ip = self ? self->client_ip_ : net::Address();
    const bool tls = self && self->use_tls_;
    return RawSend(weak, std::move(m), std::move(ip), tls);
  });
  return s;
}

DnsServerConcurrent::DnsServerConcurrent(task::Executor ex, Options o)
    : tag_(std::move(o.name)),
      ex_(ex),
      cache_(o.cache ? std::move(o.cache)
                     : std::make_shared<RRCache>(0, std::chrono::seconds(30), ex)),
      conn_(tag_, cache_, ex),
      use_tls_(o.use_tls),
      handler_(std::move(o.handler)),
      dispatcher_(std::move(o.dispatcher)),
      ip_to_domain_(std::move(o.ip_to_domain)),
      udp_waiting_(std::make_unique<Waiting>()),
      tcp_waiting_(std::make_unique<Waiting>()),
      deadlines_(std::make_shared<Deadlines>(ex)),
      client_ip_(std::move(o.client_ip)),
      rewriter_(std::move(o.rewriter)),
      default_timeout_(o.default_timeout),
      tls_wrap_(std::move(o.tls_wrap)) {
  std::tie(life_, end_life_) = context::WithCancel(context::Background());
  SetDests(o.dests);
}

DnsServerConcurrent::~DnsServerConcurrent() { Close(); }

Error DnsServerConcurrent::Start() {
  if (started_.exchange(true)) return {};
  if (Error err = cache_->Start()) log::Warn("dns cache cleaner not started", log::Err(err));
  return conn_.Start();
}

void DnsServerConcurrent::OnClose(std::function<void()> fn) {
  {
    std::lock_guard l(close_hooks_mu_);
    if (!closed_.load()) {
      close_hooks_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

Error DnsServerConcurrent::Close() {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard l(close_hooks_mu_);
    if (closed_.exchange(true)) return {};
    hooks.swap(close_hooks_);
  }
  for (auto& h : hooks) h();
  conn_.Close();
  deadlines_->Close();
  cache_->Close();
  if (dispatcher_) dispatcher_->Close();
  end_life_(errors::New("dns server closed"));
  std::vector<std::shared_ptr<T2>> t2s;
  {
    std::shared_lock l(dests_lock_);
    t2s = t2s_;
  }
  for (const auto& t2 : t2s) {
    std::shared_ptr<buf::Conn> c;
    {
      std::lock_guard l(t2->mu);
      c = t2->conn;
    }
    if (c) c->Close();
  }
  return {};
}

std::pair<std::vector<net::Destination>, std::vector<std::shared_ptr<DnsServerConcurrent::T2>>>
DnsServerConcurrent::BuildLists(const std::vector<net::AddressPort>& dests) const {
  std::vector<net::Destination> d;
  std::vector<std::shared_ptr<T2>> t;
  for (const auto& ap : dests) {
    d.push_back(net::UDPDestination(ap.address, ap.port));
    auto t2 = std::make_shared<T2>();
    t2->dst = net::TCPDestination(ap.address, ap.port);
    t.push_back(std::move(t2));
  }
  return {std::move(d), std::move(t)};
}

void DnsServerConcurrent::SetDests(const std::vector<net::AddressPort>& dests) {
  auto [d, t] = BuildLists(dests);
  std::unique_lock l(dests_lock_);
  dests_ = std::move(d);
  t2s_ = std::move(t);
}

void DnsServerConcurrent::RemoveDest(const net::AddressPort& dest,
                                     const std::vector<net::AddressPort>& fallback) {
  std::unique_lock l(dests_lock_);
  std::vector<net::Destination> d;
  std::vector<std::shared_ptr<T2>> t;
  for (size_t i = 0; i < dests_.size(); ++i) {
    if (dests_[i].address == dest.address && dests_[i].port == dest.port) continue;
    d.push_back(dests_[i]);
    t.push_back(t2s_[i]);
  }
  if (d.empty()) std::tie(d, t) = BuildLists(fallback);
  dests_ = std::move(d);
  t2s_ = std::move(t);
}

std::vector<net::Destination> DnsServerConcurrent::Dests() const {
  std::shared_lock l(dests_lock_);
  return dests_;
}

uint16_t DnsServerConcurrent::NextId() {
  std::lock_guard l(id_lock_);
  const uint16_t id = next_id_;
  next_id_ = id + 1 == 65535 ? 1 : static_cast<uint16_t>(id + 1);
  return id;
}

asio::awaitable<Result<dnsmsg::Message>> DnsServerConcurrent::HandleQuery(Context ctx,
                                                                          dnsmsg::Message query,
                                                                          bool tcp) {
  if (query.questions.empty()) co_return Err(errors::New("no question in dns query"));
  {
    const dnsmsg::Question& asked = query.questions.front();
    log::Debug("dns concurrent handle query", log::F("tag", tag_), log::F("domain", asked.name),
               log::F("id", query.header.id), log::F("type", asked.type));
    if (auto cached = cache_->Get(asked)) {
      log::Debug("cache hit", log::F("question", asked));
      co_return MakeReply(query, *cached);
    }
    log::Debug("cache miss", log::F("question", asked));
  }
  // The asker's slot keeps the one copy of the question the reply is matched with.
  auto slot = std::make_shared<Slot>(query.questions.front());
  const dnsmsg::Question& question = slot->question;
  if (client_ip_) AddClientIP(query, client_ip_);

  const bool stream = tcp || use_tls_;
  const uint16_t asker_id = query.header.id;
  Waiting* waiting = udp_waiting_.get();
  if (stream) {
    query.header.id = NextId();
    log::Debug("new id assigned", log::F("new_id", query.header.id));
    waiting = tcp_waiting_.get();
  }
  const uint16_t sent_id = query.header.id;
  waiting->Add(sent_id, slot);
  Unregister unregister{waiting, sent_id, slot};
  // Every wait is bounded: an asker that gave no deadline gets the server's.
  Unlist unlist{nullptr, slot.get()};
  if (!ctx.Deadline()) {
    deadlines_->Add(slot.get(), default_timeout_);
    unlist.d = deadlines_.get();
  }

  Error err;
  std::vector<StreamSent> sent;
  if (stream) {
    err = co_await SendTcp(std::move(query), &sent);
  } else {
    err = co_await Send(std::move(query));
  }
  if (err) co_return Err(errors::Wrap("failed to send dns query: {}", err));

  const auto started = clock::Now();
  // One wait for the reply, which the end of the asker's context (its deadline included) ends
  // too: racing two waits with `||` cost two more tasks and several rounds of the loop on every
  // miss.
  std::weak_ptr<Slot> weak_slot = slot;
  auto end_wait = [weak_slot] {
    if (auto s = weak_slot.lock()) s->End();
  };
  const task::Executor ex = co_await asio::this_coro::executor;
  context::AfterFuncHandle ctx_end = context::AfterFunc(ctx, ex, std::move(end_wait));
  // Awaited here rather than through a coroutine of the slot's: each coroutine on the way is code
  // that a miss, which meets the process after a pause, runs cold.
  auto ready = [s = slot.get()] { return s->Ready(); };
  auto [wait_ec] =
      co_await slot->queue.AsyncWait(std::move(ready), asio::as_tuple(asio::use_awaitable));
  // task::ErrCanceled() when the wait itself was cancelled.
  const Error waited = wait_ec ? task::ErrCanceled() : Error();
  ctx_end.Stop();
  std::optional<MsgAndResolver> got = slot->Item();
  if (!got) {
    log::Debug("dns ctx done", log::F("id", asker_id), log::F("domain", question.name),
               log::F("type", question.type));
    Error why = slot->WhyEnded();
    if (!why) why = ctx.Err();
    if (!why) why = waited ? waited : task::ErrCanceled();
    if (errors::Is(why, context::DeadlineExceeded())) DropStalled(sent);
    co_return Err(why);
  }
  dnsmsg::Message reply = *got->msg;
  if (stream) reply.header.id = asker_id;
  log::Debug("dnsConcurrent reply", log::F("id", asker_id), log::F("domain", question.name),
             log::F("resolver", LazyAddr{got->src}), log::F("duration", clock::Now() - started),
             log::F("rcode", reply.header.rcode), log::F("type", question.type),
             log::F("reply", LazyReply{reply}));
  co_return reply;
}

asio::awaitable<Error> DnsServerConcurrent::Send(dnsmsg::Message query) {
  // A copy, as the list may change while a send waits; nearly always one or two servers.
  boost::container::small_vector<net::Destination, 2> dests;
  {
    std::shared_lock l(dests_lock_);
    dests.assign(dests_.begin(), dests_.end());
  }
  for (const auto& dst : dests) {
    buf::Buffer b = buf::Buffer::New();
    if (Error err = MsgIntoBuffer(query, b)) co_return err;
    if (!dispatcher_) co_return errors::New("no packet dispatcher");
    Error err = co_await dispatcher_->DispatchPacket(dst, std::move(b));
    if (err) co_return err;
  }
  log::Debug("dns msg sent", log::F("tag", tag_), log::F("id", query.header.id));
  co_return Error();
}

void DnsServerConcurrent::DropStalled(const std::vector<StreamSent>& sent) {
  for (const auto& s : sent) {
    auto t2 = s.t2.lock();
    auto conn = s.conn.lock();
    if (!t2 || !conn) continue;
    {
      std::lock_guard l(t2->mu);
      if (t2->conn != conn || t2->replies != s.replies) continue;
      t2->conn.reset();
    }
    log::Debug("dns conn answered nothing in time; dropped", log::F("dst", t2->dst.NetAddr()));
    // Ends its reader, which reads nothing more from it.
    conn->Close();
  }
}

asio::awaitable<Error> DnsServerConcurrent::SendTcp(dnsmsg::Message query,
                                                    std::vector<StreamSent>* sent) {
  std::vector<std::shared_ptr<T2>> t2s;
  {
    std::shared_lock l(dests_lock_);
    t2s = t2s_;
  }
  bool written = false;
  for (const auto& t2 : t2s) {
    Error locked = co_await t2->write_lock.Wait();
    if (locked) co_return locked;
    SemaphoreGuard guard{&t2->write_lock};
    std::shared_ptr<buf::Conn> conn;
    {
      std::lock_guard l(t2->mu);
      conn = t2->conn;
    }
    bool fresh = false;
    if (!conn) {
      fresh = true;
      Error err = co_await RecreateConn(t2);
      if (err) {
        log::Error("DnsServerConcurrent recreateConn", log::Err(err), log::F("tag", tag_));
        continue;
      }
      std::lock_guard l(t2->mu);
      conn = t2->conn;
    }
    if (!conn) continue;
    auto n = dnsmsg::PackInto(
        query, std::span<uint8_t>(reinterpret_cast<uint8_t*>(t2->b.data()) + 2, t2->b.size() - 2));
    if (!n) {
      log::Error("failed to pack", log::Err(n.error()), log::F("tag", tag_));
      continue;
    }
    t2->b[0] = static_cast<std::byte>(*n >> 8);
    t2->b[1] = static_cast<std::byte>(*n & 0xff);
    conn->SetWriteDeadline(clock::Now() + kWriteTimeout);
    // A fresh TLS connection shakes hands first: a silent peer must not hold this destination's
    // writers beyond the write time-out either.
    if (fresh) conn->SetReadDeadline(clock::Now() + kWriteTimeout);
    auto w = co_await conn->Write(std::span<const std::byte>(t2->b.data(), *n + 2));
    if (!w) {
      log::Error("failed to write", log::Err(w.error()), log::F("tag", tag_));
      conn->Close();
      std::lock_guard l(t2->mu);
      if (t2->conn == conn) t2->conn.reset();
      continue;
    }
    if (fresh) conn->SetReadDeadline(clock::TimePoint{});
    written = true;
    if (sent) {
      std::lock_guard l(t2->mu);
      sent->push_back({t2, conn, t2->replies});
    }
  }
  log::Debug("dns msg sent by tcp", log::F("tag", tag_), log::F("id", query.header.id));
  // A query that reached no connection would only wait for its deadline.
  if (!written) co_return ErrNoStreamConnection();
  co_return Error();
}

asio::awaitable<Error> DnsServerConcurrent::RecreateConn(std::shared_ptr<T2> t2) {
  if (closed_.load()) co_return errors::New("dns server closed");
  if (!handler_) co_return errors::New("no handler to dial dns server");
  const uint32_t conn_id = rand::Uint32();
  Context ctx = session::ContextWithID(session::ContextWithInboundTag(life_, tag_), conn_id);
  util::FlowHandlerToDialer dialer(handler_);
  auto dialed = co_await dialer.Dial(ctx, t2->dst);
  if (!dialed) co_return dialed.error();
  log::Debug("dnsConn created", log::F("conn_id", conn_id), log::F("name", tag_));
  std::shared_ptr<buf::Conn> conn = std::move(*dialed);
  if (use_tls_) {
    if (tls_wrap_) {
      auto wrapped = tls_wrap_(conn, t2->dst);
      if (!wrapped) {
        conn->Close();
        co_return wrapped.error();
      }
      conn = std::move(*wrapped);
    } else {
      std::shared_ptr<const tls::Config> base;
      {
        std::lock_guard l(tls_lock_);
        if (!tls_config_) {
          auto built = tls::GetTLSConfig(nullptr);
          if (built) tls_config_ = std::move(*built);
        }
        base = tls_config_;
      }
      if (!base) {
        conn->Close();
        co_return errors::New("failed to build the tls client");
      }
      // The roots are shared; only the name to send and verify is this destination's.
      auto cfg = std::make_shared<tls::Config>(*base);
      tls::WithDestination(t2->dst)(*cfg);
      conn = tls::Conn::Client(conn, std::move(cfg));
    }
  }
  {
    std::lock_guard l(t2->mu);
    t2->conn = conn;
  }
  task::Spawn(ex_, HandleTcpReply(weak_from_this(), t2, conn, t2->dst), "dns stream reader");
  co_return Error();
}

asio::awaitable<void> DnsServerConcurrent::HandleTcpReply(std::weak_ptr<DnsServerConcurrent> weak,
                                                          std::shared_ptr<T2> t2,
                                                          std::shared_ptr<buf::Conn> conn,
                                                          net::Destination dst) {
  std::vector<std::byte> b(kStreamBufferSize);
  for (;;) {
    std::array<std::byte, 2> len_bytes{};
    Error err = co_await buf::ReadFull(*conn, len_bytes);
    if (err) {
      log::Debug("failed to read length", log::Err(err));
      break;
    }
    const size_t n = (static_cast<size_t>(len_bytes[0]) << 8) | static_cast<size_t>(len_bytes[1]);
    if (n > b.size()) b.resize(n);
    err = co_await buf::ReadFull(*conn, std::span<std::byte>(b.data(), n));
    if (err) {
      log::Error("failed to read full", log::Err(err));
      break;
    }
    auto m =
        dnsmsg::Unpack(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(b.data()), n));
    if (!m) {
      log::Error("failed to unpack", log::Err(m.error()));
      break;
    }
    if (m->questions.size() != 1) {
      log::Warn("question length is not 1", log::F("question_length", m->questions.size()),
                log::F("msg", ShortReply(*m)));
    }
    {
      std::lock_guard l(t2->mu);
      if (t2->conn == conn) ++t2->replies;
    }
    auto self = weak.lock();
    if (!self) break;
    self->HandleDecodedReply(std::move(*m), dst, true);
  }
  log::Debug("dns conn closed", log::F("dst", dst.NetAddr()));
  conn->Close();
  std::lock_guard l(t2->mu);
  if (t2->conn == conn) t2->conn.reset();
}

asio::awaitable<void> DnsServerConcurrent::ReadStream(std::shared_ptr<buf::Conn> conn,
                                                      net::Destination dst) {
  auto t2 = std::make_shared<T2>();
  t2->dst = dst;
  co_await HandleTcpReply(weak_from_this(), std::move(t2), std::move(conn), std::move(dst));
}

void DnsServerConcurrent::HandleReply(udp::Packet p) {
  auto bytes = p.payload.Bytes();
  auto m = dnsmsg::Unpack(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  p.payload.Release();
  if (!m) {
    log::Error("failed to unpack", log::Err(m.error()), log::F("tag", tag_));
    return;
  }
  if (m->questions.size() != 1) {
    log::Debug("question length is not 1", log::F("question_length", m->questions.size()));
  }
  HandleDecodedReply(std::move(*m), p.source, false);
}

void DnsServerConcurrent::HandleDecodedReply(dnsmsg::Message reply, const net::Destination& src,
                                             bool stream) {
  if (rewriter_) rewriter_->Rewrite(reply);
  // Without a question a reply can be matched to nothing (and could poison nothing).
  if (reply.questions.empty()) {
    log::Warn("dns reply matches no query", log::F("id", reply.header.id), log::F("tag", tag_));
    return;
  }
  auto shared = std::make_shared<const dnsmsg::Message>(std::move(reply));
  MsgAndResolver m{shared, src};
  Waiting* waiting = stream ? tcp_waiting_.get() : udp_waiting_.get();
  const bool claimed = waiting->Claim(m);
  const bool raw = !claimed && conn_.Expects(*shared);
  if (!claimed && !raw) {
    log::Warn("dns reply matches no query", log::F("id", shared->header.id),
              log::F("domain", FirstName(*shared)), log::F("type", FirstType(*shared)),
              log::F("tag", tag_));
    return;
  }
  if (shared->header.rcode == dnsmsg::kRcodeSuccess && !shared->header.truncated) {
    cache_->Set(shared);
  }
  if (ip_to_domain_) ip_to_domain_->SetDomain(*shared, src.address);
  if (raw) conn_.HandlerReply(*shared);
}

asio::awaitable<Error> DnsServerConcurrent::SendRaw(dnsmsg::Message query, bool stream) {
  if (stream) co_return co_await SendTcp(std::move(query));
  co_return co_await Send(std::move(query));
}

asio::awaitable<Error> DnsServerConcurrent::WritePacket(udp::Packet p) {
  return conn_.WritePacket(std::move(p));
}

asio::awaitable<Result<udp::Packet>> DnsServerConcurrent::ReadPacket() {
  return conn_.ReadPacket();
}

namespace {

asio::awaitable<Error> RawSend(std::weak_ptr<DnsServerConcurrent> weak, dnsmsg::Message m,
                               net::Address client_ip, bool tls) {
  auto self = weak.lock();
  if (!self) co_return errors::New("closed");
  if (client_ip) AddClientIP(m, client_ip);
  co_return co_await self->SendRaw(std::move(m), tls);
}

}  // namespace

}  // namespace quarl::dns
