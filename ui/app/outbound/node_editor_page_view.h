#pragma once

// A page for trying the node editors before the node page offers them (mounted at
// "/test/node-editor" with KIVO_TEST_ROUTES=1): "Add" opens the add dialog, "Edit" the node editor
// on the last node saved, "Add Normal Inbound" and "Add Multi Inbound" the inbound editors (a tag
// saved before on this page is taken), and the result's settings show as JSON below.

#include "ui/widgets/adaptive_dialog.h"
#include "ui/widgets/outbound_handler_form/chain_handler_form.h"

#include <gtkmm.h>

#include <functional>

namespace corvane::outbound {

using outbound_handler_form::ChainGroup;
using outbound_handler_form::ChainHandlerForm;
using outbound_handler_form::ExpansionHandler;

class NodeEditorPage : public Gtk::Box {
 public:
  NodeEditorPage(std::function<widgets::EditorPlace()> place,
                 outbound_handler_form::CertificatePort* api);

 private:
  runtime::Task<> Add();
  runtime::Task<> Edit();
  runtime::Task<> AddInbound(bool multi);

  std::function<widgets::EditorPlace()> place_;
  outbound_handler_form::CertificatePort* api_;
  Gtk::Button add_, edit_, inbound_, multi_;
  Gtk::Label result_;
  std::optional<kivo::outbound::OutboundHandlerConfig> last_;
  std::vector<std::string> inbound_tags_;
  runtime::Lifetime lifetime_;
};

}  // namespace corvane::outbound
