# The notification channel and the updater, against the in-process fake cloud.
if(NOT PARLANEO_ONLY OR "tests/fake_cloud" IN_LIST PARLANEO_ONLY)
  parlaneo_test(desktop_ws_test
    tests/ws_messages_test.cpp
    tests/ws_test.cpp
    tests/updater_test.cpp)
  target_link_libraries(desktop_ws_test PRIVATE parlaneo_desktop_core parlaneo::fake_cloud)
endif()
