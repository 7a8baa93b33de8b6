// Checked invariants: SV_ASSERT states what a caller must meet and stops the
// program with the failed condition when it is not met. Active in the debug
// and sanitizer builds (SORVAT_CHECKS, set by the root CMakeLists.txt); in
// other builds the condition is not evaluated at all, so it must have no
// side effects.
#pragma once

#ifdef SORVAT_CHECKS
#include <stdio.h>
#include <stdlib.h>

#define SV_ASSERT(cond)                                                                       \
  do {                                                                                        \
    if (!(cond)) {                                                                            \
      fprintf(stderr, "%s:%d: %s: invariant failed: %s\n", __FILE__, __LINE__, __func__, #cond); \
      abort();                                                                                \
    }                                                                                         \
  } while (0)
#else
#define SV_ASSERT(cond) ((void)sizeof(!(cond)))
#endif
