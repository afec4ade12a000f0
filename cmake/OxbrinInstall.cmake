# Install rules of the core library for C++ users: liboxbrin_core, its public
# headers and a CMake package config, so
#   find_package(oxbrinqev REQUIRED)
#   target_link_libraries(app PRIVATE oxbrinqev::oxbrin_core)
# works against an install prefix; and the robot descriptions of the
# simulated control box. Components: oxbrin_runtime (the library, oxbrin-sim
# and the robot descriptions), oxbrin_dev (headers and package config); the
# Python modules install as oxbrin_python (python/CMakeLists.txt).

include(CMakePackageConfigHelpers)

set(OXBRIN_INSTALL_INCLUDEDIR include/oxbrinqev)
set(OXBRIN_INSTALL_CMAKEDIR lib/cmake/oxbrinqev)

install(TARGETS oxbrin_core
  LIBRARY DESTINATION lib COMPONENT oxbrin_runtime NAMELINK_COMPONENT oxbrin_dev)

# Public headers by their source-tree paths ("robot/robot.h"): those of the
# classes a C++ user constructs (the six teleoperation classes with the kit's
# common types, the robot they hand out, its model and the scheduler facade)
# and what these include. Control laws, clients, real-time blocks, services,
# middleware and generated messages stay private: a public header includes
# only public ones, and reaches the rest through its class's Impl.
set(OXBRIN_PUBLIC_HEADERS
  teleop/cartesian_teleop_lan.h
  teleop/device_teleop_lan.h
  teleop/joint_teleop_lan.h
  teleop/joint_teleop_wan.h
  teleop/transparent_cartesian_teleop_lan.h
  teleop/transparent_cartesian_teleop_wan.h
  teleop/client/types.h
  robot/robot.h
  robot/constants.h
  robot/data.h
  robot/param_value.h
  robot/types.h
  robot/wire.h
  model/model.h
  scheduler/scheduler.h
  base/pi_mutex.h)
foreach(header ${OXBRIN_PUBLIC_HEADERS})
  cmake_path(GET header PARENT_PATH dir)
  install(FILES ${PROJECT_SOURCE_DIR}/${header}
    DESTINATION ${OXBRIN_INSTALL_INCLUDEDIR}/${dir}
    COMPONENT oxbrin_dev)
endforeach()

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

# Robot descriptions served by the simulated control box. oxbrin-sim and the
# oxbrinsim module find them relative to their own installed file, as they
# find lib/ through a relative RPATH, so that an installed tree works under
# any prefix and without the source tree; a program or module inside the
# build tree reads the source tree's (sim/sim_catalog.cpp).
set(OXBRIN_INSTALL_ROBOTSDIR share/oxbrinqev/robots)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/sim/robots/
  DESTINATION ${OXBRIN_INSTALL_ROBOTSDIR}
  COMPONENT oxbrin_runtime)
if(TARGET oxbrin_sim)
  file(REAL_PATH ${PROJECT_BINARY_DIR} build_dir)
  file(RELATIVE_PATH robots_from_program
    ${CMAKE_INSTALL_PREFIX}/bin ${CMAKE_INSTALL_PREFIX}/${OXBRIN_INSTALL_ROBOTSDIR})
  target_compile_definitions(oxbrin_sim PRIVATE
    OXBRIN_SIM_BUILD_DIR="${build_dir}"
    OXBRIN_SIM_SOURCE_ROBOTS_DIR="${PROJECT_SOURCE_DIR}/sim/robots"
    OXBRIN_SIM_ROBOTS_FROM_PROGRAM="${robots_from_program}")
  if(DEFINED OXBRIN_INSTALL_PYTHONDIR)
    cmake_path(ABSOLUTE_PATH OXBRIN_INSTALL_PYTHONDIR BASE_DIRECTORY ${CMAKE_INSTALL_PREFIX}
      OUTPUT_VARIABLE python_dir)
    file(RELATIVE_PATH robots_from_module
      ${python_dir} ${CMAKE_INSTALL_PREFIX}/${OXBRIN_INSTALL_ROBOTSDIR})
    target_compile_definitions(oxbrin_sim PRIVATE
      OXBRIN_SIM_ROBOTS_FROM_MODULE="${robots_from_module}")
  endif()
endif()
