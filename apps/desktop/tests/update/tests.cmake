# The update check, the signature check and the installation, against the
# in-process fake cloud.
if(NOT PARLANEO_ONLY OR "tests/fake_cloud" IN_LIST PARLANEO_ONLY)
  parlaneo_test(desktop_update_test ${CMAKE_CURRENT_LIST_DIR}/updater_test.cpp)
  target_include_directories(desktop_update_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../support)
  target_link_libraries(desktop_update_test PRIVATE parlaneo_desktop_core parlaneo::fake_cloud)
  # The restart execs a program that lists the descriptors it was given.
  target_compile_definitions(desktop_update_test PRIVATE
    LIST_DESCRIPTORS_BIN="$<TARGET_FILE:list_descriptors>")
  add_dependencies(desktop_update_test list_descriptors)
endif()
