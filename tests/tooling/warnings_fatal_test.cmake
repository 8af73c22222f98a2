# Which compilers have their warnings fail the build by default
# (cmake/warnings.cmake): run with cmake -P.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/warnings.cmake)

# compiler id, version, whether warnings are fatal
set(cases
  "GNU|12.2.0|ON"
  "GNU|12.4.1|ON"
  "GNU|12|ON"
  "GNU|13.2.0|OFF"
  "GNU|14.1.0|OFF"
  "GNU|11.4.0|OFF"
  "GNU|121.0|OFF"
  "GNU||OFF"
  "Clang|19.1.7|OFF"
  "Clang|12.0.1|OFF"
  "AppleClang|12.0.0|OFF")
set(failures 0)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 id)
  list(GET fields 1 version)
  list(GET fields 2 expected)
  parlaneo_warnings_fatal_by_default("${id}" "${version}" fatal)
  if(NOT fatal STREQUAL expected)
    message(SEND_ERROR "${id} ${version}: warnings fatal ${fatal}, expected ${expected}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
list(LENGTH cases total)
if(failures EQUAL 0)
  message(STATUS "warnings fatal: ${total} compilers as expected")
endif()
