# What `cmake --install` puts under the prefix: the public headers, one
# static archive libvallow.a holding every package of the engine, the tool,
# a CMake config package (find_package(vallow CONFIG) gives vallow::vallow)
# and vallow.pc for pkg-config.
#
# The build keeps one archive per package so the layers stay checked; an
# application wants one library, so the installed archive is those archives
# merged. Its dependencies (the Debian packages the engine links) are found
# again by the consumer through pkg-config, by the config package and by
# vallow.pc alike.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# pkg-config modules the engine's archives need at link time.
set(VALLOW_PC_REQUIRES "protobuf libzstd snappy libxxhash libisal libcrypto fmt")

function(vallow_install_rules)
  get_property(packages GLOBAL PROPERTY VALLOW_PACKAGES)
  set(mri "create ${PROJECT_BINARY_DIR}/dist/libvallow.a\n")
  set(archives "")
  foreach(pkg ${packages})
    set(t vallow_${pkg})
    if(pkg STREQUAL "engine")
      set(t vallow)
    endif()
    get_target_property(kind ${t} TYPE)
    if(kind STREQUAL "STATIC_LIBRARY")
      string(APPEND mri "addlib $<TARGET_FILE:${t}>\n")
      list(APPEND archives ${t})
    endif()
  endforeach()
  string(APPEND mri "save\nend\n")
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/dist/merge.mri CONTENT "${mri}")
  add_custom_command(
    OUTPUT ${PROJECT_BINARY_DIR}/dist/libvallow.a
    COMMAND ${CMAKE_COMMAND} -E rm -f ${PROJECT_BINARY_DIR}/dist/libvallow.a
    COMMAND sh -c "'${CMAKE_AR}' -M < '${PROJECT_BINARY_DIR}/dist/merge.mri'"
    COMMAND ${CMAKE_RANLIB} ${PROJECT_BINARY_DIR}/dist/libvallow.a
    DEPENDS ${archives} ${PROJECT_BINARY_DIR}/dist/merge.mri
    COMMENT "Merging the package archives into dist/libvallow.a"
    VERBATIM)
  add_custom_target(vallow_dist ALL DEPENDS ${PROJECT_BINARY_DIR}/dist/libvallow.a)

  file(GLOB public_headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/include/vallow/*.h)
  install(FILES ${public_headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vallow)
  install(FILES ${PROJECT_BINARY_DIR}/dist/libvallow.a DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(TARGETS vallow_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

  set(cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/vallow)
  configure_package_config_file(
    ${PROJECT_SOURCE_DIR}/cmake/install/vallowConfig.cmake.in
    ${PROJECT_BINARY_DIR}/dist/vallowConfig.cmake
    INSTALL_DESTINATION ${cmake_dir}
    PATH_VARS CMAKE_INSTALL_INCLUDEDIR CMAKE_INSTALL_LIBDIR)
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/dist/vallowConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/dist/vallowConfig.cmake
                ${PROJECT_BINARY_DIR}/dist/vallowConfigVersion.cmake
          DESTINATION ${cmake_dir})

  # vallow.pc finds its prefix from its own place, so that
  # `cmake --install --prefix P` works whatever prefix was configured.
  set(pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
  file(RELATIVE_PATH pc_to_prefix /prefix/${pc_dir} /prefix)
  string(REGEX REPLACE "/$" "" pc_to_prefix "${pc_to_prefix}")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/install/vallow.pc.in
                 ${PROJECT_BINARY_DIR}/dist/vallow.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/dist/vallow.pc DESTINATION ${pc_dir})
endfunction()
