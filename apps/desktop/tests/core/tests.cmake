# State, the session store, the device key, save names, events and the runtime.
parlaneo_test(desktop_core_test
  ${CMAKE_CURRENT_LIST_DIR}/state_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/session_store_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_key_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/save_names_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/events_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/runtime_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/file_io_test.cpp)
target_include_directories(desktop_core_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../support)
target_link_libraries(desktop_core_test PRIVATE parlaneo_desktop_core)
