# Whether the compiler's warnings fail the build unless the builder says: yes
# with the compiler the project is checked with (GCC 12, the one Debian 12
# ships), whose warnings are all seen and answered; no with any other, whose
# new warnings are shown while the build goes on.
function(parlaneo_warnings_fatal_by_default compiler_id compiler_version out)
  string(REGEX MATCH "^[0-9]+" major "${compiler_version}")
  if(compiler_id STREQUAL "GNU" AND major STREQUAL "12")
    set(${out} ON PARENT_SCOPE)
  else()
    set(${out} OFF PARENT_SCOPE)
  endif()
endfunction()
