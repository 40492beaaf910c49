#pragma once

// The server halves of the protocol sections, shown by the inbound forms for the selected
// protocol entry, and the editor of the inbound's one user. Each section edits its entry's
// settings message in place: switches and menus at once, texts as typed, the dokodemo-door
// address and port when the form validates. Hysteria 2 edits a copy that goes into the entry on
// validation, so that the sub-messages it needs to edit are not added to an untouched entry.

#include "kivo/user/user.pb.h"
#include "ui/common/validators.h"
#include "ui/widgets/outbound_handler_form/section.h"

#include <google/protobuf/message.h>

#include <memory>
#include <string>

namespace corvane::outbound_handler_form {

// The settings a new entry of `label` starts from: an empty server message, Hysteria 2's default
// server settings; none for a protocol that has no server here (HTTP, WireGuard).
std::unique_ptr<google::protobuf::Message> DefaultServerMessage(common::ProxyProtocolLabel label);
// The server protocols an inbound offers, in menu order.
std::vector<common::ProxyProtocolLabel> ServerProtocols();

// The section of `label` over `message` (its server settings message).
std::unique_ptr<Section> MakeServerSection(common::ProxyProtocolLabel label,
                                           google::protobuf::Message& message,
                                           const FormContext& ctx);

// The user editor: account name and password, as typed; "Generate Password" puts a fresh UUID.
class UserEditor final : public Section {
 public:
  UserEditor(std::string prefix, kivo::user::UserConfig& user, const FormContext& ctx);
  Items Build() override;
  void GeneratePassword();

 private:
  std::string prefix_;
  kivo::user::UserConfig& user_;
  const FormContext& ctx_;
  TrackedText id_, secret_;
};

}  // namespace corvane::outbound_handler_form
