# Rigid-body engine against KDL on the same 7-joint robot description.
find_package(orocos_kdl QUIET)
if(orocos_kdl_FOUND)
  add_executable(bench_model ${CMAKE_CURRENT_LIST_DIR}/model.cpp
                 ${PROJECT_SOURCE_DIR}/tests/model/kdl_reference.cpp)
  set_target_properties(bench_model PROPERTIES OUTPUT_NAME model)
  target_include_directories(bench_model PRIVATE ${PROJECT_SOURCE_DIR}/tests/model ${orocos_kdl_INCLUDE_DIRS})
  target_link_libraries(bench_model PRIVATE oxbrin_core ${orocos_kdl_LIBRARIES} urdfdom::urdfdom_model)
  target_compile_definitions(bench_model PRIVATE OXBRIN_ROBOTS_DIR="${PROJECT_SOURCE_DIR}/sim/robots")
  oxbrin_bench_usage(model $<TARGET_FILE:bench_model>)
endif()
