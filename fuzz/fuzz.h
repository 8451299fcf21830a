// Shared by the harnesses: a check that stops the run like a sanitizer does,
// so that a broken property counts as a finding.
#ifndef TARVIX_FUZZ_FUZZ_H_
#define TARVIX_FUZZ_FUZZ_H_

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond)                                                          \
  do {                                                                            \
    if (!(cond)) {                                                                \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                               \
    }                                                                             \
  } while (0)

#endif  // TARVIX_FUZZ_FUZZ_H_
