# JointTeleopWAN: two sites in one process (objects on free loopback TCP
# ports, simulated arms with unique serial numbers), or one site and a
# scripted peer that speaks the link's topics directly. Every case runs in a
# process of its own (DISCOVER): a client's TCP link reaches only a server
# among the first few TCP participants of its process.
# What a site makes of its peer's values (pure functions, no link).
oxbrin_add_gtest(test_joint_wan_law LABEL teleop
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_joint_wan_law.cpp)
if(TARGET oxbrin_sim)
  oxbrin_add_gtest(test_joint_teleop_wan LABEL teleop DISCOVER TIMEOUT 180
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_joint_teleop_wan.cpp LIBS oxbrin_sim)
  # The running loop against a scripted peer and against a second site: the
  # checks judge timing (a peer silent for 100 ms is stale), so they run alone.
  # The pause: two sites stopped 40 s with their link standing, then started.
  foreach(t test_joint_teleop_wan_link test_joint_teleop_wan_run test_joint_teleop_wan_pause)
    if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/${t}.cpp)
      set(keystore)
      if(t STREQUAL test_joint_teleop_wan_pause)
        set(keystore KEYSTORE)  # open and secured
      endif()
      oxbrin_add_gtest(${t} LABEL teleop DISCOVER SERIAL ${keystore} TIMEOUT 240
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/${t}.cpp LIBS oxbrin_sim)
    endif()
  endforeach()
  foreach(t test_joint_teleop_wan test_joint_teleop_wan_link test_joint_teleop_wan_run
          test_joint_teleop_wan_pause)
    if(TARGET ${t})
      target_include_directories(${t} PRIVATE ${PROJECT_SOURCE_DIR}/tests/robot
        ${PROJECT_SOURCE_DIR}/tests/teleop ${PROJECT_SOURCE_DIR}/tests/middleware)
    endif()
  endforeach()
endif()
