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

# Whether the compiler's warnings fail this build: as the builder says in
# PARLANEO_WERROR (ON or OFF), else `default`. The builder's word is kept in
# the cache like any setting, and an empty one gives the default back: a
# build folder configured once with OFF is not tied to it (make passes
# WERROR, or an empty value when it is not given).
function(parlaneo_warnings_fatal default out)
  set(PARLANEO_WERROR "" CACHE STRING
      "ON or OFF: whether the compiler's warnings fail the build; empty: by the compiler")
  # A folder configured while this was a plain option keeps a yes-or-no entry.
  set_property(CACHE PARLANEO_WERROR PROPERTY TYPE STRING)
  if(PARLANEO_WERROR STREQUAL "")
    set(${out} ${default} PARENT_SCOPE)
  elseif(PARLANEO_WERROR)
    set(${out} ON PARENT_SCOPE)
  else()
    set(${out} OFF PARENT_SCOPE)
  endif()
endfunction()
