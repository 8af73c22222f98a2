# The window's pure parts: asset serving, permissions, the manifest record and
# the bridge's listener table. The real window is driven through WebDriver by
# test_window.py.
parlaneo_test(window_test
  ${CMAKE_CURRENT_LIST_DIR}/assets_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/permissions_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/manifest_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bridge_test.cpp)
target_link_libraries(window_test PRIVATE tessaro_window PkgConfig::BROTLI)
target_compile_definitions(window_test PRIVATE
  WINDOW_TEST_DIR="${CMAKE_CURRENT_LIST_DIR}"
  PARLANEO_UPDATER_PUBKEY_FOR_TEST="${PARLANEO_UPDATER_PUBKEY}")

# Drags files onto the real window from a source window of its own.
pkg_check_modules(DRAG_SOURCE REQUIRED IMPORTED_TARGET gtk+-3.0 x11 xtst)
add_executable(drag_files ${CMAKE_CURRENT_LIST_DIR}/tools/drag_files.cpp)
target_link_libraries(drag_files PRIVATE PkgConfig::DRAG_SOURCE)

# Each window test keeps several busy processes (the program and its web
# process, Xvfb, WebKitWebDriver, fake-cloud): it counts as two of CTest's
# jobs, so that `ctest -j` does not start every window test at once on a busy
# machine. The time limits only catch a hang; every step inside awaits its
# own event.

# The real program under Xvfb, driven by WebKitWebDriver against fake-cloud.
add_test(NAME window_webdriver
  COMMAND ${Python3_EXECUTABLE} -m unittest -v test_window
  WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
set_tests_properties(window_webdriver PROPERTIES
  ENVIRONMENT "TESSARO_BIN=$<TARGET_FILE:tessaro>;DRAG_FILES=$<TARGET_FILE:drag_files>;FAKE_CLOUD=$<TARGET_FILE:fake-cloud>;TESSARO_ARTIFACTS=${CMAKE_BINARY_DIR}/screenshots"
  PROCESSORS 2
  TIMEOUT 1800)

# The page's screens in the real window, used through keys, clicks, prompts and
# drops against fake-cloud.
add_test(NAME window_page_screens
  COMMAND ${Python3_EXECUTABLE} -m unittest -v test_page_in_window
  WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
set_tests_properties(window_page_screens PROPERTIES
  ENVIRONMENT "TESSARO_BIN=$<TARGET_FILE:tessaro>;DRAG_FILES=$<TARGET_FILE:drag_files>;FAKE_CLOUD=$<TARGET_FILE:fake-cloud>;TESSARO_ARTIFACTS=${CMAKE_BINARY_DIR}/screenshots"
  PROCESSORS 2
  TIMEOUT 1800)

# Two windows of one account in two network namespaces joined by a veth pair
# (needs root; skipped otherwise).
add_test(NAME window_two_devices
  COMMAND ${Python3_EXECUTABLE} -m unittest -v test_two_windows
  WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
# Two programs, a large send and WebDriver answer times: run alone, so that a
# loaded machine does not starve it.
set_tests_properties(window_two_devices PROPERTIES
  RUN_SERIAL TRUE
  ENVIRONMENT "TESSARO_BIN=$<TARGET_FILE:tessaro>;DRAG_FILES=$<TARGET_FILE:drag_files>;FAKE_CLOUD=$<TARGET_FILE:fake-cloud>;TESSARO_ARTIFACTS=${CMAKE_BINARY_DIR}/screenshots"
  PROCESSORS 2
  TIMEOUT 1800)

# The window under load: uploads, thumbnails, view flips, tabs and the share
# dialog, with the file dialog answered by keys.
add_test(NAME window_stress
  COMMAND ${Python3_EXECUTABLE} -m unittest -v test_stress_in_window
  WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
set_tests_properties(window_stress PROPERTIES
  ENVIRONMENT "TESSARO_BIN=$<TARGET_FILE:tessaro>;DRAG_FILES=$<TARGET_FILE:drag_files>;FAKE_CLOUD=$<TARGET_FILE:fake-cloud>;TESSARO_ARTIFACTS=${CMAKE_BINARY_DIR}/screenshots"
  PROCESSORS 2
  TIMEOUT 1800)

# The page's alert, confirm and prompt in the window's own dialogs, with the
# program started without WebDriver and read through the accessibility bus.
add_test(NAME window_page_dialogs
  COMMAND ${Python3_EXECUTABLE} -m unittest -v test_page_dialogs
  WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
set_tests_properties(window_page_dialogs PROPERTIES
  ENVIRONMENT "TESSARO_BIN=$<TARGET_FILE:tessaro>;DRAG_FILES=$<TARGET_FILE:drag_files>;FAKE_CLOUD=$<TARGET_FILE:fake-cloud>;TESSARO_ARTIFACTS=${CMAKE_BINARY_DIR}/screenshots"
  PROCESSORS 2
  TIMEOUT 1800)

# The window's context menu: none on the page, cut, copy and paste in a text
# field; the program started without WebDriver and read through the
# accessibility bus.
add_test(NAME window_context_menu
  COMMAND ${Python3_EXECUTABLE} -m unittest -v test_context_menu
  WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
set_tests_properties(window_context_menu PROPERTIES
  ENVIRONMENT "TESSARO_BIN=$<TARGET_FILE:tessaro>;DRAG_FILES=$<TARGET_FILE:drag_files>;FAKE_CLOUD=$<TARGET_FILE:fake-cloud>;TESSARO_ARTIFACTS=${CMAKE_BINARY_DIR}/screenshots"
  PROCESSORS 2
  TIMEOUT 1800)

# The window outliving its page's web process: killed while an upload runs,
# and three times within a minute; the program started without WebDriver.
add_test(NAME window_page_process
  COMMAND ${Python3_EXECUTABLE} -m unittest -v test_page_process
  WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
set_tests_properties(window_page_process PROPERTIES
  ENVIRONMENT "TESSARO_BIN=$<TARGET_FILE:tessaro>;DRAG_FILES=$<TARGET_FILE:drag_files>;FAKE_CLOUD=$<TARGET_FILE:fake-cloud>;TESSARO_ARTIFACTS=${CMAKE_BINARY_DIR}/screenshots"
  PROCESSORS 2
  TIMEOUT 1800)

# A second start on the same data folder raises the running window and ends;
# a start on another folder runs beside it.
add_test(NAME window_second_start
  COMMAND ${Python3_EXECUTABLE} -m unittest -v test_second_start
  WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
set_tests_properties(window_second_start PROPERTIES
  ENVIRONMENT "TESSARO_BIN=$<TARGET_FILE:tessaro>;FAKE_CLOUD=$<TARGET_FILE:fake-cloud>;TESSARO_ARTIFACTS=${CMAKE_BINARY_DIR}/screenshots"
  PROCESSORS 2
  TIMEOUT 1800)

# make run's script from a bare ssh login's environment, in a network namespace
# of its own (needs root; skipped otherwise): the screen it names, the
# terminal while the file dialog is used, what is left when it ends, and a
# file sent directly to make run-peer's second device beside it.
add_test(NAME make_run_script
  COMMAND ${Python3_EXECUTABLE} -m unittest -v test_make_run
  WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
set_tests_properties(make_run_script PROPERTIES
  ENVIRONMENT "TESSARO_BIN=$<TARGET_FILE:tessaro>;FAKE_CLOUD=$<TARGET_FILE:fake-cloud>;TESSARO_ARTIFACTS=${CMAKE_BINARY_DIR}/screenshots"
  PROCESSORS 2
  TIMEOUT 1800)

# The window ended by SIGTERM, SIGINT and SIGHUP right after a burst of direct
# receptions from headless-host, each in a network namespace of its own
# (needs root; skipped otherwise): what was answered "done" is on record.
add_test(NAME window_end_signals
  COMMAND ${Python3_EXECUTABLE} -m unittest -v test_end_signals
  WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
set_tests_properties(window_end_signals PROPERTIES
  ENVIRONMENT "TESSARO_BIN=$<TARGET_FILE:tessaro>;HEADLESS_HOST=$<TARGET_FILE:headless-host>;FAKE_CLOUD=$<TARGET_FILE:fake-cloud>;TESSARO_ARTIFACTS=${CMAKE_BINARY_DIR}/screenshots"
  PROCESSORS 2
  TIMEOUT 1800)
