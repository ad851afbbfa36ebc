# wxWidgets 3.2 (GTK3) as one interface target, so the flags reach only the
# targets that use the toolkit and its headers count as system headers.
find_package(wxWidgets 3.2 REQUIRED COMPONENTS core base aui html xml qa)
add_library(trovex_wx INTERFACE)
target_include_directories(trovex_wx SYSTEM INTERFACE ${wxWidgets_INCLUDE_DIRS})
target_compile_definitions(trovex_wx INTERFACE ${wxWidgets_DEFINITIONS})
target_compile_options(trovex_wx INTERFACE ${wxWidgets_CXX_FLAGS})
target_link_libraries(trovex_wx INTERFACE ${wxWidgets_LIBRARIES})
