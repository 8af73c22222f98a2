# The update check, the signature check and the installation, against the
# in-process fake cloud.
if(NOT PARLANEO_ONLY OR "tests/fake_cloud" IN_LIST PARLANEO_ONLY)
  parlaneo_test(desktop_update_test ${CMAKE_CURRENT_LIST_DIR}/updater_test.cpp)
  target_include_directories(desktop_update_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../support)
  target_link_libraries(desktop_update_test PRIVATE parlaneo_desktop_core parlaneo::fake_cloud)
endif()
