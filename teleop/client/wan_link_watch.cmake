# What a link between sites tells its user about the peer (authentication).
target_sources(oxbrin_core PRIVATE ${CMAKE_CURRENT_LIST_DIR}/wan_link_watch.cpp)
