#include "app/router/selector/om_filter.h"

namespace quarl::selector {

HandlerWithStats::HandlerWithStats(i::OutboundPtr outbound, int64_t support6)
    : outbound_(std::move(outbound)) {
  SetSupport6(support6);
}

bool InSubset(std::string_view tag, const kivo::router::SelectorConfig::Filter& config) {
  bool matched = false;
  for (const auto& p : config.prefixes()) {
    if (tag.starts_with(p)) {
      matched = true;
      break;
    }
  }
  if (!matched) {
    for (const auto& t : config.tags()) {
      if (tag == t) {
        matched = true;
        break;
      }
    }
  }
  return matched != config.inverse();
}

OmFilter::OmFilter(std::shared_ptr<i::OutboundManager> om,
                   kivo::router::SelectorConfig::Filter config)
    : om_(std::move(om)),
      config_(std::make_shared<const kivo::router::SelectorConfig::Filter>(std::move(config))) {}

std::shared_ptr<const kivo::router::SelectorConfig::Filter> OmFilter::Config() const {
  std::lock_guard lock(mu_);
  return config_;
}

void OmFilter::UpdateFilterConfig(const kivo::router::SelectorConfig::Filter& config) {
  auto next = std::make_shared<const kivo::router::SelectorConfig::Filter>(config);
  std::lock_guard lock(mu_);
  config_.swap(next);
}

boost::asio::awaitable<Result<std::vector<OutHandlerPtr>>> OmFilter::GetHandlers(Context) {
  auto config = Config();
  std::vector<OutHandlerPtr> out;
  for (auto& h : om_->GetAllHandlers()) {
    if (!h || !InSubset(h->Tag(), *config)) continue;
    if (auto c = std::dynamic_pointer_cast<OutHandler>(h)) {
      out.push_back(std::move(c));
      continue;
    }
    int64_t support6 = 0;
    if (auto w6 = std::dynamic_pointer_cast<i::HandlerWith6Info>(h)) {
      support6 = w6->Support6() ? 1 : -1;
    }
    out.push_back(std::make_shared<HandlerWithStats>(std::move(h), support6));
  }
  co_return out;
}

}  // namespace quarl::selector
