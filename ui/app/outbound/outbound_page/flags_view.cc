#include "ui/app/outbound/outbound_page/flags_view.h"

#include <glibmm/fileutils.h>

#include <cctype>

namespace corvane::outbound_page {

std::string Flags::PathOf(const std::string& code) const {
  if (code.size() < 2 || code.size() > 3) return "";
  std::string lower;
  for (char c : code) {
    // Letters only: the code comes from test results and must not reach outside the folder.
    if (!std::isalpha(static_cast<unsigned char>(c))) return "";
    lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return folder_ + "/" + lower + ".png";
}

Glib::RefPtr<Gdk::Pixbuf> Flags::Get(const std::string& code, int height) {
  const std::string path = PathOf(code);
  if (path.empty()) return {};
  auto key = std::make_pair(path, height);
  if (auto it = cache_.find(key); it != cache_.end()) return it->second;
  Glib::RefPtr<Gdk::Pixbuf> flag;
  if (Glib::file_test(path, Glib::FILE_TEST_IS_REGULAR)) {
    try {
      // The pictures are 4:3.
      flag = Gdk::Pixbuf::create_from_file(path, height * 4 / 3, height, true);
    } catch (const Glib::Error&) {
      flag.reset();  // a damaged picture shows no flag
    }
  }
  cache_.emplace(key, flag);
  return flag;
}

}  // namespace corvane::outbound_page
