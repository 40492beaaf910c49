#pragma once

// The chain editor's state: the chain's name and its members in order, from the user's device
// down to the destination. A member is edited with the node form while its tile is open; closing
// the tile keeps the form's current settings (what was typed is validated into it first, its
// errors ignored), so edits survive closing and opening again.
//
// The groups and their single nodes (chains left out), offered by "Use Existing Node", are read
// once when the editor starts; groups load concurrently and the editor redraws when all are in.

#include "kivo/outbound/outbound.pb.h"
#include "ui/runtime/task.h"
#include "ui/widgets/outbound_handler_form/outbound_handler_form.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane::outbound_handler_form {

class ExpansionHandler {
 public:
  ExpansionHandler(int64_t key, std::optional<kivo::outbound::OutboundHandlerConfig> config);
  int64_t key() const { return key_; }
  // The member's name: the form's name field while open, else the last settings' tag.
  const std::string& name() const { return name_; }
  // "VMess/WS/TLS"; empty for a member never filled in.
  std::string subtitle() const;
  bool expanded() const { return form_ != nullptr; }
  OutboundHandlerForm* form() { return form_.get(); }
  const std::optional<kivo::outbound::OutboundHandlerConfig>& last() const { return last_; }

  // Opens the member's form on its last settings (a new node's defaults when none); fails when
  // the form cannot edit them.
  quarl::Error Expand(const l10n::AppLocalizations& l10n, runtime::Loop& loop,
                      CertificatePort* api);
  void Collapse();
  // Open: the form validated, its settings or none when invalid. Closed: the last settings.
  std::optional<kivo::outbound::OutboundHandlerConfig> Config();

 private:
  int64_t key_;
  std::string name_;
  std::optional<kivo::outbound::OutboundHandlerConfig> last_;
  std::unique_ptr<OutboundHandlerForm> form_;
};

struct ChainGroup {
  std::string name;
  std::vector<kivo::outbound::OutboundHandlerConfig> nodes;  // empty until loaded
  bool loaded = false;
};

class ChainHandlerForm {
 public:
  // The single nodes of group `index` (of the names given).
  using LoadGroup = std::function<runtime::Task<
      quarl::Result<std::vector<kivo::outbound::OutboundHandlerConfig>>>(size_t index)>;

  ChainHandlerForm(const kivo::outbound::ChainHandlerConfig* config,
                   std::vector<std::string> group_names, LoadGroup load,
                   const l10n::AppLocalizations& l10n, runtime::Loop& loop,
                   CertificatePort* api = nullptr);
  ~ChainHandlerForm();

  void SetOnChanged(std::function<void()> f) { changed_ = std::move(f); }
  // Loads every group at once; redraws when all have answered.
  void Start();

  std::string& nameText() { return name_; }
  const std::vector<std::shared_ptr<ExpansionHandler>>& members() const { return members_; }
  const std::vector<ChainGroup>& groups() const { return groups_; }

  // "Add New Node" (no settings) or "Use Existing Node" at `position`.
  void Insert(size_t position, std::optional<kivo::outbound::OutboundHandlerConfig> config);
  void Remove(int64_t key);
  // Moves the entry at `from` to `to` (positions among the entries before the move).
  void Move(size_t from, size_t to);
  quarl::Error Expand(int64_t key);
  void Collapse(int64_t key);

  // The chain; fails with "config is null" when an open member is invalid or a new member was
  // never filled in.
  quarl::Result<kivo::outbound::ChainHandlerConfig> config();
  // What "Save" does: the chain, or the text to show for 5 s ("At least two nodes are required").
  quarl::Result<kivo::outbound::ChainHandlerConfig> Save();

 private:
  runtime::Task<void> LoadOne(size_t index);
  void Changed() {
    if (changed_) changed_();
  }

  const l10n::AppLocalizations& l10n_;
  runtime::Loop& loop_;
  CertificatePort* api_;
  std::string name_;
  std::vector<std::shared_ptr<ExpansionHandler>> members_;
  std::vector<ChainGroup> groups_;
  LoadGroup load_;
  size_t pending_ = 0;
  int64_t next_key_ = 1;
  std::function<void()> changed_;
  runtime::Lifetime lifetime_;
};

}  // namespace corvane::outbound_handler_form
