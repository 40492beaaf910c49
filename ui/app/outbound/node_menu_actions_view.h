#pragma once

// What the node page's menus open: "Add Group" asks for the name, "Edit" opens the node's editor
// (the node form for a node, the chain editor for a chain; a dialog from 600 on, a page below)
// and sends the edited row, "Share" shows the share text as a QR code. A closed or cancelled
// editor sends nothing; links the core cannot write leave nothing to show and say so.
// "Input Manually" of the add menu opens the add dialog on its Subscription tab: a node or a
// chain joins the default group, a subscription goes to the subscription list.

#include "ui/app/outbound/outbound_page/node_menus.h"
#include "ui/app/outbound/outbound_repo/outbound_repo.h"
#include "ui/app/outbound/share/share_text.h"
#include "ui/app/outbound/add_node_dialog.h"
#include "ui/app/ports/ports.h"
#include "ui/runtime/task.h"
#include "ui/widgets/adaptive_dialog.h"
#include "ui/widgets/outbound_handler_form/section.h"

#include <functional>
#include <memory>

namespace corvane::outbound {

struct NodeMenuActionsDeps {
  runtime::Loop& loop;
  outbounds_bloc::OutboundBloc& bloc;
  outbound_repo::OutboundRepo& repo;
  std::function<widgets::EditorPlace()> place;
  std::shared_ptr<outbound_handler_form::CertificatePort> api;
  share::ToUrlFn toUrl;
  ports::Clipboard& clipboard;
  // Shows a message of the page (the share links could not be made).
  std::function<void(std::string)> notice;
  // Adds a subscription typed into the add dialog (none: the Subscription tab's result is
  // dropped, which only a caller without a subscription list does).
  std::function<void(SubscriptionFormData)> subscribe;
};

// The menus' actions; their tasks end when `lifetime` does.
outbound_page::NodeMenuActions MakeNodeMenuActions(NodeMenuActionsDeps deps,
                                                   runtime::Lifetime& lifetime);

// The add menu's "Input Manually"; its tasks end when `lifetime` does.
std::function<void()> MakeInputManually(NodeMenuActionsDeps deps, runtime::Lifetime& lifetime);

// Opens the add dialog on its Subscription tab and hands on what it gives back.
runtime::Task<void> addManually(widgets::EditorPlace place, outbounds_bloc::OutboundBloc& bloc,
                                outbound_repo::OutboundRepo& repo,
                                outbound_handler_form::CertificatePort* api,
                                std::function<void(SubscriptionFormData)> subscribe);

// Opens the editor of `row` and sends `HandlerEdittedEvent` with what it gives back.
runtime::Task<void> editHandler(widgets::EditorPlace place, outbounds_bloc::OutboundBloc& bloc,
                                outbound_repo::OutboundRepo& repo,
                                outbound_handler_form::CertificatePort* api,
                                database::OutboundHandler row);

}  // namespace corvane::outbound
