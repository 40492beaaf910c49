#pragma once

// The filter over the outbound manager: every handler whose tag passes the configured prefixes and
// tags (or fails them, with `inverse`).

#include <memory>
#include <mutex>
#include <string_view>

#include "app/router/selector/candidate.h"
#include "i/outbound_manager.h"
#include "kivo/router/selector.pb.h"

namespace quarl::selector {

// Whether a handler with `tag` belongs to the subset that `config` describes: a tag that starts
// with one of the prefixes, or else equals one of the tags, is in unless `inverse` is set; any
// other tag is in exactly when `inverse` is set.
bool InSubset(std::string_view tag, const kivo::router::SelectorConfig::Filter& config);

class OmFilter final : public Filter, public FilterUpdate {
 public:
  OmFilter(std::shared_ptr<i::OutboundManager> om, kivo::router::SelectorConfig::Filter config);

  // Handlers that already are candidates are taken unchanged (so their results survive reloads);
  // any other becomes a candidate with unknown results and the outbound's own IPv6 answer.
  boost::asio::awaitable<Result<std::vector<OutHandlerPtr>>> GetHandlers(Context ctx) override;
  void UpdateFilterConfig(const kivo::router::SelectorConfig::Filter& config) override;

  std::shared_ptr<const kivo::router::SelectorConfig::Filter> Config() const;

 private:
  std::shared_ptr<i::OutboundManager> om_;
  // Replaced whole and read as a snapshot, so a load never sees half an update.
  mutable std::mutex mu_;
  std::shared_ptr<const kivo::router::SelectorConfig::Filter> config_;
};

}  // namespace quarl::selector
