#pragma once

// What the node pickers of the routing screens know besides their widgets: the nodes they loaded
// per group, a landing node looked up by id, and the country codes. Each holder belongs to its
// widget; a load that ends after the holder is gone is dropped.
//
// Only single nodes are offered: a chain cannot be a landing node or a member of a selector.

#include "common/errors/errors.h"
#include "ui/app/outbound/outbound_repo/node_group.h"
#include "ui/app/outbound/outbound_repo/outbound_repo.h"
#include "ui/data/database/outbound_handler.h"
#include "ui/runtime/loop.h"
#include "ui/runtime/task.h"

#include <sigc++/signal.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvane::handler_picker {

using database::OutboundHandler;
using outbound_repo::NodeGroup;
template <class T>
using Task = runtime::Task<T>;

// The reads the pickers make; `RepoHandlerSource` is the node store's.
class HandlerSource {
 public:
  virtual ~HandlerSource() = default;
  virtual Task<quarl::Result<std::vector<OutboundHandler>>> handlersOf(NodeGroup group) = 0;
  virtual Task<quarl::Result<std::optional<OutboundHandler>>> handlerById(int64_t id) = 0;
  virtual Task<quarl::Result<std::vector<std::string>>> countryCodes() = 0;
};

class RepoHandlerSource final : public HandlerSource {
 public:
  explicit RepoHandlerSource(outbound_repo::OutboundRepo& repo) : repo_(repo) {}
  Task<quarl::Result<std::vector<OutboundHandler>>> handlersOf(NodeGroup group) override;
  Task<quarl::Result<std::optional<OutboundHandler>>> handlerById(int64_t id) override;
  Task<quarl::Result<std::vector<std::string>>> countryCodes() override;

 private:
  outbound_repo::OutboundRepo& repo_;
};

// The name a group is stored and looked up under, and the name shown for it.
std::string GroupKey(const NodeGroup& group);
std::string GroupLabel(const NodeGroup& group);
// The single nodes of `handlers`, in their order.
std::vector<OutboundHandler> SingleNodes(std::vector<OutboundHandler> handlers);

// The "+" picker: every press reloads the nodes of the current groups, then asks the view to open
// its menu; closing the menu forgets them, so each opening shows the store as it is.
class HandlerPickerModel {
 public:
  using Groups = std::function<std::vector<NodeGroup>()>;
  HandlerPickerModel(runtime::Loop& loop, HandlerSource& source, Groups groups);

  void Press();
  void MenuClosed();

  bool loading() const { return loading_; }
  // The groups the menu lists, in the node list's order, read when the menu opens.
  const std::vector<NodeGroup>& groups() const { return groups_; }
  // The nodes listed under `group`: those loaded under its name (a later group of the same name
  // wins), none when nothing was loaded.
  const std::vector<OutboundHandler>& entriesOf(const NodeGroup& group) const;

  sigc::signal<void()> changed;      // loading or the loaded nodes changed
  sigc::signal<void()> openRequest;  // the view opens its menu now

 private:
  Task<void> Load();

  runtime::Loop& loop_;
  HandlerSource& source_;
  Groups read_groups_;
  bool loading_ = false;
  std::vector<NodeGroup> groups_;
  std::map<std::string, std::vector<OutboundHandler>> loaded_;
  runtime::Lifetime lifetime_;
};

// A chosen landing node: loading until the first lookup has ended, then the node or none (it was
// deleted, and the chip says so but can still be replaced or removed).
class LandHandlerChipModel {
 public:
  LandHandlerChipModel(runtime::Loop& loop, HandlerSource& source, int64_t id);

  // A different id looks the node up again.
  void SetId(int64_t id);

  int64_t id() const { return id_; }
  bool loading() const { return loading_; }
  const std::optional<OutboundHandler>& handler() const { return handler_; }
  bool deleted() const { return !loading_ && !handler_; }

  sigc::signal<void()> changed;

 private:
  Task<void> Load(int64_t id);

  runtime::Loop& loop_;
  HandlerSource& source_;
  int64_t id_;
  bool loading_ = true;
  std::optional<OutboundHandler> handler_;
  runtime::Lifetime lifetime_;
};

// The nodes of one group, loaded when made and whenever the group's name changes. A failed load
// is logged and keeps the previous list.
class GroupHandlersModel {
 public:
  GroupHandlersModel(runtime::Loop& loop, HandlerSource& source, NodeGroup group);

  void SetGroup(NodeGroup group);

  const NodeGroup& group() const { return group_; }
  const std::vector<OutboundHandler>& handlers() const { return handlers_; }

  sigc::signal<void()> changed;

 private:
  Task<void> Load(NodeGroup group);

  runtime::Loop& loop_;
  HandlerSource& source_;
  NodeGroup group_;
  std::vector<OutboundHandler> handlers_;
  runtime::Lifetime lifetime_;
};

// The known country codes, loaded once; a failed load is logged and lists none.
class CountryCodesModel {
 public:
  CountryCodesModel(runtime::Loop& loop, HandlerSource& source);

  const std::vector<std::string>& codes() const { return codes_; }
  // The "Area" entry is ticked once any code is chosen.
  static bool Ticked(const std::vector<std::string>& chosen) { return !chosen.empty(); }
  static bool Chosen(const std::vector<std::string>& chosen, const std::string& code);

  sigc::signal<void()> changed;

 private:
  Task<void> Load();

  runtime::Loop& loop_;
  HandlerSource& source_;
  std::vector<std::string> codes_;
  runtime::Lifetime lifetime_;
};

}  // namespace corvane::handler_picker
