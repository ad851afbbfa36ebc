# wxWidgets 3.2 as one interface target, so the flags reach only the targets
# that use the toolkit and its headers count as system headers: GTK3 from
# Debian on Linux; for Windows the static wxMSW that tools/wxmsw.sh builds
# once per machine from Debian's sources.
set(TROVEX_WX_LIBRARIES core base aui html xml qa)
add_library(trovex_wx INTERFACE)
if(WIN32)
  execute_process(COMMAND ${PROJECT_SOURCE_DIR}/tools/wxmsw.sh --prefix
                  OUTPUT_VARIABLE wxmsw OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE wxmsw_status)
  if(NOT wxmsw_status EQUAL 0 OR NOT EXISTS ${wxmsw}/.complete)
    message(FATAL_ERROR "wxWidgets for Windows is not built on this machine: run WINDOWS=1 tools/setup.sh "
                        "(or tools/wxmsw.sh), or configure with -DTROVEX_UI=OFF")
  endif()
  set(wx_config ${wxmsw}/bin/wx-config --prefix=${wxmsw} --static=yes --unicode=yes)
  execute_process(COMMAND ${wx_config} --cxxflags OUTPUT_VARIABLE wx_cxxflags OUTPUT_STRIP_TRAILING_WHITESPACE
                  COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND ${wx_config} --libs ${TROVEX_WX_LIBRARIES} OUTPUT_VARIABLE wx_libs
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(wx_cxxflags UNIX_COMMAND "${wx_cxxflags}")
  separate_arguments(wx_libs UNIX_COMMAND "${wx_libs}")
  # A windows program (no console) is the program's own choice
  # (WIN32_EXECUTABLE); the test programs keep their console.
  list(REMOVE_ITEM wx_libs -mwindows -Wl,--subsystem,windows)
  set(wx_includes)
  set(wx_definitions)
  foreach(flag ${wx_cxxflags})
    if(flag MATCHES "^-I(.*)")
      list(APPEND wx_includes ${CMAKE_MATCH_1})
    elseif(flag MATCHES "^-D(.*)")
      list(APPEND wx_definitions ${CMAKE_MATCH_1})
    endif()
  endforeach()
  target_include_directories(trovex_wx SYSTEM INTERFACE ${wx_includes})
  # The Windows headers come first, with the layer's settings (Windows 10,
  # no min/max macros): the toolkit's headers include them too.
  target_compile_definitions(trovex_wx INTERFACE ${wx_definitions} UNICODE _UNICODE)
  target_include_directories(trovex_wx INTERFACE ${PROJECT_SOURCE_DIR}/platform/windows/include)
  target_compile_options(trovex_wx INTERFACE $<$<COMPILE_LANGUAGE:CXX>:-include platform/windows_sdk.h>)
  target_link_libraries(trovex_wx INTERFACE ${wx_libs})
  set(TROVEX_WX_RC_INCLUDE ${wxmsw}/include/wx-3.2)
  return()
endif()
find_package(wxWidgets 3.2 REQUIRED COMPONENTS ${TROVEX_WX_LIBRARIES})
target_include_directories(trovex_wx SYSTEM INTERFACE ${wxWidgets_INCLUDE_DIRS})
target_compile_definitions(trovex_wx INTERFACE ${wxWidgets_DEFINITIONS})
target_compile_options(trovex_wx INTERFACE ${wxWidgets_CXX_FLAGS})
target_link_libraries(trovex_wx INTERFACE ${wxWidgets_LIBRARIES})
