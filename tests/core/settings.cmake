# Settings, paths, worker identity, shared state and the module load.
set(ZV_TEST_PLUGIN_DIR ${CMAKE_BINARY_DIR}/tests/plugins)
foreach(p ok_plugin throwing_plugin no_entry_plugin)
  add_library(zvtest_${p} MODULE plugins/${p}.cpp)
  set_target_properties(zvtest_${p} PROPERTIES PREFIX "lib" LIBRARY_OUTPUT_DIRECTORY ${ZV_TEST_PLUGIN_DIR})
  target_include_directories(zvtest_${p} PRIVATE ${CMAKE_SOURCE_DIR})
endforeach()
add_executable(zvtest_sigint_stub sigint_stub.cpp)
target_link_libraries(zvtest_sigint_stub PRIVATE _zv_core)
set_target_properties(zvtest_sigint_stub PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests
  BUILD_RPATH ${ZV_BIN_DIR})

zv_add_test(core_settings_test LABELS unit SOURCES
  settings_test.cpp paths_test.cpp worker_test.cpp state_test.cpp module_load_test.cpp claims_test.cpp)
add_dependencies(core_settings_test zelvane zvtest_ok_plugin zvtest_throwing_plugin zvtest_no_entry_plugin
  zvtest_sigint_stub)
target_compile_definitions(core_settings_test PRIVATE
  ZV_TEST_PLUGIN_DIR="${ZV_TEST_PLUGIN_DIR}" ZV_TEST_BIN_DIR="${ZV_BIN_DIR}"
  ZV_TEST_SIGINT_STUB="${CMAKE_BINARY_DIR}/tests/zvtest_sigint_stub")

# Media tools against the real ffmpeg and ffprobe.
zv_add_test(core_media_test LABELS media SOURCES media_test.cpp)

# The lifecycle waiter as real child processes (each case waits out its 2 s grace pause).
zv_add_test(core_lifecycle_test LABELS unit SOURCES lifecycle_test.cpp TIMEOUT 180)
