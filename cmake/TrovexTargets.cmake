# One library target per source folder: every .cpp directly in the folder
# (and in its src/ subfolder) belongs to it, so adding a file needs no edit here.
# The Windows build adds the folder's windows/ sources and leaves out the
# files named by POSIX_ONLY (their Windows forms live in windows/).
function(trovex_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;POSIX_ONLY" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c
       ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/*.c)
  if(WIN32)
    foreach(file ${ARG_POSIX_ONLY})
      list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${file})
    endforeach()
    file(GLOB windows_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/windows/*.cpp)
    list(APPEND sources ${windows_sources})
  endif()
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# Where every test finds the source and build trees
# (tests/support/build_trees.h): one small library per build tree holds
# them, so the tests' own objects are the same in every clone and the
# compiler cache serves a clone in another folder.
function(trovex_test_definitions target scope)
  if(NOT TARGET trovex_build_trees)
    set(source ${PROJECT_BINARY_DIR}/build_trees.cpp)
    file(CONFIGURE OUTPUT ${source} CONTENT [==[// Written by cmake/TrovexTargets.cmake; do not edit.
#include "support/build_trees.h"

namespace testsupport {

const std::string& SourceDir() {
  static const std::string folder = R"trovex(@PROJECT_SOURCE_DIR@)trovex";
  return folder;
}

const std::string& BinaryDir() {
  static const std::string folder = R"trovex(@PROJECT_BINARY_DIR@)trovex";
  return folder;
}

}  // namespace testsupport
]==] @ONLY)
    add_library(trovex_build_trees STATIC ${source})
    target_include_directories(trovex_build_trees PUBLIC ${PROJECT_SOURCE_DIR}/tests)
  endif()
  target_link_libraries(${target} ${scope} trovex_build_trees)
endfunction()

# The tests' own code is compiled lighter than the code it tests: most of a
# test program's compile is optimising and describing code that only drives
# the libraries, which keep the build type's flags. Line tables stay, so a
# sanitizer's report still names files and lines.
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(TROVEX_TEST_COMPILE_OPTIONS)
else()
  set(TROVEX_TEST_COMPILE_OPTIONS -O1 -g1)
endif()
function(trovex_test_compile_options target)
  target_compile_options(${target} PRIVATE ${TROVEX_TEST_COMPILE_OPTIONS})
endfunction()

# The test framework's and the standard library's headers (and for the
# windows' tests the toolkit's) are what every test program parses first, a
# fifth to a quarter of its compile time: they are precompiled once per build
# tree and kind of test (test, model, window), by an object library of the
# kind's flags, and every test program of the kind reuses that header.
set(TROVEX_TEST_PCH_test
  <gtest/gtest.h> <gmock/gmock.h> <algorithm> <atomic> <chrono> <cstdint> <cstring> <filesystem> <fstream>
  <functional> <map> <memory> <mutex> <set> <sstream> <string> <thread> <vector>)
set(TROVEX_TEST_PCH_model ${TROVEX_TEST_PCH_test})
set(TROVEX_TEST_PCH_window ${TROVEX_TEST_PCH_test}
  <wx/button.h> <wx/dialog.h> <wx/frame.h> <wx/listctrl.h> <wx/panel.h> <wx/sizer.h> <wx/stattext.h>
  <wx/textctrl.h>)
# ccache takes a precompiled header only when told that neither its macros
# nor __DATE__/__TIME__ change what it gives.
function(trovex_test_pch_launcher target)
  if(TROVEX_CCACHE_ENVIRONMENT)
    set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER
      "${CMAKE_COMMAND};-E;env;${TROVEX_CCACHE_ENVIRONMENT};CCACHE_SLOPPINESS=pch_defines,time_macros;${TROVEX_CCACHE}")
  endif()
endfunction()
function(trovex_test_pch target kind)
  trovex_test_pch_launcher(${target})
  set(owner trovex_test_pch_${kind})
  if(NOT TARGET ${owner})
    set(anchor ${PROJECT_BINARY_DIR}/test_pch_anchor.cpp)
    file(CONFIGURE OUTPUT ${anchor} CONTENT "// The object the tests' precompiled headers are made with.\n")
    add_library(${owner} OBJECT ${anchor})
    trovex_test_compile_options(${owner})
    # The flags of the programs that reuse it: a program's own position
    # independence (-fPIE), the test framework's and, for the UI kinds, the
    # toolkit's.
    set_target_properties(${owner} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(${owner} PRIVATE ${CMAKE_CXX_COMPILE_OPTIONS_PIE})
    target_include_directories(${owner} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
    target_link_libraries(${owner} PRIVATE GTest::gtest GTest::gmock)
    if(NOT kind STREQUAL "test")
      target_link_libraries(${owner} PRIVATE trovex_wx)
    endif()
    target_precompile_headers(${owner} PRIVATE ${TROVEX_TEST_PCH_${kind}})
    trovex_test_pch_launcher(${owner})
  endif()
  target_precompile_headers(${target} REUSE_FROM ${owner})
endfunction()

# One GoogleTest executable for `test` (a *_test.cpp), named <prefix>_<stem>,
# each of its tests a ctest test. LAUNCHER runs every test (not the listing)
# through a command, ENVIRONMENT adds to the tests' environment, PCH names
# its kind's precompiled header (default: test).
function(trovex_test_program prefix test)
  cmake_parse_arguments(ARG "" "PCH" "DEPS;LABELS;ENVIRONMENT;ENVIRONMENT_MODIFICATION;LAUNCHER;LINK_OPTIONS" ${ARGN})
  get_filename_component(base ${test} NAME_WE)
  set(exe ${prefix}_${base})
  add_executable(${exe} ${test})
  trovex_test_compile_options(${exe})
  if(NOT ARG_PCH)
    set(ARG_PCH test)
  endif()
  trovex_test_pch(${exe} ${ARG_PCH})
  if(NOT TARGET ${prefix}_tests)
    add_custom_target(${prefix}_tests)
  endif()
  add_dependencies(${prefix}_tests ${exe})
  target_include_directories(${exe} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${exe} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(ARG_LINK_OPTIONS)
    target_link_options(${exe} PRIVATE ${ARG_LINK_OPTIONS})
  endif()
  trovex_test_definitions(${exe} PRIVATE)
  if(ARG_LAUNCHER)
    # gtest_discover_tests runs the listing and every test through the
    # emulator; the launcher passes a listing straight through.
    set_target_properties(${exe} PROPERTIES CROSSCOMPILING_EMULATOR "${ARG_LAUNCHER}")
  endif()
  # No test may reach this computer's disks: without a machine description
  # the platform layer then presents none. gtest_discover_tests flattens the
  # values of its PROPERTIES, so lists (labels, the environment) are set by
  # a script that ctest reads after the discovered tests.
  # The Windows build's tests carry a prefix of their own, so they stay apart
  # from their Linux twins where one ctest runs both.
  set(prefix_option)
  if(WIN32)
    set(prefix_option TEST_PREFIX wine.)
  endif()
  gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 60 TEST_LIST ${exe}_TESTS ${prefix_option})
  set(labels ${prefix} ${ARG_LABELS})
  set(environment TROVEX_NO_HOST_DISKS=1 ${ARG_ENVIRONMENT})
  set(properties "LABELS [==[${labels}]==] TIMEOUT 600 ENVIRONMENT [==[${environment}]==]")
  if(ARG_ENVIRONMENT_MODIFICATION)
    string(APPEND properties " ENVIRONMENT_MODIFICATION [==[${ARG_ENVIRONMENT_MODIFICATION}]==]")
  endif()
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${exe}_properties.cmake)
  file(WRITE ${script} "if(${exe}_TESTS)\n  set_tests_properties(\${${exe}_TESTS} PROPERTIES ${properties})\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()

# One GoogleTest executable per *_test.cpp in the calling folder, so a test
# file never needs a build edit and one broken file does not stop the others.
# The Windows build takes only the tests and support files named by WINDOWS
# and WINDOWS_SUPPORT (those that need neither host tools nor a machine
# description), labelled "wine". EXCLUDE names tests this build leaves out.
function(trovex_tests prefix)
  cmake_parse_arguments(ARG "" "" "DEPS;LABELS;WINDOWS;WINDOWS_SUPPORT;EXCLUDE" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(file ${ARG_EXCLUDE})
    list(REMOVE_ITEM tests ${CMAKE_CURRENT_SOURCE_DIR}/${file})
  endforeach()
  file(GLOB helpers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/support/*.cpp)
  if(WIN32)
    list(TRANSFORM ARG_WINDOWS PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ OUTPUT_VARIABLE tests)
    list(TRANSFORM ARG_WINDOWS_SUPPORT PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ OUTPUT_VARIABLE helpers)
    list(APPEND ARG_LABELS wine)
  endif()
  set(deps ${ARG_DEPS})
  # Support code is compiled once and its objects go into every test of the
  # folder (an object library, so self-registering helpers are kept).
  if(helpers)
    add_library(${prefix}_test_support OBJECT ${helpers})
    trovex_test_compile_options(${prefix}_test_support)
    target_include_directories(${prefix}_test_support PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
    target_link_libraries(${prefix}_test_support PUBLIC ${ARG_DEPS} GTest::gtest GTest::gmock)
    trovex_test_definitions(${prefix}_test_support PUBLIC)
    list(APPEND deps ${prefix}_test_support)
  endif()
  foreach(test ${tests})
    trovex_test_program(${prefix} ${test} DEPS ${deps} LABELS ${ARG_LABELS})
  endforeach()
endfunction()

# Tests of the windows' folders. A *_window_test.cpp opens windows: it runs on
# a virtual screen of its own (Xvfb) with the look pinned, label "window".
# Every other *_test.cpp is a model test: the toolkit's base library only
# (a wxInitializer, no GUI application), linked as needed so that a model
# that uses no GUI class loads none, and run without a display, label "model".
# The harness of tests/ui/support comes with each kind.
# The Windows build takes only the model tests named by WINDOWS (those that
# need neither host tools nor a machine description), labelled "wine".
function(trovex_ui_tests prefix)
  cmake_parse_arguments(ARG "" "" "DEPS;SMALL_SCREEN;WINDOWS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(WIN32)
    list(TRANSFORM ARG_WINDOWS PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ OUTPUT_VARIABLE tests)
    foreach(test ${tests})
      trovex_test_program(${prefix} ${test} DEPS ${ARG_DEPS} ui_model_test_support PCH model LABELS model wine)
    endforeach()
    return()
  endif()
  foreach(test ${tests})
    # SMALL_SCREEN names the window tests that run on an 800 x 600 screen.
    get_filename_component(name ${test} NAME)
    set(screen)
    if(name IN_LIST ARG_SMALL_SCREEN)
      set(screen TROVEX_TEST_SCREEN=800x600x24)
    endif()
    if(test MATCHES "_window_test\\.cpp$")
      trovex_test_program(${prefix} ${test}
        DEPS ${ARG_DEPS} ui_window_test_support
        PCH window
        LABELS window
        LAUNCHER ${TROVEX_UI_TEST_LAUNCHER}
        ENVIRONMENT "${TROVEX_UI_TEST_ENVIRONMENT};${TROVEX_WINDOW_TEST_ENVIRONMENT};${screen}")
    else()
      trovex_test_program(${prefix} ${test}
        DEPS ${ARG_DEPS} ui_model_test_support
        PCH model
        LABELS model
        LINK_OPTIONS "LINKER:--as-needed"
        ENVIRONMENT "${TROVEX_UI_TEST_ENVIRONMENT}"
        ENVIRONMENT_MODIFICATION "DISPLAY=unset:;WAYLAND_DISPLAY=unset:")
    endif()
  endforeach()
endfunction()
