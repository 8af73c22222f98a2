# The send job, the file hash, uploads, cloud downloads and the records of
# direct receptions against the in-process fake cloud server; and the LAN
# direct side (peer selection, discovery, the service's run and stop, a
# delivery between two services) in a private network namespace.
if(NOT PARLANEO_ONLY OR "tests/fake_cloud" IN_LIST PARLANEO_ONLY)
  parlaneo_test(desktop_transfers_test
    ${CMAKE_CURRENT_LIST_DIR}/file_hash_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/uploader_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/downloader_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/send_job_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/shared_device_list_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/lan_reception_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/receipt_record_test.cpp)
  target_include_directories(desktop_transfers_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../support)
  target_link_libraries(desktop_transfers_test PRIVATE
    parlaneo_desktop_core parlaneo::fake_cloud OpenSSL::Crypto)

  parlaneo_test(desktop_lan_test
    ${CMAKE_CURRENT_LIST_DIR}/lan_manager_test.cpp
    ${PROJECT_SOURCE_DIR}/libs/mdns/tests/netns.cpp)
  target_include_directories(desktop_lan_test PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/../support ${PROJECT_SOURCE_DIR}/libs/mdns/tests)
  target_link_libraries(desktop_lan_test PRIVATE parlaneo_desktop_core parlaneo::fake_cloud)
endif()
