# libFuzzer targets: every src/**/<name>_fuzz.cc becomes fuzz_<name>.
# Seed/regression inputs live in fuzz/corpus/<name>/ and are replayed by CTest.
file(GLOB_RECURSE fuzz_srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/*_fuzz.cc)
foreach(src ${fuzz_srcs})
  get_filename_component(name ${src} NAME_WE)
  string(REGEX REPLACE "_fuzz$" "" name ${name})
  add_executable(fuzz_${name} ${src})
  target_link_libraries(fuzz_${name} PRIVATE vallow::vallow)
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
endforeach()
