#pragma once

// Country flags from the system's flag pictures (the iso-flags-png-320x240 package), scaled once
// per size and kept: a 10,000-node table shows a few dozen countries.

#include <gdkmm/pixbuf.h>

#include <map>
#include <string>
#include <utility>

namespace corvane::outbound_page {

class Flags {
 public:
  // Where the pictures are: one "<code>.png" per lower-case ISO country code.
  static constexpr const char* kFolder = "/usr/share/iso-flags-png-320x240";

  explicit Flags(std::string folder = kFolder) : folder_(std::move(folder)) {}
  // The flag of `code` (any case) `height` pixels high; null when there is none.
  Glib::RefPtr<Gdk::Pixbuf> Get(const std::string& code, int height);
  // The file `code` reads ("…/us.png"); empty for a code that is not two or three letters.
  std::string PathOf(const std::string& code) const;

 private:
  std::string folder_;
  std::map<std::pair<std::string, int>, Glib::RefPtr<Gdk::Pixbuf>> cache_;
};

}  // namespace corvane::outbound_page
