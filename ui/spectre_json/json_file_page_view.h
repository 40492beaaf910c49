#pragma once

// A page that edits one JSON file on disk in the editor (dual view, nothing expanded) and writes
// every reported document back, formatted. The raw configuration panel of the server screens
// will own the editor; until then this page reaches it for tests of the real program.

#include "ui/app/ports/ports.h"
#include "ui/runtime/loop.h"
#include "ui/spectre_json/json_editor_cubit.h"
#include "ui/spectre_json/json_editor_view.h"

#include <gtkmm.h>

#include <memory>
#include <string>

namespace corvane::spectre_json {

// The file's document, or the error to show ("Invalid JSON: ..." or why it can't be read).
tl::expected<json::Value, std::string> LoadJsonFile(const std::string& path);
// Writes `text` to `path` through a temporary file beside it, so a reader never sees half of it.
tl::expected<void, std::string> SaveJsonFile(const std::string& path, const std::string& text);

class JsonFilePage : public Gtk::Box {
 public:
  JsonFilePage(runtime::Loop& loop, ports::Clipboard& clipboard, std::string path);
  ~JsonFilePage() override;

 private:
  std::string path_;
  SnackRelay relay_;
  std::unique_ptr<JsonEditorCubit> editor_;
  std::unique_ptr<JsonEditorView> view_;
  Gtk::Label failure_;
};

}  // namespace corvane::spectre_json
