#include "transport/protocols/splithttp/xmux.h"

#include <map>
#include <tuple>

#include "common/crypto/nonce.h"

namespace quarl::splithttp {

namespace {

constexpr int32_t kUnlimitedRequests = 2147483647;

int32_t Draw(Range r) { return static_cast<int32_t>(Rand(r)); }

}  // namespace

XmuxManager::XmuxManager(XmuxConfig config, NewConnFunc new_conn)
    : config_(std::move(config)),
      new_conn_(std::move(new_conn)),
      concurrency_(Draw(GetNormalizedMaxConcurrency(config_))),
      connections_(Draw(GetNormalizedMaxConnections(config_))) {}

size_t XmuxManager::Clients() const {
  std::lock_guard lock(mu_);
  return clients_.size();
}

void XmuxManager::CloseAll() {
  std::vector<std::shared_ptr<DialerClient>> clients;
  {
    std::lock_guard lock(mu_);
    for (auto& w : made_) {
      if (auto c = w.lock()) clients.push_back(std::move(c));
    }
  }
  for (auto& c : clients) c->CloseAll();
}

Result<std::shared_ptr<XmuxClient>> XmuxManager::NewXmuxClient() {
  auto conn = new_conn_();
  if (!conn) return Err(conn.error());
  auto c = std::make_shared<XmuxClient>();
  c->XmuxConn = std::move(*conn);
  std::erase_if(made_, [](const auto& w) { return w.expired(); });
  made_.push_back(c->XmuxConn);
  if (int32_t n = Draw(GetNormalizedCMaxReuseTimes(config_)); n > 0) c->leftUsage = n - 1;
  int32_t requests = Draw(GetNormalizedHMaxRequestTimes(config_));
  c->LeftRequests.store(requests > 0 ? requests : kUnlimitedRequests);
  if (int32_t secs = Draw(GetNormalizedHMaxReusableSecs(config_)); secs > 0) {
    c->UnreusableAt = clock::Now() + std::chrono::seconds(secs);
  }
  clients_.push_back(c);
  return c;
}

Result<std::shared_ptr<XmuxClient>> XmuxManager::GetXmuxClient() {
  std::lock_guard lock(mu_);
  const clock::TimePoint now = clock::Now();
  std::erase_if(clients_, [now](const std::shared_ptr<XmuxClient>& c) {
    return c->XmuxConn->IsClosed() || c->leftUsage == 0 || c->LeftRequests.load() <= 0 ||
           (c->UnreusableAt && *c->UnreusableAt < now);
  });
  if (clients_.empty() ||
      (connections_ > 0 && clients_.size() < static_cast<size_t>(connections_))) {
    return NewXmuxClient();
  }
  std::vector<std::shared_ptr<XmuxClient>> candidates;
  for (auto& c : clients_) {
    if (concurrency_ < 1 || c->OpenUsage.load() < concurrency_) candidates.push_back(c);
  }
  if (candidates.empty()) return NewXmuxClient();
  auto pick = candidates[static_cast<size_t>(
      crypto::RandBetween(0, static_cast<int64_t>(candidates.size()) - 1))];
  if (pick->leftUsage > 0) --pick->leftUsage;
  return pick;
}

namespace {

struct Key {
  std::string dst;
  std::shared_ptr<const SplitHttpConfig> config;
  std::shared_ptr<security::Engine> engine;
  std::shared_ptr<i::DialerListener> socket;
  bool operator<(const Key& o) const {
    return std::tie(dst, config, engine, socket) < std::tie(o.dst, o.config, o.engine, o.socket);
  }
};

struct Table {
  std::mutex mu;
  std::map<Key, std::shared_ptr<XmuxManager>> managers;
};

Table& TheTable() {
  static Table* t = new Table();  // process-wide; never destroyed
  return *t;
}

std::string DestKey(const net::Destination& dst) {
  return std::string(net::SystemString(dst.network)) + "/" + dst.NetAddr();
}

}  // namespace

Result<std::pair<std::shared_ptr<DialerClient>, std::shared_ptr<XmuxClient>>> GetHTTPClient(
    const net::Destination& dst, std::shared_ptr<const SplitHttpConfig> config,
    std::shared_ptr<security::Engine> engine, std::shared_ptr<i::DialerListener> socket) {
  Table& t = TheTable();
  std::lock_guard lock(t.mu);
  Key key{DestKey(dst), config, engine, socket};
  auto it = t.managers.find(key);
  if (it == t.managers.end()) {
    XmuxConfig x = config->has_xmux() ? config->xmux() : XmuxConfig();
    NewConnFunc make = [dst, config, engine, socket]() -> Result<std::shared_ptr<DialerClient>> {
      auto c = CreateHTTPClient(dst, *config, engine, socket);
      if (!c) return Err(c.error());
      return std::shared_ptr<DialerClient>(std::move(*c));
    };
    auto m = std::make_shared<XmuxManager>(std::move(x), std::move(make));
    it = t.managers.emplace(std::move(key), std::move(m)).first;
  }
  auto client = it->second->GetXmuxClient();
  if (!client) return Err(client.error());
  return std::pair{(*client)->XmuxConn, *client};
}

size_t XmuxManagers() {
  Table& t = TheTable();
  std::lock_guard lock(t.mu);
  return t.managers.size();
}

void CloseAllHTTPClients() {
  std::vector<std::shared_ptr<XmuxManager>> managers;
  {
    Table& t = TheTable();
    std::lock_guard lock(t.mu);
    for (auto& [k, m] : t.managers) managers.push_back(m);
  }
  for (auto& m : managers) m->CloseAll();
}

}  // namespace quarl::splithttp
