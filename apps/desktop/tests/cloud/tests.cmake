# The REST client, the dispatcher, the argument reading of the commands, and
# the sign-in, session, drive, share and transfer commands against the
# in-process fake cloud server.
if(NOT PARLANEO_ONLY OR "tests/fake_cloud" IN_LIST PARLANEO_ONLY)
  parlaneo_test(desktop_api_test
    ${CMAKE_CURRENT_LIST_DIR}/api_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/signin_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/dispatcher_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/cloud_commands_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/commands_test.cpp)
  target_include_directories(desktop_api_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../support)
  target_link_libraries(desktop_api_test PRIVATE parlaneo_desktop_core parlaneo::fake_cloud)
endif()
