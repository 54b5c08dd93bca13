# One GoogleTest binary per package: src/<pkg>/*_test.cc -> <pkg>_test, the
# engine's src/*_test.cc -> vallow_test, the tool's tools/vallow/*_test.cc ->
# tool_test. A package's test binary links that package alone (with what it
# links), so a test that reaches above its package fails to link.
#
# Shared test helpers are *_testutil.cc beside the tests; those of a package
# form vallow_<pkg>_testutil, which the tests of that package and of every
# package above it link.
find_package(GTest REQUIRED)
include(GoogleTest)

# The vallow:: packages that `target` links, directly or through others.
function(vallow_packages_below target out)
  set(seen "")
  set(todo ${target})
  while(todo)
    list(POP_FRONT todo t)
    get_target_property(kind ${t} TYPE)
    if(kind STREQUAL "INTERFACE_LIBRARY")
      get_target_property(deps ${t} INTERFACE_LINK_LIBRARIES)
    else()
      get_target_property(deps ${t} LINK_LIBRARIES)
    endif()
    if(NOT deps)
      continue()
    endif()
    foreach(d ${deps})
      if(d MATCHES "^vallow::(.*)$" AND NOT CMAKE_MATCH_1 IN_LIST seen)
        list(APPEND seen ${CMAKE_MATCH_1})
        list(APPEND todo ${d})
      endif()
    endforeach()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

get_property(packages GLOBAL PROPERTY VALLOW_PACKAGES)
foreach(pkg ${packages})
  if(pkg STREQUAL "engine")
    set(dir ${PROJECT_SOURCE_DIR}/src)
  else()
    set(dir ${PROJECT_SOURCE_DIR}/src/${pkg})
  endif()
  file(GLOB util_srcs CONFIGURE_DEPENDS ${dir}/*_testutil.cc)
  if(util_srcs)
    add_library(vallow_${pkg}_testutil STATIC ${util_srcs})
    target_link_libraries(vallow_${pkg}_testutil PUBLIC vallow::${pkg} GTest::gtest)
  endif()
endforeach()

# vallow_package_test(<name> <dir> <library>)
function(vallow_package_test name dir lib)
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*_test.cc)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name}_test ${srcs})
  target_link_libraries(${name}_test PRIVATE ${lib} GTest::gtest GTest::gtest_main)
  string(REGEX REPLACE "^vallow::" "" self ${lib})
  vallow_packages_below(${lib} below)
  foreach(p ${self} ${below})
    if(TARGET vallow_${p}_testutil)
      target_link_libraries(${name}_test PRIVATE vallow_${p}_testutil)
    endif()
  endforeach()
  vallow_link_jemalloc(${name}_test)
  target_compile_definitions(${name}_test PRIVATE
      VALLOW_TOOL_PATH="$<TARGET_FILE:vallow_tool>"
      VALLOW_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      VALLOW_TEST_WITH_JEMALLOC=$<BOOL:${VALLOW_WITH_JEMALLOC}>)
  gtest_discover_tests(${name}_test
      DISCOVERY_MODE PRE_TEST
      PROPERTIES LABELS ${name} TIMEOUT 600)
endfunction()

foreach(pkg base z y skl cache trie table fb pb)
  vallow_package_test(${pkg} ${PROJECT_SOURCE_DIR}/src/${pkg} vallow::${pkg})
endforeach()
vallow_package_test(vallow ${PROJECT_SOURCE_DIR}/src vallow::engine)
vallow_package_test(tool ${PROJECT_SOURCE_DIR}/tools/vallow vallow::engine)
if(TARGET tool_test)
  add_dependencies(tool_test vallow_tool)
  target_include_directories(tool_test PRIVATE ${PROJECT_SOURCE_DIR}/tools)
  # The tool's parts that tests drive directly rather than through the binary.
  target_sources(tool_test PRIVATE ${PROJECT_SOURCE_DIR}/tools/vallow/progress.cc
      ${PROJECT_SOURCE_DIR}/tools/vallow/stderr_line.cc ${PROJECT_SOURCE_DIR}/tools/vallow/duration.cc)
endif()

# The include check of the layers, so that ctest catches what the linker
# cannot (a header-only use against them).
add_test(NAME layers COMMAND ${PROJECT_SOURCE_DIR}/.ci/layers ${PROJECT_SOURCE_DIR})
set_tests_properties(layers PROPERTIES LABELS layers)

# A program that links the library and not jemalloc keeps the C allocator:
# linking vallow::vallow must not replace an embedding program's malloc. One
# that links jemalloc, as the tool does, gets jemalloc.
set(embedder_main ${PROJECT_BINARY_DIR}/embedder_check_main.cc)
file(WRITE ${embedder_main}.in [=[
#include <cstdio>
#include <cstring>

#include "z/calloc.h"

// Usage: embedder_check true|false (whether jemalloc is expected).
int main(int argc, char** argv) {
  const bool want = argc > 1 && std::strcmp(argv[1], "true") == 0;
  vallow::z::Region r = vallow::z::Calloc(1, "Vallow.Main");
  const bool jemalloc = vallow::z::UsesJemalloc();
  std::printf("jemalloc enabled: %s\n", jemalloc ? "true" : "false");
  return !r.empty() && jemalloc == want ? 0 : 1;
}
]=])
configure_file(${embedder_main}.in ${embedder_main} COPYONLY)
add_executable(embedder_check ${embedder_main})
target_link_libraries(embedder_check PRIVATE vallow::vallow)
add_test(NAME EmbedderKeepsItsMalloc COMMAND embedder_check false)
set_tests_properties(EmbedderKeepsItsMalloc PROPERTIES LABELS vallow)
if(VALLOW_WITH_JEMALLOC)
  add_executable(embedder_check_jemalloc ${embedder_main})
  target_link_libraries(embedder_check_jemalloc PRIVATE vallow::vallow)
  vallow_link_jemalloc(embedder_check_jemalloc)
  add_test(NAME ProgramWithJemallocUsesIt COMMAND embedder_check_jemalloc true)
  set_tests_properties(ProgramWithJemallocUsesIt PROPERTIES LABELS vallow)
endif()
