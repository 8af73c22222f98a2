# The notification channel and its messages, against the in-process fake cloud.
if(NOT PARLANEO_ONLY OR "tests/fake_cloud" IN_LIST PARLANEO_ONLY)
  parlaneo_test(desktop_ws_test
    ${CMAKE_CURRENT_LIST_DIR}/ws_messages_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ws_test.cpp)
  target_include_directories(desktop_ws_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../support)
  target_link_libraries(desktop_ws_test PRIVATE parlaneo_desktop_core parlaneo::fake_cloud)
endif()
