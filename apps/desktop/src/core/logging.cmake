# The program's log writer (daily UTC files, level filter, line format) and the
# trace a fatal signal leaves in it.
add_library(parlaneo_desktop_logging STATIC ${CMAKE_CURRENT_LIST_DIR}/logging.cpp
  ${CMAKE_CURRENT_LIST_DIR}/crash_trace.cpp)
target_include_directories(parlaneo_desktop_logging PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_libraries(parlaneo_desktop_logging PUBLIC spdlog::spdlog PRIVATE parlaneo::platform parlaneo_desktop_records)

if(BUILD_TESTING)
  parlaneo_test(logging_test ${CMAKE_CURRENT_LIST_DIR}/../../tests/core/logging_test.cpp)
  target_link_libraries(logging_test PRIVATE parlaneo_desktop_logging parlaneo::platform)
  parlaneo_test(crash_trace_test ${CMAKE_CURRENT_LIST_DIR}/../../tests/core/crash_trace_test.cpp)
  # The core: its runtime's threads are traced when they overflow their stacks.
  target_link_libraries(crash_trace_test PRIVATE parlaneo_desktop_logging parlaneo::platform
    parlaneo_desktop_core)
endif()
