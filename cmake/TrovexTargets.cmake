# One library target per source folder: every .cpp directly in the folder
# (and in its src/ subfolder) belongs to it, so adding a file needs no edit here.
function(trovex_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c
       ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/*.c)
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

# One GoogleTest executable per *_test.cpp in the calling folder, so a test
# file never needs a build edit and one broken file does not stop the others.
function(trovex_tests prefix)
  cmake_parse_arguments(ARG "" "" "DEPS;LABELS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  file(GLOB helpers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/support/*.cpp)
  # Support code is compiled once and its objects go into every test of the
  # folder (an object library, so self-registering helpers are kept).
  if(helpers)
    add_library(${prefix}_test_support OBJECT ${helpers})
    target_include_directories(${prefix}_test_support PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
    target_link_libraries(${prefix}_test_support PUBLIC ${ARG_DEPS} GTest::gtest GTest::gmock)
    target_compile_definitions(${prefix}_test_support PUBLIC
      TROVEX_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      TROVEX_BINARY_DIR="${PROJECT_BINARY_DIR}")
  endif()
  foreach(test ${tests})
    get_filename_component(base ${test} NAME_WE)
    set(exe ${prefix}_${base})
    add_executable(${exe} ${test})
    if(helpers)
      target_link_libraries(${exe} PRIVATE ${prefix}_test_support)
    endif()
    if(NOT TARGET ${prefix}_tests)
      add_custom_target(${prefix}_tests)
    endif()
    add_dependencies(${prefix}_tests ${exe})
    target_include_directories(${exe} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
    target_link_libraries(${exe} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_definitions(${exe} PRIVATE
      TROVEX_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      TROVEX_BINARY_DIR="${PROJECT_BINARY_DIR}")
    # No test may reach this computer's disks: without a machine description
    # the platform layer then presents none.
    gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS "${prefix};${ARG_LABELS}" TIMEOUT 600 ENVIRONMENT "TROVEX_NO_HOST_DISKS=1")
  endforeach()
endfunction()
