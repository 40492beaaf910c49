# Project-wide compiler set-up and the helper every package folder calls.

add_compile_options(-Wall -Wextra -Wno-missing-field-initializers)
# g++ 12 pairs Asio's coroutine frame operator delete with the wrong allocation function when it
# inlines a frame's destruction: a false report on every such frame, not a mismatch.
add_compile_options($<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CXX_COMPILER_ID:GNU>>:-Wno-mismatched-new-delete>)
# At -O3 g++ 12 inlines libstdc++'s string building far enough to report bounds and
# uninitialised reads on paths that cannot run (`const char* + std::string` above all). The builds
# the tests run (-O2, sanitizers) keep these checks; the Release build of the benchmarks drops them.
set(_release_quiet
    -Wno-stringop-overflow -Wno-stringop-overread -Wno-array-bounds -Wno-restrict -Wno-maybe-uninitialized)
add_compile_options(
  "$<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CXX_COMPILER_ID:GNU>,$<CONFIG:Release>>:${_release_quiet}>")

# ccache keyed on paths relative to the source tree, so a fresh clone in another folder hits the
# cache that an earlier build filled.
find_program(KIVO_CCACHE ccache)
if(KIVO_CCACHE)
  # The CI's build starts from an empty cache: a miss there is the rule, and ccache's depend mode
  # spares each one the preprocessor run that the default mode hashes first (a twentieth of the
  # build); it reads the compiler's own list of included files instead.
  set(_ccache_mode "")
  if(KIVO_CI)
    set(_ccache_mode CCACHE_DEPEND=true)
  endif()
  set(_launcher ${CMAKE_COMMAND} -E env ${_ccache_mode}
      CCACHE_BASEDIR=${CMAKE_SOURCE_DIR}
      CCACHE_NOHASHDIR=true
      CCACHE_MAXSIZE=8G
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      ${KIVO_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_launcher})
  # Debug info names the build folder; map it away so cached objects are the same in every clone.
  add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}=. -ffile-prefix-map=${CMAKE_BINARY_DIR}=build)
endif()

find_program(KIVO_MOLD mold)
if(KIVO_MOLD AND CMAKE_CROSSCOMPILING)
  # A cross gcc looks for a target-prefixed ld.mold under -fuse-ld=mold; mold's "ld" folder serves
  # every target (mold reads the machine from the objects).
  get_filename_component(_mold_dir ${KIVO_MOLD} DIRECTORY)
  get_filename_component(_mold_ld ${_mold_dir}/../libexec/mold/ld ABSOLUTE)
  if(EXISTS ${_mold_ld})
    get_filename_component(_mold_ld_dir ${_mold_ld} DIRECTORY)
    add_link_options(-B${_mold_ld_dir})
  endif()
elseif(KIVO_MOLD)
  add_link_options(-fuse-ld=mold)
endif()

if(KIVO_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(KIVO_SANITIZE STREQUAL "thread")
  # Debian's libprotobuf is built without ThreadSanitizer, and protobuf's map fields change their
  # layout when __SANITIZE_THREAD__ is defined: keep our inline copies of them the same as the
  # library's. libstdc++ still needs to know, for its shared_ptr annotations, and so do our tests
  # (KIVO_TSAN). -Wno-tsan: gcc warns
  # about atomic_thread_fence inside Asio's headers, which ThreadSanitizer cannot see.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -U__SANITIZE_THREAD__
                      -D_GLIBCXX_TSAN=1 -DKIVO_TSAN=1 -Wno-tsan)
  add_link_options(-fsanitize=thread)
elseif(NOT KIVO_SANITIZE STREQUAL "")
  message(FATAL_ERROR "KIVO_SANITIZE must be empty, address or thread")
endif()

# The fuzzers steer by coverage: the code they reach must carry the instrumentation too, not only
# the harness. clang 14's function-type check (part of "undefined") puts prologue data in front of
# every function that refers to the function's type info; for the split parts of a coroutine the
# two land in different sections and the assembler stops with "Cannot represent a difference
# across sections", so that one check is left out. Undefined behaviour stops the run as a crash,
# with its input kept: by default the sanitizer only prints it, and the fuzzer goes on as if
# nothing was found.
if(KIVO_FUZZERS)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function
                      -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  # Every fuzzer and only what they need: `ninja -C build-fuzz fuzzers`.
  add_custom_target(fuzzers)
endif()
# A sanitizer sees memory as the heap hands it out and takes it back: in its builds every coroutine
# frame comes from the heap and goes back to it (cmake/asio_frames.h), so that a frame used after
# its end is caught.
if(NOT KIVO_SANITIZE STREQUAL "" OR KIVO_FUZZERS)
  add_compile_definitions(KIVO_FRAMES_FROM_HEAP)
endif()

# The shipped builds (Release, which the benchmarks build, and the default RelWithDebInfo) are set
# for code that a request runs once and cold: a DNS miss or a short connection goes through a
# couple of hundred kilobytes of control code, little of it twice, and pays for instruction cache
# misses as much as for instructions.
# - Every library object is position-independent (quarl.so links them too), and gcc then assumes
#   that any global function may be replaced when the program is loaded: it neither inlines one
#   nor calls it directly within its own file. Nothing in this project is ever interposed.
# - A section per function and per object lets the linker drop what nothing uses.
# - Calls into shared libraries go through the GOT rather than through the PLT's stubs.
# The quick, CI, sanitizer and fuzzer builds keep their flags: they are built for the tests and
# the tools, not shipped.
if(NOT KIVO_QUICK_BUILD AND NOT KIVO_CI AND KIVO_SANITIZE STREQUAL "" AND NOT KIVO_FUZZERS
   AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(KIVO_SHIPPED "$<CONFIG:Release,RelWithDebInfo>")
else()
  set(KIVO_SHIPPED "0")
endif()
add_compile_options(
  "$<${KIVO_SHIPPED}:-fno-semantic-interposition;-ffunction-sections;-fdata-sections;-fno-plt>")
add_link_options("$<${KIVO_SHIPPED}:LINKER:--gc-sections>")
# In the Release build the quarl executable is linked with link-time optimisation: across files the
# compiler inlines the small steps a request goes through and keeps one copy of the inline code that
# every file carries, which takes a tenth off the instruction cache misses of a DNS miss and of a
# short connection, and a seventh off the program's resident memory. The objects carry their plain
# code too (-ffat-lto-objects), which every other program (the tests, quarl.so) links as before,
# without the two minutes on two CPUs that the optimisation adds to a link. A program is linked with
# it when its KIVO_LTO property is set (cmd/client). -fno-lto goes only to the others: given to a
# link at all, it keeps gcc's linker plugin out even after a later -flto, and gcc's fallback then
# links both forms of every object. Not in a cross build, whose arm64 quarl is linked by mold.
option(KIVO_LTO "Link the quarl executable with link-time optimisation in the Release build" ON)
if(KIVO_LTO AND NOT CMAKE_CROSSCOMPILING AND NOT KIVO_SHIPPED STREQUAL "0")
  # Release only: the default build, which the README's commands and the tests build, would pay
  # five minutes more on two CPUs for the link and the objects' second form.
  set(_lto_config "$<CONFIG:Release>")
  add_compile_options("$<${_lto_config}:-flto=auto;-ffat-lto-objects>")
  set(_lto_target "$<BOOL:$<TARGET_PROPERTY:KIVO_LTO>>")
  # gcc names the frame of a coroutine after its function and lays it out per file, so an inline
  # coroutine's frame differs in its field names from file to file and the link warns that the
  # type breaks the one-definition rule; the frames are the compiler's own, never shared.
  add_link_options("$<$<AND:${_lto_config},${_lto_target}>:-flto=auto;-Wno-odr>"
                   # The code is compiled again at the link, with the link's warnings, and inlined
                   # across files as far as at -O3: the same false reports as in the Release
                   # objects (above), at -O2 too (a vector's insert of a span's bytes). The objects
                   # of the default build, which the tests run, keep the checks.
                   "$<$<AND:${_lto_config},${_lto_target}>:${_release_quiet}>"
                   "$<$<AND:${_lto_config},$<NOT:${_lto_target}>>:-fno-lto>")
endif()

# The tests' own code in a quick build (see KIVO_QUICK_BUILD); their shared header is built alike.
# KIVO_TEST_FLAGS are every test object's own: line tables, or none in the CI's build (KIVO_CI).
set(KIVO_TEST_OPT "")
if(KIVO_QUICK_BUILD OR KIVO_CI)
  set(KIVO_TEST_OPT -Og)
endif()
if(KIVO_CI)
  set(KIVO_TEST_FLAGS -g0 ${KIVO_TEST_OPT})
else()
  set(KIVO_TEST_FLAGS -g1 ${KIVO_TEST_OPT})
endif()

# pkg-config's "-pthread" only defines _REENTRANT when compiling, which glibc ignores, and which
# stops the shared precompiled headers from being used by every object of a package that links the
# target; linking keeps it.
function(kivo_compile_without_pthread)
  foreach(_t ${ARGN})
    get_target_property(_opts ${_t} INTERFACE_COMPILE_OPTIONS)
    if(_opts)
      list(REMOVE_ITEM _opts -pthread)
      set_target_properties(${_t} PROPERTIES INTERFACE_COMPILE_OPTIONS "${_opts}")
    endif()
  endforeach()
endfunction()

# Shared precompiled headers: the Asio coroutine machinery, fmt, spdlog and tl-expected cost seconds
# in every translation unit. One header is compiled once for the libraries and once for the tests
# (which use -g1 and gtest), and every package target reuses the matching one. Sanitizer and fuzzer
# builds add their flags to every target alike, so the reuse holds there too.
set(KIVO_PCH_HEADERS
    <boost/asio/any_io_executor.hpp>
    <boost/asio/as_tuple.hpp>
    <boost/asio/awaitable.hpp>
    <boost/asio/co_spawn.hpp>
    <boost/asio/experimental/awaitable_operators.hpp>
    <boost/asio/io_context.hpp>
    <boost/asio/post.hpp>
    <boost/asio/strand.hpp>
    <boost/asio/this_coro.hpp>
    <boost/asio/use_awaitable.hpp>
    <fmt/format.h>
    <spdlog/spdlog.h>
    <tl/expected.hpp>
    <chrono> <functional> <memory> <mutex> <string> <string_view> <vector>)
option(KIVO_PCH "Use the shared precompiled headers" ON)
if(KIVO_PCH)
  file(WRITE ${CMAKE_BINARY_DIR}/kivo_pch.cc "")
  add_library(kivo_pch STATIC ${CMAKE_BINARY_DIR}/kivo_pch.cc)
  target_link_libraries(kivo_pch PUBLIC kivo_asio fmt::fmt spdlog::spdlog tl::expected)
  target_precompile_headers(kivo_pch PRIVATE ${KIVO_PCH_HEADERS})
  # An executable, so that its objects are built position-independent the way test binaries are.
  file(WRITE ${CMAKE_BINARY_DIR}/kivo_pch_main.cc "int main() { return 0; }\n")
  add_executable(kivo_pch_test ${CMAKE_BINARY_DIR}/kivo_pch_main.cc)
  target_link_libraries(kivo_pch_test PUBLIC kivo_asio fmt::fmt spdlog::spdlog tl::expected
                                              GTest::gtest GTest::gmock)
  target_compile_options(kivo_pch_test PRIVATE ${KIVO_TEST_FLAGS})
  target_precompile_headers(kivo_pch_test PRIVATE ${KIVO_PCH_HEADERS} <gtest/gtest.h>
                            <gmock/gmock.h>)

  # The desktop's objects share heavier headers still: protobuf and the schema's messages, JSON,
  # sigc++ and GLib, a third of a holder's compile; and where views are, gtkmm, a third of a view
  # object's. Each set has its pair of headers, built like the ones above.
  set(KIVO_PCH_UI_HEADERS ${KIVO_PCH_HEADERS}
      <google/protobuf/message.h> <google/protobuf/repeated_field.h> <nlohmann/json.hpp>
      <sigc++/sigc++.h> <glib.h> <deque> <map> <optional> <set> <unordered_map>
      <kivo/outbound/outbound.pb.h> <kivo/dns/dns.pb.h> <kivo/router/router.pb.h>
      <kivo/geo/geo.pb.h>)
  set(KIVO_PCH_GTK_HEADERS ${KIVO_PCH_UI_HEADERS} <gtkmm.h>)
  foreach(_set UI GTK)
    string(TOLOWER ${_set} _name)
    set(_libs kivo_schema PkgConfig::SIGCPP PkgConfig::GLIB)
    if(_set STREQUAL GTK)
      list(APPEND _libs PkgConfig::GTKMM)
    endif()
    add_library(kivo_pch_${_name} STATIC ${CMAKE_BINARY_DIR}/kivo_pch.cc)
    target_link_libraries(kivo_pch_${_name} PUBLIC kivo_asio fmt::fmt spdlog::spdlog tl::expected
                                                   ${_libs})
    target_precompile_headers(kivo_pch_${_name} PRIVATE ${KIVO_PCH_${_set}_HEADERS})
    add_executable(kivo_pch_${_name}_test ${CMAKE_BINARY_DIR}/kivo_pch_main.cc)
    target_link_libraries(kivo_pch_${_name}_test PUBLIC kivo_asio fmt::fmt spdlog::spdlog
                                                        tl::expected ${_libs} GTest::gtest GTest::gmock)
    target_compile_options(kivo_pch_${_name}_test PRIVATE ${KIVO_TEST_FLAGS})
    target_precompile_headers(kivo_pch_${_name}_test PRIVATE ${KIVO_PCH_${_set}_HEADERS}
                              <gtest/gtest.h> <gmock/gmock.h>)
  endforeach()
endif()

# The desktop's own tests check logic and views that do not depend on the processor; the CI's
# emulated arm64 run builds the desktop itself but leaves these tests to the native run (its views'
# tests skip under the emulator anyway), which keeps its cold build within the time it has.
option(KIVO_DESKTOP_TESTS "Build the desktop's package tests" ON)

# Which of the shared headers a package's objects use (kivo_pch, kivo_pch_ui, kivo_pch_gtk): the
# desktop's packages the heavier ones, those with views or widgets the heaviest.
function(kivo_pch_for out rel display)
  set(_pch kivo_pch)
  if(rel MATCHES "^(ui|runner)(/|$)")
    set(_pch kivo_pch_ui)
    set(_deps ${ARGN})
    if(display OR rel MATCHES "^(ui/widgets|ui/testkit|runner)(/|$)"
       OR "PkgConfig::GTKMM" IN_LIST _deps OR "ui_widgets" IN_LIST _deps
       OR "ui_testkit" IN_LIST _deps)
      set(_pch kivo_pch_gtk)
    endif()
  endif()
  set(${out} ${_pch} PARENT_SCOPE)
endfunction()

# Batched compiles for a cold build on few cores (scripts/test --ci): each package's library and
# test sources are compiled a few files to one translation unit, so the headers, the Asio and gtest
# templates and the inline code they share are compiled once per batch rather than once per file.
# CMake's own unity build names the files by absolute path, which would make every clone's objects
# different to ccache; these batches name them from the source root (which is on the include path).
# On by default in a quick build too, so that two files of one package that define the same local
# name clash where they are written, not first in the CI's run.
option(KIVO_UNITY "Compile each package's sources in batches, a few files to one translation unit"
       ${KIVO_QUICK_BUILD})
set(KIVO_UNITY_BATCH 8 CACHE STRING "Files per batch of KIVO_UNITY")

# kivo_unity(<list-var> <name> [BASE <dir>] [PRELUDE <text>] [LOCAL <names>...])
#
# Replaces the files in <list-var> with batch files that include them, KIVO_UNITY_BATCH at a time,
# in their (sorted) order, named from BASE (the source root by default; it must be on the include
# path). In a package whose files define the same local name twice, COMPILE_ALONE names the files
# that are compiled on their own (NO_UNITY: all of them). For generated files, which cannot be
# changed, LOCAL names the file-local names that each file gets under a name of its own in a batch
# (PRELUDE comes first: the headers that use those names themselves).
function(kivo_unity var name)
  cmake_parse_arguments(U "" "BASE;PRELUDE" "LOCAL" ${ARGN})
  if(NOT U_BASE)
    set(U_BASE ${CMAKE_SOURCE_DIR})
  endif()
  set(files ${${var}})
  list(LENGTH files n)
  if(NOT KIVO_UNITY OR n LESS 2)
    return()
  endif()
  set(out "")
  set(content "")
  set(count 0)
  set(batch 0)
  set(index 0)
  foreach(f ${files})
    if(count EQUAL 0 AND U_PRELUDE)
      string(APPEND content "${U_PRELUDE}\n")
    endif()
    file(RELATIVE_PATH r ${U_BASE} ${f})
    foreach(l ${U_LOCAL})
      string(APPEND content "#define ${l} ${l}_${index}\n")
    endforeach()
    string(APPEND content "#include \"${r}\"\n")
    foreach(l ${U_LOCAL})
      string(APPEND content "#undef ${l}\n")
    endforeach()
    math(EXPR index "${index} + 1")
    math(EXPR count "${count} + 1")
    if(count EQUAL KIVO_UNITY_BATCH)
      set(u ${CMAKE_CURRENT_BINARY_DIR}/unity/${name}_${batch}.cc)
      file(GENERATE OUTPUT ${u} CONTENT "${content}")
      list(APPEND out ${u})
      math(EXPR batch "${batch} + 1")
      set(count 0)
      set(content "")
    endif()
  endforeach()
  if(count GREATER 0)
    set(u ${CMAKE_CURRENT_BINARY_DIR}/unity/${name}_${batch}.cc)
    file(GENERATE OUTPUT ${u} CONTENT "${content}")
    list(APPEND out ${u})
  endif()
  set(${var} ${out} PARENT_SCOPE)
endfunction()
if(KIVO_UNITY)
  # The warning is meant for a class in a header that refers to a file's local type; in a batch
  # every file is an included one, and a test's fixture is no header's.
  add_compile_options($<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CXX_COMPILER_ID:GNU>>:-Wno-subobject-linkage>)
endif()

# Tests run the engine against this machine's own interfaces, and its IPv6 probe would connect to
# a public resolver: every test gets a probe target on loopback that refuses at once instead.
set(KIVO_TEST_ENVIRONMENT "QUARL_NIC_IPV6_PROBE=[::1]:9")
function(_kivo_tests_stay_local)
  get_property(tests DIRECTORY PROPERTY TESTS)
  if(tests)
    set_property(TEST ${tests} APPEND PROPERTY ENVIRONMENT ${KIVO_TEST_ENVIRONMENT})
  endif()
endfunction()
# Gives every test that the current folder adds, before or after this call, the tests'
# environment, once the folder's CMakeLists.txt has been read. kivo_package calls it; a folder that
# calls add_test itself calls it too.
macro(kivo_tests_stay_local)
  get_property(_kivo_local DIRECTORY PROPERTY KIVO_TESTS_STAY_LOCAL)
  if(NOT _kivo_local)
    set_property(DIRECTORY PROPERTY KIVO_TESTS_STAY_LOCAL ON)
    cmake_language(DEFER CALL _kivo_tests_stay_local)
  endif()
endmacro()

# kivo_package([NAME target] [DEPS libs...] [TEST_DEPS libs...] [SOURCES files...] [NO_UNITY]
#              [COMPILE_ALONE files...])
#
# Declares the package in the current folder: a static library of its *.cc files (an interface
# library when it has none), one test binary of its *_test.cc files registered with ctest, one
# benchmark binary of its *_bench.cc files, and one libFuzzer binary per *_fuzz.cc file.
# The default target name is the folder path with "/" turned into "_" (common/errors ->
# common_errors). Under KIVO_UNITY the library's and the tests' files are compiled in batches
# (kivo_unity) except those named in COMPILE_ALONE (all of them with NO_UNITY).
function(kivo_package)
  cmake_parse_arguments(P "DISPLAY;NO_UNITY" "NAME" "DEPS;TEST_DEPS;SOURCES;COMPILE_ALONE" ${ARGN})
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  if(NOT P_NAME)
    string(REPLACE "/" "_" P_NAME ${rel})
  endif()
  file(GLOB all_cc CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  set(lib_cc "")
  set(test_cc "")
  set(bench_cc "")
  set(fuzz_cc "")
  foreach(f ${all_cc})
    if(f MATCHES "_test\\.cc$")
      list(APPEND test_cc ${f})
    elseif(f MATCHES "_bench\\.cc$")
      list(APPEND bench_cc ${f})
    elseif(f MATCHES "_fuzz\\.cc$")
      list(APPEND fuzz_cc ${f})
    else()
      list(APPEND lib_cc ${f})
    endif()
  endforeach()
  if(NOT P_NO_UNITY)
    set(alone "")
    foreach(f ${P_COMPILE_ALONE})
      list(APPEND alone ${CMAKE_CURRENT_SOURCE_DIR}/${f})
    endforeach()
    foreach(kind lib test)
      set(batched "")
      set(apart "")
      foreach(f ${${kind}_cc})
        if(f IN_LIST alone)
          list(APPEND apart ${f})
        else()
          list(APPEND batched ${f})
        endif()
      endforeach()
      set(suffix "")
      if(kind STREQUAL test)
        set(suffix _test)
      endif()
      kivo_unity(batched ${P_NAME}${suffix})
      set(${kind}_cc ${batched} ${apart})
    endforeach()
  endif()
  list(APPEND lib_cc ${P_SOURCES})

  # Libraries with a static form are linked in the form the program asks for (static_deps.cmake).
  kivo_link_form(P_DEPS ${P_DEPS})
  if(lib_cc)
    add_library(${P_NAME} STATIC ${lib_cc})
    target_link_libraries(${P_NAME} PUBLIC ${P_DEPS})
    if(KIVO_PCH)
      kivo_pch_for(_pch "${rel}" "${P_DISPLAY}" ${P_DEPS})
      target_precompile_headers(${P_NAME} REUSE_FROM ${_pch})
      # The shared header brings Asio's error categories into every object.
      target_link_libraries(${P_NAME} PUBLIC kivo_asio)
    endif()
  else()
    add_library(${P_NAME} INTERFACE)
    target_link_libraries(${P_NAME} INTERFACE ${P_DEPS})
  endif()

  if(test_cc AND (KIVO_DESKTOP_TESTS OR NOT rel MATCHES "^(ui|runner)(/|$)"))
    add_executable(${P_NAME}_test ${test_cc})
    target_link_libraries(${P_NAME}_test PRIVATE ${P_NAME} ${P_TEST_DEPS} GTest::gmock GTest::gtest_main)
    # Line tables are enough to read a failing test's stack; full debug info doubles its compile.
    target_compile_options(${P_NAME}_test PRIVATE ${KIVO_TEST_FLAGS})
    if(KIVO_PCH)
      kivo_pch_for(_pch "${rel}" "${P_DISPLAY}" ${P_DEPS} ${P_TEST_DEPS})
      target_precompile_headers(${P_NAME}_test REUSE_FROM ${_pch}_test)
      target_link_libraries(${P_NAME}_test PRIVATE kivo_asio)
    endif()
    if(P_DISPLAY AND NOT CMAKE_CROSSCOMPILING)
      # Widgets need a display: each run gets a virtual one of its own (the tests skip themselves
      # under the emulator, where none is run).
      add_test(NAME ${P_NAME}
               COMMAND ${CMAKE_SOURCE_DIR}/runner/testing/with_display.sh $<TARGET_FILE:${P_NAME}_test>
               WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
      set_tests_properties(${P_NAME} PROPERTIES SKIP_RETURN_CODE 77)
    else()
      add_test(NAME ${P_NAME} COMMAND ${P_NAME}_test WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    endif()
    set_tests_properties(${P_NAME} PROPERTIES TIMEOUT 600)
    kivo_tests_stay_local()
  endif()

  if(bench_cc AND KIVO_BENCHMARKS)
    add_executable(${P_NAME}_bench ${bench_cc})
    target_link_libraries(${P_NAME}_bench PRIVATE ${P_NAME} ${P_TEST_DEPS} benchmark::benchmark_main)
  endif()

  if(fuzz_cc AND KIVO_FUZZERS)
    foreach(f ${fuzz_cc})
      get_filename_component(stem ${f} NAME_WE)
      add_executable(${P_NAME}_${stem} ${f})
      # address and undefined come with every object already; naming them here again would turn
      # the function-type check back on for the harness.
      target_compile_options(${P_NAME}_${stem} PRIVATE -fsanitize=fuzzer)
      target_link_options(${P_NAME}_${stem} PRIVATE -fsanitize=fuzzer,address,undefined)
      target_link_libraries(${P_NAME}_${stem} PRIVATE ${P_NAME} ${P_TEST_DEPS})
      add_dependencies(fuzzers ${P_NAME}_${stem})
    endforeach()
  endif()
endfunction()

# kivo_test_launcher(<out-var> <target>)
#
# The program a test script runs for <target>: the binary itself, or in a cross build a launcher
# script that runs it through the emulator (ctest puts the emulator only before a test's own
# command, not before the programs a script starts).
function(kivo_test_launcher out target)
  if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
    set(launcher ${CMAKE_CURRENT_BINARY_DIR}/${target}-emulated)
    list(JOIN CMAKE_CROSSCOMPILING_EMULATOR "\" \"" emulator)
    file(GENERATE OUTPUT ${launcher}
         CONTENT "#!/bin/sh\nexec \"${emulator}\" \"$<TARGET_FILE:${target}>\" \"$@\"\n"
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                          WORLD_READ WORLD_EXECUTE)
    set(${out} ${launcher} PARENT_SCOPE)
  else()
    set(${out} $<TARGET_FILE:${target}> PARENT_SCOPE)
  endif()
endfunction()
