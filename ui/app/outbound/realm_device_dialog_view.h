#pragma once

// "Add Realm Outbound": the user's other devices in a drop-down labelled "Device", a lock before
// each device whose address is sealed under a password, "Cancel" and "Add". Typing while the
// drop-down has the focus moves to the first device whose name starts with what was typed; the
// list itself stays whole.

#include "ui/data/realm_device/realm_device.h"
#include "ui/l10n/l10n.h"
#include "ui/runtime/task.h"
#include "ui/widgets/form_fields.h"

#include <gtkmm.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvane::outbound {

// The position in `devices` of the one chosen when the user typed `typed`; none when no name
// starts with it (letters compared without case).
std::optional<size_t> DeviceTypedTo(const std::vector<realm_device::RealmPeerDevice>& devices,
                                    const std::string& typed);

class RealmDeviceDialog final : public Gtk::Dialog {
 public:
  // `done` runs once: the chosen device's position with "Add", none otherwise.
  RealmDeviceDialog(Gtk::Window& parent, const l10n::AppLocalizations& l10n,
                    std::vector<realm_device::RealmPeerDevice> devices,
                    std::function<void(std::optional<size_t>)> done);

 private:
  bool OnKey(GdkEventKey* event);
  void Finish(std::optional<size_t> chosen);

  std::vector<realm_device::RealmPeerDevice> devices_;
  std::function<void(std::optional<size_t>)> done_;
  Gtk::Label label_;
  widgets::DropDown picker_;
  Gtk::CellRendererPixbuf lock_;
  std::string typed_;
};

// The dialog over `parent`, until it is answered.
runtime::Task<std::optional<size_t>> showRealmDeviceDialog(
    Gtk::Window& parent, runtime::Loop& loop, const l10n::AppLocalizations& l10n,
    std::vector<realm_device::RealmPeerDevice> devices);

}  // namespace corvane::outbound
