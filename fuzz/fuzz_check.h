// What every fuzz target shares: an input either gives a result or raises
// korvella::Error; anything else, and every broken invariant, aborts with a
// message, which libFuzzer reports as a crash together with the input.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

#include "common/error.h"

namespace korvella::fuzz {

[[noreturn]] inline void Fail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, what);
  std::abort();
}

// Runs `step` and returns the Error it raised, or none. Any other exception
// aborts: the readers promise to raise nothing else.
template <typename Step>
std::optional<Error> Raised(Step&& step) {
  try {
    step();
  } catch (const Error& error) {
    return error;
  } catch (const std::exception& other) {
    std::fprintf(stderr, "raised something other than korvella::Error: %s\n",
                 other.what());
    std::abort();
  }
  return std::nullopt;
}

}  // namespace korvella::fuzz

#define FUZZ_CHECK(condition) \
  ((condition) ? (void)0      \
               : ::korvella::fuzz::Fail(#condition, __FILE__, __LINE__))
