#include "app/router/selector/balancer.h"

#include "common/log/log.h"
#include "common/rand/rand.h"

namespace quarl::selector {
namespace {

const std::shared_ptr<i::HandlerWith6Info>& Draw(const HandlerList& list) {
  return list[static_cast<size_t>(rand::Intn(static_cast<int64_t>(list.size())))];
}

// Shared by both balancers; the caller holds its read lock.
i::OutboundPtr Pick(const session::Info& info, const HandlerList& all, const HandlerList& six) {
  if (all.empty()) return nullptr;
  if (all.size() == 1) return all.front();
  if (!six.empty() && PrefersIPv6(info)) return Draw(six);
  return Draw(all);
}

// The folder part of a path with "." and ".." resolved and repeated slashes folded.
std::string CleanDir(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    auto part = path.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  if (parts.empty()) return std::string(rooted ? "/" : ".");
  std::string out;
  for (const auto& part : parts) {
    if (rooted || !out.empty()) out.push_back('/');
    out.append(part);
  }
  return out;
}

}  // namespace

bool PrefersIPv6(const session::Info& info) {
  if (info.GetTargetAddr().IsIPv6()) return true;
  const auto& fake = info.GetFakeIP();
  if (!fake.IsIP()) return false;
  auto ip = fake.IP();
  if (ip.size() == 4) return false;
  if (ip.size() == 16) {
    for (size_t k = 0; k < 10; ++k) {
      if (ip[k] != 0) return true;
    }
    return !(ip[10] == 0xFF && ip[11] == 0xFF);
  }
  return true;
}

std::string_view RootDomain(std::string_view domain) {
  while (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
  auto last = domain.rfind('.');
  if (last == std::string_view::npos || last == 0) return domain;
  auto prev = domain.rfind('.', last - 1);
  if (prev == std::string_view::npos) return domain;
  return domain.substr(prev + 1);
}

i::OutboundPtr RandomBalancer::GetHandler(const session::Info& info) {
  std::shared_lock lock(mu_);
  return Pick(info, all_handlers_, handler6_);
}

bool RandomBalancer::Support6() {
  std::shared_lock lock(mu_);
  return !handler6_.empty();
}

void RandomBalancer::UpdateHandlers(const HandlerList& handlers) {
  HandlerList all;
  HandlerList six;
  for (const auto& h : handlers) {
    all.push_back(h);
    if (h->Support6()) six.push_back(h);
  }
  std::unique_lock lock(mu_);
  all_handlers_.swap(all);
  handler6_.swap(six);
}

MemoryBalancer::MemoryBalancer() : app_domain_to_handler_(std::make_unique<Memory>(kCapacity)) {}

std::string MemoryBalancer::Key(const session::Info& info) {
  auto domain = info.GetTargetDomain();
  if (!domain.empty()) return std::string(RootDomain(domain));
  std::string_view app = info.app_id;
  if (app.empty()) return {};
  auto slash = app.rfind('/');
  if (slash == std::string_view::npos) return std::string(app);
  return CleanDir(app.substr(0, slash + 1));
}

i::OutboundPtr MemoryBalancer::GetHandler(const session::Info& info) {
  std::shared_lock lock(mu_);
  if (all_handlers_.empty()) return nullptr;
  auto key = Key(info);
  if (!key.empty()) {
    if (auto tag = app_domain_to_handler_->Get(key)) {
      auto it = handlers_.find(*tag);
      if (it != handlers_.end()) return it->second;
    }
  }
  auto h = Pick(info, all_handlers_, handler_support6_);
  if (!key.empty() && h) app_domain_to_handler_->Put(std::move(key), h->Tag());
  return h;
}

bool MemoryBalancer::Support6() {
  std::shared_lock lock(mu_);
  return !handler_support6_.empty();
}

void MemoryBalancer::UpdateHandlers(const HandlerList& handlers) {
  auto memory = std::make_unique<Memory>(kCapacity);
  std::unordered_map<std::string, std::shared_ptr<i::HandlerWith6Info>> by_tag;
  HandlerList all;
  HandlerList six;
  for (const auto& h : handlers) {
    by_tag.emplace(h->Tag(), h);
    all.push_back(h);
    if (h->Support6()) six.push_back(h);
  }
  const size_t n4 = all.size();
  const size_t n6 = six.size();
  {
    std::unique_lock lock(mu_);
    app_domain_to_handler_->ForEach([&](const std::string& key, const std::string& tag) {
      if (by_tag.contains(tag)) memory->Put(key, tag);
      return true;
    });
    app_domain_to_handler_.swap(memory);
    handlers_.swap(by_tag);
    all_handlers_.swap(all);
    handler_support6_.swap(six);
  }
  log::Debug("memory balancer", log::F("handler4", n4), log::F("handler46", n6));
}

BalancerPtr NewBalancer(kivo::router::SelectorConfig::BalanceStrategy s) {
  switch (s) {
    case kivo::router::SelectorConfig::RANDOM:
      return std::make_shared<RandomBalancer>();
    case kivo::router::SelectorConfig::MEMORY:
      return std::make_shared<MemoryBalancer>();
    default:
      break;
  }
  log::Warn("unknown balance strategy, using RANDOM", log::F("strategy", static_cast<int>(s)));
  return std::make_shared<RandomBalancer>();
}

}  // namespace quarl::selector
