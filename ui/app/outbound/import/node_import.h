#pragma once

// Bringing nodes and subscriptions in from pasted text, a clipboard picture of a QR code or a
// file. One routine reads every text: a subscription link becomes a subscription, the text this
// program shares whole node configurations as is imported as it stands, anything else goes to the
// core's decoder. Storing is the receivers' job (the node list, the subscription list), so a
// failure before they are told leaves nothing behind.

#include "common/errors/errors.h"
#include "kivo/outbound/outbound.pb.h"
#include "ui/app/outbound/outbound_repo/outbound_repo.h"
#include "ui/app/outbound/outbounds_bloc/outbounds_bloc.h"
#include "ui/app/ports/ports.h"
#include "ui/l10n/l10n.h"
#include "ui/quarl_api/api_client_port.h"
#include "ui/runtime/jobs.h"
#include "ui/runtime/task.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvane::node_import {

// A message in the root message area.
struct ImportSnack {
  std::string message;
  // None: it stays until the user closes it or uses its action.
  std::optional<runtime::Duration> duration = std::chrono::seconds(4);
  std::optional<std::string> action;
  std::function<void()> onAction;
  // A narrow floating note of this width.
  std::optional<int> width;
};

// One entry of the group picker's menu.
struct GroupChoice {
  std::string name;   // stored
  std::string label;  // shown
};

// The dialogs and messages of an import, as the window shows them.
class ImportUi {
 public:
  virtual ~ImportUi() = default;
  virtual void ShowSnack(ImportSnack snack) = 0;
  virtual void HideSnack() = 0;
  // The one-text prompt "Add a remark?" whose cancel button reads "Skip"; none when skipped.
  virtual runtime::Task<std::optional<std::string>> AskRemark() = 0;
  // "Add to Group": a name typed (confirmed through `ConfirmedGroupName`) or a stored group
  // chosen from the menu; none when the dialog was dismissed.
  virtual runtime::Task<std::optional<std::string>> PickGroup(std::vector<GroupChoice> groups) = 0;
  // "Failed nodes": one plain line per entry.
  virtual void ShowFailedNodes(std::vector<std::string> lines) = 0;
};

// Where imported things go.
class ImportTargets {
 public:
  virtual ~ImportTargets() = default;
  virtual void AddHandlers(std::vector<kivo::outbound::HandlerConfig> configs,
                           std::string group) = 0;
  virtual void AddSubscription(std::string name, std::string link) = 0;
};

// Nodes go to the node list as `AddHandlersEvent` (never replacing); subscriptions to
// `subscriptions` while the subscription list has no holder of its own.
class BlocTargets final : public ImportTargets {
 public:
  using AddSubscriptionFn = std::function<void(std::string name, std::string link)>;
  explicit BlocTargets(outbounds_bloc::OutboundBloc& bloc, AddSubscriptionFn subscriptions = {})
      : bloc_(bloc), subscriptions_(std::move(subscriptions)) {}
  void AddHandlers(std::vector<kivo::outbound::HandlerConfig> configs, std::string group) override;
  void AddSubscription(std::string name, std::string link) override;

 private:
  outbounds_bloc::OutboundBloc& bloc_;
  AddSubscriptionFn subscriptions_;
};

// The group name "Confirm" closes the picker with: the typed text trimmed; none when nothing is
// left, and the dialog then stays open.
std::optional<std::string> ConfirmedGroupName(const std::string& typed);

// The node configurations of a text this program shared them as (URL-safe base64 of an encoded
// `HandlerConfigs`); none for any other text.
std::optional<std::vector<kivo::outbound::HandlerConfig>> ReadNodeBundle(const std::string& text);

struct NodeImporterDeps {
  runtime::Loop& loop;
  outbound_repo::OutboundRepo& repo;
  quarl_api::ApiClientPort& api;
  ports::Clipboard& clipboard;
  ports::FilePicker& files;
  ImportUi& ui;
  ImportTargets& targets;
  // The root navigator's texts.
  const l10n::AppLocalizations& l10n;
  // Where reading a file and a picture's code run, off the loop; none: on the loop (tests).
  runtime::BlockingPool* pool = nullptr;
};

class NodeImporter {
 public:
  explicit NodeImporter(NodeImporterDeps deps) : d_(deps) {}

  // The add menu's entries. Each runs on its own; the tasks end with the importer.
  void Clipboard() {
    runtime::Spawn(d_.loop, lifetime_.Ref(), fromClipboard(), "import: clipboard");
  }
  void File() { runtime::Spawn(d_.loop, lifetime_.Ref(), fromFile(), "import: file"); }

  // One pasted or file text, whole.
  runtime::Task<void> getNodesFromUrls(std::string text);

  // Files larger than this are refused: no node list is that large.
  static constexpr uintmax_t kMaxFileBytes = 16u << 20;

 private:
  runtime::Task<void> fromClipboard();
  runtime::Task<void> fromFile();
  // The error ends the import; nothing was handed on.
  runtime::Task<quarl::Error> importText(std::string text);
  runtime::Task<quarl::Result<std::string>> pickGroup();
  runtime::Task<quarl::Result<std::string>> defaultSubscriptionName();
  // `job` on the pool when there is one.
  runtime::Task<quarl::Result<std::string>> offLoop(
      std::function<quarl::Result<std::string>()> job);
  void snack(std::string message, runtime::Duration duration = std::chrono::seconds(4));

  NodeImporterDeps d_;
  runtime::Lifetime lifetime_;
};

}  // namespace corvane::node_import
