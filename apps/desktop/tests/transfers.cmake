# The send job, uploads, cloud downloads and the records of direct receptions,
# against the in-process fake cloud server.
if(NOT PARLANEO_ONLY OR "tests/fake_cloud" IN_LIST PARLANEO_ONLY)
  parlaneo_test(desktop_transfers_test
    tests/uploader_test.cpp
    tests/downloader_test.cpp
    tests/send_job_test.cpp
    tests/lan_reception_test.cpp)
  target_link_libraries(desktop_transfers_test PRIVATE
    parlaneo_desktop_core parlaneo::fake_cloud OpenSSL::Crypto)
endif()
