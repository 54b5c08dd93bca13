# One static library per package, each linking only the packages below it
# (see .ci/layers for the same graph as an include check):
#
#   tool -> engine (src/*.cc) -> table, skl, cache, trie, pb, fb, options
#   table -> cache, fb, pb, options;  trie -> pb;  skl, cache, trie -> y
#   y -> z -> base
#
# A package's sources are globbed, so a new src/<pkg>/<name>.cc (or, for the
# engine, src/<name>.cc) lands in its target at the next configure. Tests
# (*_test.cc), fuzz targets (*_fuzz.cc) and test helpers (*_testutil.cc) stay
# out of the libraries; the helpers form vallow_<pkg>_testutil, which the
# tests of the package and of every package above it link.
#
# The layers are enforced three ways: each package's test binary links only
# that package; vallow_<pkg>_layer_check links every object of the package
# against the packages below it (an undefined symbol there is a call upwards);
# and .ci/layers checks the includes.

# vallow_package(<pkg> <dir> [PUBLIC deps...] [PRIVATE deps...])
# Defines vallow_<pkg> (alias vallow::<pkg>) from <dir>/*.cc.
function(vallow_package pkg dir)
  cmake_parse_arguments(ARG "" "" "PUBLIC;PRIVATE" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cc)
  list(FILTER srcs EXCLUDE REGEX "(_test|_fuzz|_testutil)\\.cc$")
  vallow_package_sources(${pkg} "${srcs}" PUBLIC ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
endfunction()

# vallow_package_sources(<pkg> <sources> [PUBLIC deps...] [PRIVATE deps...])
# As vallow_package, from a given list; an empty list gives a header-only
# (INTERFACE) package.
function(vallow_package_sources pkg srcs)
  cmake_parse_arguments(ARG "" "" "PUBLIC;PRIVATE" ${ARGN})
  set(t vallow_${pkg})
  if(pkg STREQUAL "engine")
    set(t vallow)  # the engine is the library an application links
  endif()
  if(srcs)
    add_library(${t} STATIC ${srcs})
    target_include_directories(${t} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${t} PUBLIC ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
  else()
    add_library(${t} INTERFACE)
    target_include_directories(${t} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${t} INTERFACE ${ARG_PUBLIC} ${ARG_PRIVATE})
  endif()
  add_library(vallow::${pkg} ALIAS ${t})
  if(pkg STREQUAL "engine")
    add_library(vallow::vallow ALIAS ${t})
  endif()
  set_property(GLOBAL APPEND PROPERTY VALLOW_PACKAGES ${pkg})
endfunction()

# vallow_layer_checks(): for every package with sources, links an executable
# from the whole archive (every object, used or not) and the packages it may
# use, so that a call into a package above it fails the build even when no
# test reaches the offending code.
function(vallow_layer_checks)
  set(main ${PROJECT_BINARY_DIR}/layer_check_main.cc)
  if(NOT EXISTS ${main})
    file(WRITE ${main} "int main() { return 0; }\n")
  endif()
  get_property(packages GLOBAL PROPERTY VALLOW_PACKAGES)
  foreach(pkg ${packages})
    set(t vallow_${pkg})
    if(pkg STREQUAL "engine")
      set(t vallow)
    endif()
    get_target_property(kind ${t} TYPE)
    if(NOT kind STREQUAL "STATIC_LIBRARY")
      continue()
    endif()
    add_executable(vallow_${pkg}_layer_check ${main})
    target_link_libraries(vallow_${pkg}_layer_check PRIVATE
        "$<LINK_LIBRARY:WHOLE_ARCHIVE,${t}>")
  endforeach()
endfunction()
