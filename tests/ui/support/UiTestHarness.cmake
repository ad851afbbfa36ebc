# The windows' test harness, included by tests/CMakeLists.txt before the
# folders whose tests use it (trovex_ui_tests in cmake/TrovexTargets.cmake).
# Every UI test gets HOME, config and cache folders under the build tree, so
# no test reads or writes the real ~/.trovex (a test that writes makes its own
# HOME, ScopedHome); window tests also get a pinned GTK look (Adwaita,
# "Sans 9", no animations or blinking), no accessibility bus, no input method
# and a virtual screen of their own.
set(harness ${CMAKE_CURRENT_LIST_DIR})
set(ui_test_root ${CMAKE_CURRENT_BINARY_DIR}/ui/environment)
file(MAKE_DIRECTORY ${ui_test_root}/home ${ui_test_root}/cache ${ui_test_root}/data ${PROJECT_BINARY_DIR}/screenshots)
configure_file(${harness}/gtk-3.0/settings.ini ${ui_test_root}/config/gtk-3.0/settings.ini COPYONLY)

set(TROVEX_UI_TEST_ENVIRONMENT
  HOME=${ui_test_root}/home
  XDG_CONFIG_HOME=${ui_test_root}/config
  XDG_CACHE_HOME=${ui_test_root}/cache
  XDG_DATA_HOME=${ui_test_root}/data
  TROVEX_SCREENSHOT_DIR=${PROJECT_BINARY_DIR}/screenshots)
# Sanitizer builds: GTK, GLib, fontconfig and the X libraries keep caches to
# the end of the process by design; only their leaks are suppressed.
set(TROVEX_WINDOW_TEST_ENVIRONMENT
  GDK_BACKEND=x11
  NO_AT_BRIDGE=1
  GTK_A11Y=none
  GSETTINGS_BACKEND=memory
  GTK_IM_MODULE=gtk-im-context-simple
  GTK_OVERLAY_SCROLLING=0
  LSAN_OPTIONS=suppressions=${harness}/lsan.supp:print_suppressions=0)
set(TROVEX_UI_TEST_LAUNCHER ${harness}/run-window-test.sh)

file(GLOB common_sources CONFIGURE_DEPENDS ${harness}/common/*.cpp)
file(GLOB model_sources CONFIGURE_DEPENDS ${harness}/model/*.cpp)
file(GLOB window_sources CONFIGURE_DEPENDS ${harness}/window/*.cpp)
# Pictures only the tests load, in a table of their own beside the program's.
include(${PROJECT_SOURCE_DIR}/cmake/TrovexResources.cmake)
file(GLOB test_pictures CONFIGURE_DEPENDS ${harness}/pictures/*)
list(SORT test_pictures)
set(test_picture_entries)
foreach(picture ${test_pictures})
  get_filename_component(stem ${picture} NAME_WE)
  list(APPEND test_picture_entries ${stem} ${picture})
endforeach()
trovex_resource_table(test_picture_sources g_TrxTestResources ${test_picture_entries})
list(APPEND common_sources ${test_picture_sources})
# Object libraries, so the self-registering test environments are kept. The
# Windows build runs model tests only (under wine64, with no display).
set(kinds model window)
if(WIN32)
  set(kinds model)
endif()
foreach(kind ${kinds})
  add_library(ui_${kind}_test_support OBJECT ${common_sources} ${${kind}_sources})
  trovex_test_compile_options(ui_${kind}_test_support)
  target_include_directories(ui_${kind}_test_support PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(ui_${kind}_test_support PUBLIC ui_controls GTest::gtest GTest::gmock)
  trovex_test_definitions(ui_${kind}_test_support PUBLIC)
endforeach()
