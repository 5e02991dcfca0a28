# What a client finds of an installed store: pkg-config's vendordata.pc and
# CMake's package (vendordataConfig.cmake, its version file and the imported
# target vendordata::vendordata).
include(CMakePackageConfigHelpers)

set(VD_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vendordata)
install(EXPORT vendordataTargets NAMESPACE vendordata:: DESTINATION ${VD_CMAKE_DIR})
configure_package_config_file(cmake/vendordataConfig.cmake.in
  ${PROJECT_BINARY_DIR}/vendordataConfig.cmake INSTALL_DESTINATION ${VD_CMAKE_DIR})
# a new major number is a new SONAME: only the same major serves a client
write_basic_package_version_file(${PROJECT_BINARY_DIR}/vendordataConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/vendordataConfig.cmake ${PROJECT_BINARY_DIR}/vendordataConfigVersion.cmake
  DESTINATION ${VD_CMAKE_DIR})

# zlib is only needed to link the store statically (BUILD_SHARED_LIBS=OFF,
# pkg-config --static): it goes in Libs.private (the logging library is never
# linked, impl/log_route.cpp).
set(VD_PC_LIBS_PRIVATE "-lz -pthread")
# the prefix is found from the file's own place, so a copy installed with
# --prefix elsewhere (a staging folder, a board's root) describes itself
file(RELATIVE_PATH VD_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" VD_PC_TO_PREFIX ${VD_PC_TO_PREFIX})
configure_file(cmake/vendordata.pc.in ${PROJECT_BINARY_DIR}/vendordata.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/vendordata.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
