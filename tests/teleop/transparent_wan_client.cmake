# The WAN link of a pair on loopback, the delay average and the rate limit.
oxbrin_add_gtest(test_wan_link LABEL teleop DISCOVER TIMEOUT 120
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_data_stream_over_wan.cpp
          ${CMAKE_CURRENT_LIST_DIR}/test_moving_average.cpp)
target_include_directories(test_wan_link PRIVATE
  ${PROJECT_SOURCE_DIR}/tests/robot ${PROJECT_SOURCE_DIR}/tests/middleware ${CMAKE_CURRENT_LIST_DIR})

# The transparent WAN client: both sites of a pair in this process, each with
# its own link end and simulated robot (one box per case).
if(TARGET oxbrin_sim)
  oxbrin_add_gtest(test_transparent_wan_client LABEL teleop DISCOVER TIMEOUT 180
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_transparent_wan_client.cpp LIBS oxbrin_sim)
  target_include_directories(test_transparent_wan_client PRIVATE
    ${PROJECT_SOURCE_DIR}/tests/robot ${PROJECT_SOURCE_DIR}/tests/middleware ${CMAKE_CURRENT_LIST_DIR})

  # Interposes malloc: an executable of its own.
  oxbrin_add_gtest(test_transparent_wan_client_no_alloc LABEL teleop TIMEOUT 120
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_transparent_wan_client_no_alloc.cpp LIBS oxbrin_sim)
  target_include_directories(test_transparent_wan_client_no_alloc PRIVATE
    ${PROJECT_SOURCE_DIR}/tests/robot ${PROJECT_SOURCE_DIR}/tests/middleware ${CMAKE_CURRENT_LIST_DIR})
endif()

# A stall of the loop under a LAN pair and under a WAN pair's leader site,
# with a hand moving the leader (in-process boxes).
if(TARGET oxbrin_sim)
  oxbrin_add_gtest(test_transparent_stall LABEL teleop DISCOVER TIMEOUT 180
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_transparent_stall.cpp LIBS oxbrin_sim)
  target_include_directories(test_transparent_stall PRIVATE
    ${PROJECT_SOURCE_DIR}/tests/robot ${PROJECT_SOURCE_DIR}/tests/middleware ${CMAKE_CURRENT_LIST_DIR})
endif()
