# One GoogleTest binary per package: src/<pkg>/*_test.cc -> <pkg>_test, the
# engine's src/*_test.cc -> vallow_test, the tool's tools/vallow/*_test.cc ->
# tool_test. Shared test helpers are *_testutil.cc beside the tests.
find_package(GTest REQUIRED)
include(GoogleTest)

function(vallow_package_test name glob_dir)
  file(GLOB srcs CONFIGURE_DEPENDS ${glob_dir}/*_test.cc ${glob_dir}/*_testutil.cc)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name}_test ${srcs})
  target_link_libraries(${name}_test PRIVATE vallow::vallow GTest::gtest GTest::gtest_main)
  target_compile_definitions(${name}_test PRIVATE
      VALLOW_TOOL_PATH="$<TARGET_FILE:vallow_tool>"
      VALLOW_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  gtest_discover_tests(${name}_test
      DISCOVERY_MODE PRE_TEST
      PROPERTIES LABELS ${name} TIMEOUT 600)
endfunction()

foreach(pkg base y z skl table fb pb trie cache)
  vallow_package_test(${pkg} ${PROJECT_SOURCE_DIR}/src/${pkg})
endforeach()
vallow_package_test(vallow ${PROJECT_SOURCE_DIR}/src)
vallow_package_test(tool ${PROJECT_SOURCE_DIR}/tools/vallow)
if(TARGET tool_test)
  add_dependencies(tool_test vallow_tool)
  target_include_directories(tool_test PRIVATE ${PROJECT_SOURCE_DIR}/tools)
endif()
