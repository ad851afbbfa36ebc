# What the Windows build (cmake/mingw-w64-x86_64.cmake) adds: LZ4 and LZO
# compiled from Debian's own source packages (Debian ships no mingw builds
# of them; nothing comes from outside Debian's archive), and wine64 to run
# the test programs.

# GetProcAddress gives a FARPROC that each caller casts to its function's
# type: the system's own idiom, not a fault.
add_compile_options(-Wno-cast-function-type)

execute_process(
  COMMAND ${PROJECT_SOURCE_DIR}/tools/mingw-sources.sh ${CMAKE_BINARY_DIR}/debian-src
  OUTPUT_VARIABLE source_folders OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE sources_status)
if(NOT sources_status EQUAL 0)
  message(FATAL_ERROR "Debian's LZ4 and LZO sources could not be had (tools/mingw-sources.sh)")
endif()
string(REPLACE "\n" ";" source_folders "${source_folders}")
foreach(folder ${source_folders})
  if(folder MATCHES "/lz4-[^/]*/$")
    set(lz4_source ${folder})
  elseif(folder MATCHES "/lzo2-[^/]*/$")
    set(lzo_source ${folder})
  endif()
endforeach()

# Their own code: built as it comes, without the project's warnings.
add_library(trovex_lz4 STATIC ${lz4_source}lib/lz4.c)
target_include_directories(trovex_lz4 SYSTEM PUBLIC ${lz4_source}lib)
file(GLOB lzo_sources ${lzo_source}src/*.c)
add_library(trovex_lzo STATIC ${lzo_sources})
target_include_directories(trovex_lzo SYSTEM PUBLIC ${lzo_source}include)
target_include_directories(trovex_lzo PRIVATE ${lzo_source}src)
foreach(library trovex_lz4 trovex_lzo)
  target_compile_options(${library} PRIVATE -w -O2)
  set_target_properties(${library} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
endforeach()

# nlohmann-json is headers only: Debian's own, from a folder of the build tree
# that holds them alone (the host's include folder would bring its C library
# before mingw-w64's).
find_path(TROVEX_JSON_INCLUDE nlohmann/json.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH NO_DEFAULT_PATH)
if(NOT TROVEX_JSON_INCLUDE)
  message(FATAL_ERROR "nlohmann-json (package nlohmann-json3-dev) is not installed")
endif()
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/json-include)
file(CREATE_LINK ${TROVEX_JSON_INCLUDE}/nlohmann ${CMAKE_BINARY_DIR}/json-include/nlohmann SYMBOLIC)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${CMAKE_BINARY_DIR}/json-include
  INTERFACE_INCLUDE_DIRECTORIES ${CMAKE_BINARY_DIR}/json-include)

# Programs run under wine64 with a prefix of the build tree's own, no
# display and no debug channels. Debian's wine stops its server as soon as
# the last program ends, and a new one costs seconds; the runner keeps one
# for half a minute past the last program. The system processes a server
# starts (services, devices) live as long as it does, so they are started
# on their own, with no output of a test's to hold open.
find_program(TROVEX_WINE64 wine64 PATHS /usr/lib/wine)
find_program(TROVEX_WINESERVER64 wineserver64 wineserver PATHS /usr/lib/wine)
if(TROVEX_WINE64 AND TROVEX_WINESERVER64)
  # Whether a folder from the build tree up to the root lets others write
  # into it (as /tmp does): Wine shows it open to everyone (it does not show
  # the sticky bit), so no folder below it is closed to others there. The
  # tests of folders beside their program expect what the tree's place gives.
  execute_process(COMMAND sh -c "d='${CMAKE_BINARY_DIR}'; while :; do find \"$d\" -maxdepth 0 -perm -o+w; [ \"$d\" = / ] && break; d=$(dirname \"$d\"); done"
                  OUTPUT_VARIABLE open_folders OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(tree_setting "")
  if(open_folders)
    set(tree_setting "export TROVEX_TREE_OPEN_TO_OTHERS=1\n")
  endif()
  set(runner ${CMAKE_BINARY_DIR}/wine-run)
  file(WRITE ${runner} "#!/bin/sh
# Runs a Windows program of this build under wine64.
export WINEPREFIX='${CMAKE_BINARY_DIR}/wine-prefix' WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml='
${tree_setting}unset DISPLAY WAYLAND_DISPLAY
wine='${TROVEX_WINE64}'
(
  # One caller at a time starts the server (0 when it was not running) and
  # its system processes, which keep no lock; the first run makes the prefix.
  flock 9
  mkdir -p \"$WINEPREFIX\"
  if '${TROVEX_WINESERVER64}' -p30 </dev/null >/dev/null 2>&1 9>&-; then
    \"$wine\" wineboot </dev/null >/dev/null 2>&1 9>&-
  fi
) 9>\"$WINEPREFIX.lock\"
exec \"$wine\" \"$@\"
")
  file(CHMOD ${runner} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${runner})
endif()
