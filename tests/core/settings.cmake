# Settings, paths, worker identity and shared state.
zv_add_test(core_settings_test LABELS unit SOURCES
  settings_test.cpp paths_test.cpp worker_test.cpp state_test.cpp claims_test.cpp)
# The program's folder is the main module's: the core library the test runs.
target_compile_definitions(core_settings_test PRIVATE ZV_CORE_LIB="$<TARGET_FILE:_zv_core>")

# Media tools against the real ffmpeg and ffprobe.
zv_add_test(core_media_test LABELS media SOURCES media_test.cpp)

# The lifecycle waiter as real child processes (each case waits out its 2 s grace pause).
zv_add_test(core_lifecycle_test LABELS unit SOURCES lifecycle_test.cpp TIMEOUT 180)
