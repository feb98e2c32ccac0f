// Counts the allocations of a program: a program built with allocation_count.cpp has its global
// operator new (every form) count each call, so a test can check that a path allocates nothing
// once warm. A count, not a time. Sanitizer builds keep their runtime's operator new and count
// nothing; tests then skip the check.
#pragma once

#include <cstdint>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUENLO_ALLOCATIONS_NOT_COUNTED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QUENLO_ALLOCATIONS_NOT_COUNTED 1
#endif
#endif

namespace quenlo::test {

#ifdef QUENLO_ALLOCATIONS_NOT_COUNTED
constexpr bool kAllocationsCounted = false;
#else
constexpr bool kAllocationsCounted = true;
#endif

// Calls of operator new so far, on every thread.
uint64_t AllocationCount();

}  // namespace quenlo::test
