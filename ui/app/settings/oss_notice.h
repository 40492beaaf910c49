#pragma once

// The two built-in lists of the open-source notice, made at build time from the copyright files of
// the packages the program links (oss_notice.cmake): the libraries of the user interface with
// their licence texts, and the components of the core with the asset path of theirs.

#include <string_view>
#include <vector>

namespace corvane::settings {

struct OssLibrary {
  std::string_view name;
  std::string_view licence;
};

struct OssComponent {
  std::string_view name;
  // Relative to the program's folder: "assets/oss/<id>.txt".
  std::string_view asset;
};

const std::vector<OssLibrary>& UiLibraries();
const std::vector<OssComponent>& CoreComponents();

}  // namespace corvane::settings
