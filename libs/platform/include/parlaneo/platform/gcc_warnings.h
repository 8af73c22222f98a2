// Silences one of GCC's warnings over the lines between the two marks, where
// it is a false one; the reason stands in a comment beside them:
//
//   PARLANEO_GCC_WARNING_OFF("-Wrestrict")
//   ... the lines GCC reports ...
//   PARLANEO_GCC_WARNING_ON
//
// Other compilers (clang, which would report the unknown warning's name) see
// neither mark.
#pragma once

#if defined(__GNUC__) && !defined(__clang__)
#define PARLANEO_GCC_PRAGMA(text) _Pragma(#text)
#define PARLANEO_GCC_WARNING_OFF(warning) \
  _Pragma("GCC diagnostic push") PARLANEO_GCC_PRAGMA(GCC diagnostic ignored warning)
#define PARLANEO_GCC_WARNING_ON _Pragma("GCC diagnostic pop")
#else
#define PARLANEO_GCC_WARNING_OFF(warning)
#define PARLANEO_GCC_WARNING_ON
#endif
