// What a fuzz target asserts beyond "no crash": a property every input must keep. A broken one
// ends the run as a crash does, so the fuzzer keeps the input, and says which property broke.
#pragma once

#include <cstdio>
#include <cstdlib>

#define QUENLO_FUZZ_CHECK(condition)                                                          \
  do {                                                                                        \
    if (!(condition)) {                                                                       \
      std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                           \
    }                                                                                         \
  } while (0)
