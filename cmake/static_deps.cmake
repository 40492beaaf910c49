# Static forms of the libraries the core links, for a program that is the only user of them in its
# process (the quarl executable). Loading some seventy shared objects (gRPC, forty absl libraries,
# protobuf, libstdc++, ...) and resolving their symbols cost that program most of its start-up;
# linked from Debian's static archives it loads five.
#
# A program asks for them with the target property KIVO_STATIC_DEPS. Packages name their
# dependencies as always; kivo_package passes each through kivo_link_form, which turns a library
# that has a static form into a choice made by the program at the head of the link:
#
#   $<IF:$<BOOL:$<TARGET_PROPERTY:KIVO_STATIC_DEPS>>,kivo_static_<name>,<name>>
#
# (in a link interface, TARGET_PROPERTY without a target reads the program being linked). Every
# other program and quarl.so, which shares protobuf and the schema with the user interface in one
# process, keep the shared libraries. A library whose archives are missing (the arm64 side has no
# libyaml-cpp.a nor libgcrypt.a) keeps its shared form in every program.

# The archives for pkg-config or library names, in the order given; names of the C library's own
# parts stay as they are. Sets <out> to the list, or to "" when one archive is missing.
function(_kivo_archives out)
  set(paths "")
  foreach(n ${ARGN})
    if(n MATCHES "^(dl|rt|pthread|m|atomic|c)$")
      list(APPEND paths ${n})
      continue()
    endif()
    string(MAKE_C_IDENTIFIER "KIVO_ARCHIVE_${n}" var)
    find_library(${var} NAMES lib${n}.a NO_CMAKE_SYSTEM_PATH
                 PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE} NO_DEFAULT_PATH)
    if(NOT ${var})
      set(${out} "" PARENT_SCOPE)
      return()
    endif()
    list(APPEND paths ${${var}})
  endforeach()
  set(${out} ${paths} PARENT_SCOPE)
endfunction()

# kivo_static_twin(<name> [CXX] ARCHIVES <names>... [LIBS <items>...] [LIKE <target>])
#
# The static form of <name> (a target or a plain library name): the archives of <names>, then
# <items> (targets or flags that are static already or have no static form). LIKE copies the compile
# requirements of a target, so that what a program compiles against does not change with the form.
# CXX marks a C++ library: when one of those stays shared it brings the shared libstdc++ along, and
# a program must not hold a second, static copy beside it (KIVO_SHARED_CXX_LEFT says so).
function(kivo_static_twin name)
  cmake_parse_arguments(T "CXX" "LIKE" "ARCHIVES;LIBS" ${ARGN})
  _kivo_archives(paths ${T_ARCHIVES})
  if(T_ARCHIVES AND NOT paths)
    message(STATUS "static form of ${name}: an archive is missing, the shared library stays")
    if(T_CXX)
      set_property(GLOBAL PROPERTY KIVO_SHARED_CXX_LEFT TRUE)
    endif()
    return()
  endif()
  string(MAKE_C_IDENTIFIER "kivo_static_${name}" twin)
  add_library(${twin} INTERFACE)
  target_link_libraries(${twin} INTERFACE ${paths} ${T_LIBS})
  if(T_LIKE)
    foreach(p INCLUDE_DIRECTORIES SYSTEM_INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS)
      set_property(TARGET ${twin} PROPERTY INTERFACE_${p}
                   "$<TARGET_PROPERTY:${T_LIKE},INTERFACE_${p}>")
    endforeach()
  endif()
  set_property(GLOBAL APPEND PROPERTY KIVO_STATIC_TWINS ${name})
endfunction()

# kivo_link_form(<out> <items>...): <items> with each library that has a static form turned into the
# choice above.
function(kivo_link_form out)
  get_property(twins GLOBAL PROPERTY KIVO_STATIC_TWINS)
  set(items "")
  foreach(i ${ARGN})
    if(i IN_LIST twins)
      string(MAKE_C_IDENTIFIER "kivo_static_${i}" twin)
      list(APPEND items "$<IF:$<BOOL:$<TARGET_PROPERTY:KIVO_STATIC_DEPS>>,${twin},${i}>")
    else()
      list(APPEND items ${i})
    endif()
  endforeach()
  set(${out} ${items} PARENT_SCOPE)
endfunction()

# An INTERFACE target of the pkg-config module (PkgConfig::<prefix>) takes the choice in place.
function(kivo_static_pkg prefix)
  _kivo_archives(paths ${${prefix}_STATIC_LIBRARIES})
  if(NOT paths)
    message(STATUS "static form of ${prefix}: an archive is missing, the shared library stays")
    return()
  endif()
  get_target_property(shared PkgConfig::${prefix} INTERFACE_LINK_LIBRARIES)
  set(items "")
  foreach(p ${paths})
    list(APPEND items "$<$<BOOL:$<TARGET_PROPERTY:KIVO_STATIC_DEPS>>:${p}>")
  endforeach()
  foreach(s ${shared})
    list(APPEND items "$<$<NOT:$<BOOL:$<TARGET_PROPERTY:KIVO_STATIC_DEPS>>>:${s}>")
  endforeach()
  set_property(TARGET PkgConfig::${prefix} PROPERTY INTERFACE_LINK_LIBRARIES ${items})
endfunction()
