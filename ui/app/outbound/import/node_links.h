#pragma once

// The "nodes" link of the "kivo" scheme: a web page hands the program share links (or a
// configuration) to add to a group, or to replace the group's nodes with. Nothing is stored
// behind the user's back: the decoded nodes are counted and the user is asked, naming the group
// and the count, with "No" as the default answer, for adding and replacing alike.

#include "kivo/outbound/outbound.pb.h"
#include "ui/app/deep_link/deep_link.h"
#include "ui/l10n/l10n.h"
#include "ui/quarl_api/api_client_port.h"
#include "ui/runtime/task.h"

#include <functional>
#include <string>
#include <vector>

namespace corvane::node_import {

struct NodeLinkQuestion {
  std::string text;   // what the link asks, with the count
  std::string group;  // the target group, as shown
  bool replace = false;
};

class NodeLinkUi {
 public:
  virtual ~NodeLinkUi() = default;
  // True only when the user said "Yes"; closing the dialog or Escape is "No".
  virtual runtime::Task<bool> Confirm(NodeLinkQuestion question) = 0;
};

using AddHandlersFn = std::function<void(std::vector<kivo::outbound::HandlerConfig> configs,
                                         std::string group, bool replace)>;

class NodeLinks {
 public:
  NodeLinks(runtime::Loop& loop, quarl_api::ApiClientPort& api, NodeLinkUi& ui,
            const l10n::AppLocalizations& l10n, AddHandlersFn add)
      : loop_(loop), api_(api), ui_(ui), l10n_(l10n), add_(std::move(add)) {}

  // What the link handler hands on for a "nodes" link; runs on its own.
  void AddNodes(std::string name, std::string content, bool replace) {
    runtime::Spawn(loop_, lifetime_.Ref(), run(std::move(name), std::move(content), replace),
                   "nodes link");
  }
  runtime::Task<void> run(std::string name, std::string content, bool replace);

 private:
  runtime::Loop& loop_;
  quarl_api::ApiClientPort& api_;
  NodeLinkUi& ui_;
  const l10n::AppLocalizations& l10n_;
  AddHandlersFn add_;
  runtime::Lifetime lifetime_;
};

// The link port with the "nodes" kind answered here and the others handed to `rest`.
class NodeDeepLinks final : public deep_link::DeepLinkPort {
 public:
  NodeDeepLinks(NodeLinks& nodes, deep_link::DeepLinkPort& rest) : nodes_(nodes), rest_(rest) {}
  void AddSubscription(std::string name, std::string url) override {
    rest_.AddSubscription(std::move(name), std::move(url));
  }
  void AddNodes(std::string name, std::string content, bool replace) override {
    nodes_.AddNodes(std::move(name), std::move(content), replace);
  }
  void LoginCallback(std::string link) override { rest_.LoginCallback(std::move(link)); }

 private:
  NodeLinks& nodes_;
  deep_link::DeepLinkPort& rest_;
};

}  // namespace corvane::node_import
