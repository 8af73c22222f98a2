# The records and their JSON forms, the strict JSON reader under them, and the
# configuration file.
set(PARLANEO_DEFAULT_SERVER_URL "https://cloud.tessaro.app" CACHE STRING
    "server URL used when config.json has no server_url")

add_library(parlaneo_desktop_records STATIC
  ${CMAKE_CURRENT_LIST_DIR}/strict_json_tree.cpp
  ${CMAKE_CURRENT_LIST_DIR}/strict_json_reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/strict_json_describe.cpp
  ${CMAKE_CURRENT_LIST_DIR}/strict_json_writer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/records.cpp
  ${CMAKE_CURRENT_LIST_DIR}/config.cpp)
target_include_directories(parlaneo_desktop_records PUBLIC ${CMAKE_CURRENT_LIST_DIR}/..)
target_compile_definitions(parlaneo_desktop_records PRIVATE
  PARLANEO_DEFAULT_SERVER_URL="${PARLANEO_DEFAULT_SERVER_URL}")
target_link_libraries(parlaneo_desktop_records
  PUBLIC nlohmann_json::nlohmann_json parlaneo::common
  PRIVATE parlaneo::platform OpenSSL::Crypto)

if(BUILD_TESTING)
  parlaneo_test(records_test
    ${CMAKE_CURRENT_LIST_DIR}/../../tests/core/strict_json_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../../tests/core/records_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../../tests/core/config_test.cpp)
  target_link_libraries(records_test PRIVATE parlaneo_desktop_records parlaneo::platform)
endif()
