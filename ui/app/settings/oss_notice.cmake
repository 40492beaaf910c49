# The two lists of the open-source notice, made from the Debian packages this build links: the
# libraries of the user interface with their licence texts inside the program (a generated source
# of the settings library), and the components of the core, each licence text a file beside the
# program in "assets/oss/" (build tree and installed tree). A package whose copyright file is not
# on this machine is left out of the list rather than shown without its licence.
#
# Each entry: display name | Debian package | asset id (core only).

set(_kivo_oss_ui
    "gtkmm|libgtkmm-3.0-1v5"
    "GTK|libgtk-3-0"
    "glibmm|libglibmm-2.4-1v5"
    "GLib|libglib2.0-0"
    "cairomm|libcairomm-1.0-1v5"
    "cairo|libcairo2"
    "pangomm|libpangomm-1.4-1v5"
    "GdkPixbuf|libgdk-pixbuf-2.0-0"
    "libsigc++|libsigc++-2.0-0v5"
    "SQLite|libsqlite3-0"
    "SQLiteC++|libsqlitecpp-dev"
    "JSON for Modern C++|nlohmann-json3-dev"
    "libsecret|libsecret-1-0"
    "libssh|libssh-4"
    "libqrencode|libqrencode4"
    "ZBar|libzbar0"
    "ICU|libicu72"
    "Ayatana AppIndicator|libayatana-appindicator3-1")
set(_kivo_oss_core
    "OpenSSL|libssl3|openssl"
    "Boost.Asio|libboost1.81-dev|boost"
    "gRPC|libgrpc++1.51|grpc"
    "Protocol Buffers|libprotobuf32|protobuf"
    "nghttp2|libnghttp2-14|nghttp2"
    "nghttp3|libnghttp3-3|nghttp3"
    "lwIP|liblwip0|lwip"
    "libnl|libnl-route-3-200|libnl"
    "Brotli|libbrotli1|brotli"
    "zlib|zlib1g|zlib"
    "Zstandard|libzstd1|zstd"
    "{fmt}|libfmt9|fmt"
    "spdlog|libspdlog1.10|spdlog"
    "expected|libexpected-dev|expected"
    "SQLite|libsqlite3-0|sqlite")

# The licence text of a package: its copyright file, except Boost's (two megabytes listing every
# file), of which the header and the one licence all of Asio is under are kept.
function(_kivo_oss_text package out)
  set(file /usr/share/doc/${package}/copyright)
  if(NOT EXISTS ${file})
    set(${out} "" PARENT_SCOPE)
    return()
  endif()
  file(READ ${file} text)
  if(package MATCHES "^libboost")
    string(FIND "${text}" "\nFiles:" head_end)
    string(SUBSTRING "${text}" 0 ${head_end} head)
    string(FIND "${text}" "License: BSL-1.0\n Boost Software License" start REVERSE)
    string(SUBSTRING "${text}" ${start} -1 tail)
    string(FIND "${tail}" "\n\n" tail_end)
    string(SUBSTRING "${tail}" 0 ${tail_end} tail)
    set(text "${head}\n\n${tail}\n")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Written only when it changed, so that a new configuration rebuilds nothing.
function(_kivo_write_if_changed file content)
  if(EXISTS ${file})
    file(READ ${file} old)
    if(old STREQUAL content)
      return()
    endif()
  endif()
  file(WRITE ${file} "${content}")
endfunction()

set(_oss_cc ${CMAKE_CURRENT_BINARY_DIR}/oss_lists_gen.cc)
set(_oss_dir ${CMAKE_BINARY_DIR}/runner/assets/oss)
file(MAKE_DIRECTORY ${_oss_dir})
set(_body "// Generated from the Debian copyright files of the linked packages; do not edit.\n")
string(APPEND _body "#include \"ui/app/settings/oss_notice.h\"\n\nnamespace corvane::settings {\n\n")
string(APPEND _body "const std::vector<OssLibrary>& UiLibraries() {\n  static const std::vector<OssLibrary> kList = {\n")
foreach(entry IN LISTS _kivo_oss_ui)
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 name)
  list(GET parts 1 package)
  _kivo_oss_text(${package} text)
  if(text STREQUAL "")
    message(STATUS "open-source notice: no copyright file of ${package}, ${name} left out")
    continue()
  endif()
  string(APPEND _body "      {\"${name}\", R\"kivo_licence(${text})kivo_licence\"},\n")
endforeach()
string(APPEND _body "  };\n  return kList;\n}\n\n")
string(APPEND _body "const std::vector<OssComponent>& CoreComponents() {\n  static const std::vector<OssComponent> kList = {\n")
set(_oss_assets)
foreach(entry IN LISTS _kivo_oss_core)
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 name)
  list(GET parts 1 package)
  list(GET parts 2 id)
  _kivo_oss_text(${package} text)
  if(text STREQUAL "")
    message(STATUS "open-source notice: no copyright file of ${package}, ${name} left out")
    continue()
  endif()
  _kivo_write_if_changed(${_oss_dir}/${id}.txt "${text}")
  list(APPEND _oss_assets ${_oss_dir}/${id}.txt)
  string(APPEND _body "      {\"${name}\", \"assets/oss/${id}.txt\"},\n")
endforeach()
string(APPEND _body "  };\n  return kList;\n}\n\n}  // namespace corvane::settings\n")
_kivo_write_if_changed(${_oss_cc} "${_body}")
target_sources(ui_app_settings PRIVATE ${_oss_cc})
install(FILES ${_oss_assets} DESTINATION assets/oss)
if(TARGET ui_app_settings_test)
  set_property(TEST ui_app_settings APPEND PROPERTY ENVIRONMENT
               KIVO_PROGRAM_DIR=${CMAKE_BINARY_DIR}/runner)
endif()
