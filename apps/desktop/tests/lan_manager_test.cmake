# The LAN direct side: peer selection, discovery, the service's run and stop,
# and a delivery between two services, in a private network namespace.
if(NOT PARLANEO_ONLY OR "tests/fake_cloud" IN_LIST PARLANEO_ONLY)
  parlaneo_test(desktop_lan_test
    ${CMAKE_CURRENT_LIST_DIR}/lan_manager_test.cpp
    ${PROJECT_SOURCE_DIR}/libs/mdns/tests/netns.cpp)
  target_include_directories(desktop_lan_test PRIVATE ${PROJECT_SOURCE_DIR}/libs/mdns/tests)
  target_link_libraries(desktop_lan_test PRIVATE parlaneo_desktop_core parlaneo::fake_cloud)
endif()
