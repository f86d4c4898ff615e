# Helpers that module folders use to add plug-ins, tests and benchmarks.
include_guard(GLOBAL)

# zv_add_plugin(<name> SOURCES <files...> [LIBS <targets...>])
# A plug-in is a shared library beside the core (bin/lib<name>.so), opened at run time.
function(zv_add_plugin name)
  cmake_parse_arguments(P "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} MODULE ${P_SOURCES})
  set_target_properties(${name} PROPERTIES PREFIX "lib" LIBRARY_OUTPUT_DIRECTORY ${ZV_BIN_DIR})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE nlohmann_json::nlohmann_json fmt::fmt ${P_LIBS})
endfunction()

# zv_add_test(<name> SOURCES <files...> LABELS <labels...> [LIBS <targets...>]
#             [FIXTURES <ctest fixtures required...>] [TIMEOUT <seconds>] [SERIAL]
#             [RESOURCE_LOCK <names...>])
# One GoogleTest executable; every test case becomes its own CTest test carrying the labels.
function(zv_add_test name)
  cmake_parse_arguments(T "SERIAL" "TIMEOUT" "SOURCES;LABELS;LIBS;FIXTURES;RESOURCE_LOCK" ${ARGN})
  if(NOT T_LABELS)
    message(FATAL_ERROR "zv_add_test(${name}): LABELS is required")
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE zv_testkit _zv_core GTest::gtest_main GTest::gmock ${T_LIBS})
  set(props TIMEOUT ${T_TIMEOUT})
  if(T_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST TEST_PREFIX "${name}." PROPERTIES ${props})
  # List-valued properties (several labels, fixtures or locks) do not survive gtest_discover_tests'
  # PROPERTIES, which splits every ";": a script that CTest reads after the discovered tests
  # sets them on each of them.
  set(_extra ${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake)
  file(WRITE ${_extra} "foreach(_t IN LISTS ${name}_TESTS)\n"
    "  set_tests_properties(\"\${_t}\" PROPERTIES LABELS \"${T_LABELS}\")\n")
  if(T_FIXTURES)
    file(APPEND ${_extra} "  set_tests_properties(\"\${_t}\" PROPERTIES FIXTURES_REQUIRED \"${T_FIXTURES}\")\n")
  endif()
  if(T_RESOURCE_LOCK)
    file(APPEND ${_extra} "  set_tests_properties(\"\${_t}\" PROPERTIES RESOURCE_LOCK \"${T_RESOURCE_LOCK}\")\n")
  endif()
  file(APPEND ${_extra} "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_extra})
endfunction()
