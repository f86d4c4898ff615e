# Helpers that module folders use to add their libraries, plug-ins, tests and benchmarks.
include_guard(GLOBAL)

# zv_add_module(<name> [DEPENDS <modules...>] [LIBS <targets...>])
# The library of one module folder, called from the folder's CMakeLists.txt: target
# zv_mod_<name>, alias zv::<name>, built from every .cpp under the folder except those in a
# subfolder with a CMakeLists.txt of its own (a module of its own).
# DEPENDS names the modules the folder stands on; they must stand earlier in ZV_MODULE_DIRS
# (the order of building), so a folder can only ever link downwards; a module whose folder does
# not exist yet is passed over. LIBS adds other libraries.
# The main module libzv_core.so is every module's objects together; a test names the lowest
# module that holds what it tests (zv::<name>), which links it to libzv_core.so itself. A new
# folder needs only its CMakeLists.txt, for example
#   zv_add_module(control DEPENDS core outside firestore cdp cloud)
# and its row in scripts/layers.txt.
# LAZY <what>: the module is not linked into libzv_core.so but built as bin/libzv_<name>.so beside
# it, which the core opens on the first call into it (zv_lazy_stubs below; <what> names it in the
# error when that fails); tests and benchmarks that name it link that library beside the core.
function(zv_add_module name)
  cmake_parse_arguments(M "" "LAZY" "DEPENDS;LIBS" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  file(GLOB_RECURSE nested CONFIGURE_DEPENDS ${dir}/*/CMakeLists.txt)
  foreach(list_file IN LISTS nested)
    get_filename_component(sub ${list_file} DIRECTORY)
    set(kept)
    foreach(src IN LISTS srcs)
      string(FIND "${src}" "${sub}/" at)
      if(NOT at EQUAL 0)
        list(APPEND kept ${src})
      endif()
    endforeach()
    set(srcs ${kept})
  endforeach()
  if(NOT srcs)
    message(FATAL_ERROR "zv_add_module(${name}): no sources under ${dir}")
  endif()
  set(target zv_mod_${name})
  add_library(${target} STATIC ${srcs})
  # What tests, benchmarks and plug-ins link as zv::<name>: the program's own libzv_core.so
  # (and, for a module loaded on first use, its bin/libzv_<name>.so), never a static copy of
  # the modules, so every test runs the library that ships and the build holds one copy of
  # the code and its debug information. It carries the module's usage requirements (headers,
  # definitions, the outside libraries it names).
  if(ZV_SANITIZE)
    # The sanitizer build links its tests to static copies of the modules: with UBSan's type
    # checks the core's code refers to the type information of libraries it opens on first use
    # (TagLib), so libzv_core.so cannot be linked there.
    add_library(zv::${name} ALIAS ${target})
  else()
    add_library(zv_link_${name} INTERFACE)
    target_link_libraries(zv_link_${name} INTERFACE _zv_core)
    if(M_LAZY)
      target_link_libraries(zv_link_${name} INTERFACE zv_${name})
    endif()
    target_include_directories(zv_link_${name} INTERFACE
      $<TARGET_PROPERTY:${target},INTERFACE_INCLUDE_DIRECTORIES>)
    target_compile_definitions(zv_link_${name} INTERFACE
      $<TARGET_PROPERTY:${target},INTERFACE_COMPILE_DEFINITIONS>)
    foreach(lib IN LISTS M_LIBS)
      get_target_property(_imported ${lib} IMPORTED)
      if(TARGET ${lib} AND NOT _imported)
        # A static library of our own (generated code) is inside the module's shared library:
        # its headers and what it links, never a second copy of it.
        target_include_directories(zv_link_${name} INTERFACE
          $<TARGET_PROPERTY:${lib},INTERFACE_INCLUDE_DIRECTORIES>)
        target_link_libraries(zv_link_${name} INTERFACE
          $<TARGET_PROPERTY:${lib},INTERFACE_LINK_LIBRARIES>)
      else()
        target_link_libraries(zv_link_${name} INTERFACE ${lib})
      endif()
    endforeach()
    foreach(dep IN LISTS M_DEPENDS)
      if(TARGET zv_link_${dep})
        target_link_libraries(zv_link_${name} INTERFACE zv_link_${dep})
      endif()
    endforeach()
    add_library(zv::${name} ALIAS zv_link_${name})
  endif()
  target_link_libraries(${target} PUBLIC zv_base ${M_LIBS})
  get_property(absent GLOBAL PROPERTY ZV_ABSENT_MODULES)
  foreach(dep IN LISTS M_DEPENDS)
    if(dep IN_LIST absent)
      continue()  # a folder that does not exist yet
    endif()
    if(NOT TARGET zv_mod_${dep})
      message(FATAL_ERROR "zv_add_module(${name}): module ${dep} is not defined yet; "
        "a module depends only on modules earlier in ZV_MODULE_DIRS")
    endif()
    get_property(lazy GLOBAL PROPERTY ZV_LAZY_MODULES)
    if(zv_mod_${dep} IN_LIST lazy)
      # Not into a program or library that loads the module on first use (ZV_LAZY_HOST).
      target_link_libraries(${target} PUBLIC "$<$<NOT:$<BOOL:$<TARGET_PROPERTY:ZV_LAZY_HOST>>>:zv_mod_${dep}>")
    else()
      target_link_libraries(${target} PUBLIC zv_mod_${dep})
    endif()
  endforeach()
  if(M_LAZY)
    set_property(GLOBAL APPEND PROPERTY ZV_LAZY_MODULES ${target})
    set_property(TARGET ${target} PROPERTY ZV_LAZY_LIBS ${M_LIBS})
    set_property(TARGET ${target} PROPERTY ZV_LAZY_WHAT "${M_LAZY}")
  endif()
  set_property(GLOBAL APPEND PROPERTY ZV_MODULES ${target})
endfunction()

# zv_add_plugin(<name> SOURCES <files...> [HOST_SOURCES <files...>] [EXPORTS <symbols...>]
#               [LIBS <targets...>])
# A plug-in is a shared library beside the core (bin/lib<name>.so), opened at run time, built
# over a static library of its SOURCES (target zv_plugin_<name>) that tests link together with
# zv::core. A plug-in links no core library: HOST_SOURCES (core files it needs, such as
# core/record.cpp) are compiled into the shared library only, since a test process holds them
# in its own core. Only the EXPORTS (its entry points) are visible outside the library.
function(zv_add_plugin name)
  cmake_parse_arguments(P "" "" "SOURCES;HOST_SOURCES;EXPORTS;LIBS" ${ARGN})
  set(lib zv_plugin_${name})
  add_library(${lib} STATIC ${P_SOURCES})
  target_include_directories(${lib} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${lib} PUBLIC nlohmann_json::nlohmann_json fmt::fmt Threads::Threads ${P_LIBS})
  set_target_properties(${lib} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  # What a test links beside it brings the HOST_SOURCES' symbols (placed after it on the line).
  target_link_libraries(${lib} INTERFACE zv::core)
  add_library(${name} MODULE $<TARGET_OBJECTS:${lib}> ${P_HOST_SOURCES})
  set_target_properties(${name} PROPERTIES PREFIX "lib" LIBRARY_OUTPUT_DIRECTORY ${ZV_BIN_DIR}
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE nlohmann_json::nlohmann_json fmt::fmt Threads::Threads ${P_LIBS})
  if(P_EXPORTS)
    set(map ${CMAKE_CURRENT_BINARY_DIR}/${name}_exports.map)
    list(JOIN P_EXPORTS "; " syms)
    file(WRITE ${map} "{ global: ${syms}; local: *; };\n")
    target_link_options(${name} PRIVATE -Wl,--version-script=${map} -Wl,-Bsymbolic -Wl,-z,defs)
    set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${map})
  endif()
  set_property(GLOBAL APPEND PROPERTY ZV_PLUGINS ${name})
  # The program opens it from its own folder.
  if(TARGET zelvane)
    add_dependencies(zelvane ${name})
  endif()
endfunction()

# zv_add_test(<name> SOURCES <files...> LABELS <labels...> [LIBS <targets...>]
#             [FIXTURES <ctest fixtures required...>] [TIMEOUT <seconds>] [SERIAL]
#             [RESOURCE_LOCK <names...>] [RESOURCE_GROUPS <groups...>])
# One GoogleTest executable; every test case becomes its own CTest test carrying the labels.
# RESOURCE_GROUPS ("e2e_desktop:1") takes slots of the resources in the build folder's
# resources.json (ZV_E2E_SLOTS of them), which scripts/test.sh and scripts/sweep.sh hand ctest.
# It links zv::core; LIBS names the lowest module holding what it tests (zv::cloud, ...). Every
# zv::<module> is the program's own libzv_core.so, so a test runs the library that ships.
function(zv_add_test name)
  cmake_parse_arguments(T "SERIAL" "TIMEOUT" "SOURCES;LABELS;LIBS;FIXTURES;RESOURCE_LOCK;RESOURCE_GROUPS" ${ARGN})
  if(NOT T_LABELS)
    message(FATAL_ERROR "zv_add_test(${name}): LABELS is required")
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  # zv_own_program_dir: each test process gets a program folder of its own.
  target_link_libraries(${name} PRIVATE zv_testkit zv_own_program_dir zv::core GTest::gtest_main GTest::gmock
    ${T_LIBS})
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
  if(T_RESOURCE_GROUPS)
    file(APPEND ${_extra} "  set_tests_properties(\"\${_t}\" PROPERTIES RESOURCE_GROUPS \"${T_RESOURCE_GROUPS}\")\n")
  endif()
  file(APPEND ${_extra} "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_extra})
endfunction()

# zv_lazy_stubs(<host target> NAME <name> FILE <lib file> WHAT <text>
#               CALLERS <targets...> MODULE <targets...>)
# Lets the code of CALLERS, linked into <host>, call the functions of a module built apart as
# FILE (a shared library in the host's folder) without the host linking it: for every function
# of MODULE's objects that CALLERS' objects call, the host gets a stub of that name which jumps
# through a slot; the first call through any slot opens FILE and fills them all
# (core/lazy_module.hpp). Only functions can cross: a caller that refers to the module's data
# (a global, a vtable or type information without a key function in the caller) fails the
# build with the symbols named.
function(zv_lazy_stubs host)
  cmake_parse_arguments(L "" "NAME;FILE;WHAT" "CALLERS;MODULE" ${ARGN})
  set(content "")
  foreach(t IN LISTS L_MODULE)
    string(APPEND content "$<JOIN:$<TARGET_OBJECTS:${t}>,\n>\n")
  endforeach()
  _zv_lazy_stubs(${host} ${L_NAME} "${L_FILE}" "${L_WHAT}" module "" "${content}" "${L_CALLERS}" "${L_MODULE}")
endfunction()

# zv_lazy_library(<host target> NAME <name> WHAT <text> MATCH <regex>
#                 CALLERS <targets...> LIBRARIES <files...>)
# The same for an outside library that only some commands use: the callers' calls to functions
# whose names match MATCH (an extended regular expression on the symbol name) and which
# LIBRARIES define (the library first, then those it brings whose functions are called through
# it) go through stubs, and the first call opens the first library by its SONAME through the
# loader's search. The host then need not load it at start.
function(zv_lazy_library host)
  cmake_parse_arguments(L "" "NAME;WHAT;MATCH" "CALLERS;LIBRARIES" ${ARGN})
  list(JOIN L_LIBRARIES "\n" content)
  _zv_lazy_stubs(${host} ${L_NAME} "" "${L_WHAT}" system "${L_MATCH}" "${content}\n" "${L_CALLERS}"
    "${L_LIBRARIES}")
endfunction()

function(_zv_lazy_stubs host name file what kind match module_content callers depends)
  set(gen ${CMAKE_BINARY_DIR}/gen/lazy)
  set(content "")
  foreach(t IN LISTS callers)
    string(APPEND content "$<JOIN:$<TARGET_OBJECTS:${t}>,\n>\n")
  endforeach()
  file(GENERATE OUTPUT ${gen}/${name}_callers.txt CONTENT "${content}")
  file(GENERATE OUTPUT ${gen}/${name}_module.txt CONTENT "${module_content}")
  set(out ${gen}/${name}_stubs.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND sh ${CMAKE_SOURCE_DIR}/cmake/lazy_stubs.sh ${out} ${name} "${file}" "${what}"
            ${CMAKE_NM} ${CMAKE_OBJDUMP} ${gen}/${name}_callers.txt ${gen}/${name}_module.txt
            ${kind} "${match}"
    DEPENDS ${CMAKE_SOURCE_DIR}/cmake/lazy_stubs.sh ${callers} ${depends}
            ${gen}/${name}_callers.txt ${gen}/${name}_module.txt
    COMMENT "Stubs for the calls into ${what}"
    VERBATIM)
  target_sources(${host} PRIVATE ${out})
endfunction()
