/*
 * Builds a page of four buttons above one result label, where a click starts a coroutine that
 * opens an editor, waits for its answer and writes that answer or "cancelled" into the label. Two
 * members carry over between clicks: the last plain node, from which "Edit" starts, and the
 * inbound tags already used. The tasks touch the page again after waiting, so they are spawned
 * with a reference from its `lifetime_`.
 */
#include "ui/app/outbound/node_editor_page_view.h"

#include "ui/app/outbound/add_node_dialog_view.h"
#include "ui/app/outbound/edit_outbound_dialog_view.h"
#include "ui/widgets/name.h"
#include "ui/widgets/outbound_handler_form/view/inbound_dialog_view.h"

#include <google/protobuf/util/json_util.h>

namespace corvane::outbound {

namespace {

// No option asks for fields without presence that hold their default, so these are left out: a
// port of 0, say, does not show in the text.
std::string Json(const google::protobuf::Message& m) {
  std::string out;
  google::protobuf::util::JsonPrintOptions o;
  o.add_whitespace = true;
  (void)google::protobuf::util::MessageToJsonString(m, &out, o);
  return out;
}

}  // namespace

// `place` is kept as a function and called anew for each task, so an editor opens in the place
// that holds at that moment. `api` is a plain pointer that the page does not own; it must stay
// valid as long as the page can open editors.
NodeEditorPage::NodeEditorPage(std::function<widgets::EditorPlace()> place,
                               outbound_handler_form::CertificatePort* api)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 8), place_(std::move(place)), api_(api) {
  set_name("test-node-editor-page");
  set_margin_start(16);
  set_margin_top(16);
  add_.set_label("Add");
  edit_.set_label("Edit");
  widgets::Name(add_, "test-node-add");
  widgets::Name(edit_, "test-node-edit");
  inbound_.set_label("Add Normal Inbound");
  multi_.set_label("Add Multi Inbound");
  widgets::Name(inbound_, "test-inbound-add");
  widgets::Name(multi_, "test-multi-inbound-add");
  inbound_.signal_clicked().connect([this] {
    runtime::Spawn(place_().loop, lifetime_.Ref(), AddInbound(false), "test add inbound");
  });
  multi_.signal_clicked().connect([this] {
    runtime::Spawn(place_().loop, lifetime_.Ref(), AddInbound(true), "test add multi inbound");
  });
  add_.signal_clicked().connect(
      [this] { runtime::Spawn(place_().loop, lifetime_.Ref(), Add(), "test add"); });
  edit_.signal_clicked().connect(
      [this] { runtime::Spawn(place_().loop, lifetime_.Ref(), Edit(), "test edit"); });
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  row->pack_start(add_, Gtk::PACK_SHRINK);
  row->pack_start(edit_, Gtk::PACK_SHRINK);
  row->pack_start(inbound_, Gtk::PACK_SHRINK);
  row->pack_start(multi_, Gtk::PACK_SHRINK);
  pack_start(*row, Gtk::PACK_SHRINK);
  widgets::Name(result_, "test-node-result");
  result_.set_xalign(0);
  result_.set_selectable(false);
  pack_start(result_, Gtk::PACK_SHRINK);
  // GTK 3 widgets start hidden. This shows the row, its buttons and the label, while showing the
  // page itself is left to its owner.
  show_all_children();
}

runtime::Task<> NodeEditorPage::Add() {
  widgets::EditorPlace place = place_();
  // `groups` and `load` stay empty, so the dialog gets no stored groups to take chain members
  // from.
  std::vector<std::string> groups;
  ChainHandlerForm::LoadGroup load;
  std::optional<AddDialogResult> r =
      co_await ShowAddNodeDialog(place, AddTab::kSubscription, groups, load, api_);
  if (!r) {
    result_.set_text("cancelled");
    co_return;
  }
  if (auto* h = std::get_if<kivo::outbound::HandlerConfig>(&*r)) {
    // Only a plain node is remembered for "Edit"; a chain or a subscription leaves `last_` as it
    // was.
    last_ = h->outbound();
    result_.set_text(Json(*h));
  } else if (auto* c = std::get_if<kivo::outbound::ChainHandlerConfig>(&*r)) {
    result_.set_text(Json(*c));
  } else if (auto* s = std::get_if<SubscriptionFormData>(&*r)) {
    result_.set_text("subscription " + s->name + " " + s->link);
  }
}

runtime::Task<> NodeEditorPage::Edit() {
  widgets::EditorPlace place = place_();
  database::OutboundHandler row;
  // Before any node was saved, the editor gets a row with an empty config.
  if (last_) *row.config.mutable_outbound() = *last_;
  std::optional<database::OutboundHandler> r = co_await ShowEditOutboundDialog(place, row, api_);
  if (!r) {
    result_.set_text("cancelled");
    co_return;
  }
  // The saved result replaces `last_`, so a second "Edit" goes on from the first one's changes.
  // Cancelling returns earlier and keeps the old node.
  last_ = r->config.outbound();
  result_.set_text(Json(r->config));
}

runtime::Task<> NodeEditorPage::AddInbound(bool multi) {
  widgets::EditorPlace place = place_();
  std::string tag, json;
  if (multi) {
    auto r = co_await outbound_handler_form::ShowMultiInboundDialog(place, std::nullopt,
                                                                   inbound_tags_, api_);
    // The comma joins both assignments into one statement, so both depend on `r`. The two dialogs
    // give different types, and tag and JSON are what the rest of the method needs from either.
    if (r) tag = r->tag(), json = Json(*r);
  } else {
    auto r = co_await outbound_handler_form::ShowInboundDialog(place, std::nullopt, inbound_tags_,
                                                              api_);
    if (r) tag = r->tag(), json = Json(*r);
  }
  // Empty text stands for a cancelled dialog: a message without any set field still prints its
  // braces.
  if (json.empty()) {
    result_.set_text("cancelled");
    co_return;
  }
  inbound_tags_.push_back(tag);
  result_.set_text(json);
}

}  // namespace corvane::outbound
