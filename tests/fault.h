// fault.h: test helpers for the allocation seam and the file-call seam.
//
// fault_sweep(body) calls body(n) for n = 1, 2, ... ; the body builds its
// fixture, wraps the operation under test in a FaultArm(n) so that the nth
// allocation of that operation fails, checks the documented result, cleans
// up, and returns whether the armed failure fired. The sweep ends with the
// first run in which nothing was injected, i.e. the operation succeeded with
// all of its allocations. Leaks show up under LeakSanitizer.
#ifndef VEL_TESTS_FAULT_H
#define VEL_TESTS_FAULT_H

#include <gtest/gtest.h>

#include "vel_alloc_priv.h"
#include "vel_io_priv.h"

#ifdef VEL_FAULT_INJECTION
#define VEL_REQUIRE_FAULTS() \
  do {                       \
  } while (0)

class FaultArm {
 public:
  explicit FaultArm(long nth, bool persistent = false) {
    vel_fault_arm(nth, persistent);
  }
  ~FaultArm() { vel_fault_disarm(); }
  bool fired() const { return vel_fault_fired(); }
  FaultArm(const FaultArm &) = delete;
  FaultArm &operator=(const FaultArm &) = delete;
};

// The file-call seam armed for a scope: the nth file call fails with error
// (once, or from then on), or a hook runs before it. fired() names that
// call, or is null.
class IoFaultArm {
 public:
  IoFaultArm(long nth, int error, bool persistent = false) {
    vel_io_fault_arm(nth, error, persistent);
  }
  // Runs hook(ctx) just before the nth file call, which then succeeds.
  IoFaultArm(long nth, void (*hook)(void *ctx), void *ctx) {
    vel_io_fault_arm_hook(nth, hook, ctx);
  }
  ~IoFaultArm() { vel_io_fault_disarm(); }
  const char *fired() const { return vel_io_fault_fired(); }
  IoFaultArm(const IoFaultArm &) = delete;
  IoFaultArm &operator=(const IoFaultArm &) = delete;
};

// Returns the number of runs that failed an allocation.
template <class Body>
int fault_sweep(Body body, int limit = 100000) {
  int n = 1;
  for (; n < limit; ++n) {
    SCOPED_TRACE(::testing::Message() << "allocation " << n << " fails");
    if (!body(n))
      break;
    if (::testing::Test::HasFatalFailure())
      break;
  }
  EXPECT_LT(n, limit) << "the operation never ran without a failure";
  return n - 1;
}
#else
#define VEL_REQUIRE_FAULTS() \
  GTEST_SKIP() << "needs a build with VEL_FAULT_INJECTION=ON"

class FaultArm {
 public:
  explicit FaultArm(long, bool = false) {}
  bool fired() const { return false; }
};

template <class Body>
int fault_sweep(Body, int = 0) {
  return 0;
}

class IoFaultArm {
 public:
  IoFaultArm(long, int, bool = false) {}
  IoFaultArm(long, void (*)(void *), void *) {}
  const char *fired() const { return nullptr; }
};
#endif

// Allocations made since the seam was last armed (0 without the seam).
inline long allocations() {
#ifdef VEL_FAULT_INJECTION
  return vel_fault_calls();
#else
  return 0;
#endif
}

#endif  // VEL_TESTS_FAULT_H
