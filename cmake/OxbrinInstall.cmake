# Install rules of the core library for C++ users: liboxbrin_core, its public
# headers (with the generated message headers) and a CMake package config, so
#   find_package(oxbrinqev REQUIRED)
#   target_link_libraries(app PRIVATE oxbrinqev::oxbrin_core)
# works against an install prefix. Components: oxbrin_runtime (the library),
# oxbrin_dev (headers and package config); the Python modules install as
# oxbrin_python (python/CMakeLists.txt).

include(CMakePackageConfigHelpers)

set(OXBRIN_INSTALL_INCLUDEDIR include/oxbrinqev)
set(OXBRIN_INSTALL_CMAKEDIR lib/cmake/oxbrinqev)

install(TARGETS oxbrin_core
  LIBRARY DESTINATION lib COMPONENT oxbrin_runtime NAMELINK_COMPONENT oxbrin_dev)

# Public headers by their source-tree paths ("robot/robot.h"); the robot
# client's services and implementation headers stay private.
foreach(dir base scheduler middleware robot model teleop)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/${dir}/
    DESTINATION ${OXBRIN_INSTALL_INCLUDEDIR}/${dir}
    COMPONENT oxbrin_dev
    FILES_MATCHING PATTERN "*.h"
    PATTERN "services" EXCLUDE
    PATTERN "*_impl.h" EXCLUDE)
endforeach()
# Generated message types ("zul_msgs/msg/MotionCommands.h").
install(DIRECTORY ${PROJECT_BINARY_DIR}/msgs/gen/
  DESTINATION ${OXBRIN_INSTALL_INCLUDEDIR}
  COMPONENT oxbrin_dev
  FILES_MATCHING PATTERN "*.h")

configure_package_config_file(
  ${PROJECT_SOURCE_DIR}/cmake/oxbrinqevConfig.cmake.in
  ${PROJECT_BINARY_DIR}/cmake/oxbrinqevConfig.cmake
  INSTALL_DESTINATION ${OXBRIN_INSTALL_CMAKEDIR}
  PATH_VARS OXBRIN_INSTALL_INCLUDEDIR)
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/cmake/oxbrinqevConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMinorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/cmake/oxbrinqevConfig.cmake
  ${PROJECT_BINARY_DIR}/cmake/oxbrinqevConfigVersion.cmake
  DESTINATION ${OXBRIN_INSTALL_CMAKEDIR}
  COMPONENT oxbrin_dev)
