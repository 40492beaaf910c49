/*
 * Loads a JSON file into an editor page and writes the documents the editor reports back to it.
 * The file is read once, in the constructor; if that fails the page shows only the error and no
 * editor exists. Otherwise the cubit's change callback formats and saves the document, and a
 * failed save is shown through the same relay as the cubit's own messages. Saving writes a
 * temporary file beside the target and renames it over the target.
 */
#include "ui/spectre_json/json_file_page_view.h"

#include "ui/widgets/name.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvane::spectre_json {

tl::expected<json::Value, std::string> LoadJsonFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return tl::unexpected("cannot read " + path + ": " + std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  auto v = json::DecodeObject(text.str());
  if (!v) return tl::unexpected("Invalid JSON: " + v.error());
  return v;
}

tl::expected<void, std::string> SaveJsonFile(const std::string& path, const std::string& text) {
  const std::string temp = path + ".saving";
  struct stat st {};
  // A replaced file keeps its permission bits; a new one is open to its owner only.
  const mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0600;
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return tl::unexpected("cannot write " + temp + ": " + std::strerror(errno));
  size_t done = 0;
  // A write may take only part of the text, so the rest goes in further rounds.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Kept at once, as close and unlink may change errno.
      std::string error = std::strerror(errno);
      ::close(fd);
      ::unlink(temp.c_str());
      return tl::unexpected("cannot write " + temp + ": " + error);
    }
    done += static_cast<size_t>(n);
  }
  // The bytes must be on disk before the rename, or a crash could leave the name on an incomplete
  // file.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    std::string error = std::strerror(errno);
    ::unlink(temp.c_str());
    return tl::unexpected("cannot write " + temp + ": " + error);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    std::string error = std::strerror(errno);
    ::unlink(temp.c_str());
    return tl::unexpected("cannot replace " + path + ": " + error);
  }
  return {};
}

JsonFilePage::JsonFilePage(runtime::Loop& loop, ports::Clipboard& clipboard, std::string path)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0), path_(std::move(path)) {
  set_name("json-file-page");
  failure_.set_name("json-file-failure");
  failure_.set_line_wrap(true);
  auto doc = LoadJsonFile(path_);
  if (!doc) {
    failure_.set_text(doc.error());
    pack_start(failure_, Gtk::PACK_EXPAND_WIDGET);
    show_all();
    return;
  }
  editor_ = std::make_unique<JsonEditorCubit>(
      loop, clipboard, std::make_shared<json::Value>(std::move(*doc)), "config.json",
      ViewType::dual, json_tree::ExpansionMode::none,
      [this](json::Root root) {
        auto saved = SaveJsonFile(path_, json::FormatJson(*root));
        if (!saved) relay_.Show(saved.error(), json_tree::SnackTone::kError);
      },
      [this](const std::string& m, json_tree::SnackTone t) { relay_.Show(m, t); });
  view_ = std::make_unique<JsonEditorView>(*editor_, loop, relay_);
  view_->set_margin_start(16);
  view_->set_margin_end(16);
  view_->set_margin_top(16);
  view_->set_margin_bottom(16);
  pack_start(*view_, Gtk::PACK_EXPAND_WIDGET);
  show_all();
}

JsonFilePage::~JsonFilePage() {
  // The view refers to the cubit, so it is taken out and destroyed first.
  if (view_) remove(*view_);
  view_.reset();
  editor_.reset();
}

}  // namespace corvane::spectre_json
