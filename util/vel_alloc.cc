// Fault-injection state of the allocation seam; empty in normal builds.
#include "vel_alloc_priv.h"

#ifdef VEL_FAULT_INJECTION
#include <atomic>

namespace {
std::atomic<long> g_target{0};  // 0: disarmed
std::atomic<long> g_calls{0};
std::atomic<bool> g_persistent{false};
std::atomic<bool> g_fired{false};
}  // namespace

// fetch_add returns the old count, so adding 1 numbers calls from 1. With a target of 3, call 3
// fails, and calls 4 and up fail only when persistent.
bool vel_fault_hit() {
  long call = g_calls.fetch_add(1, std::memory_order_relaxed) + 1;
  long target = g_target.load(std::memory_order_relaxed);
  if (target == 0)
    return false;
  bool fail = call == target ||
              (call > target && g_persistent.load(std::memory_order_relaxed));
  if (fail)
    g_fired.store(true, std::memory_order_relaxed);
  return fail;
}

void vel_fault_arm(long nth, bool persistent) {
  g_calls.store(0);
  g_fired.store(false);
  g_persistent.store(persistent);
  g_target.store(nth);
}

// Clears only the target, so the call count and the fired flag can still be read until the next
// arming.
void vel_fault_disarm() { g_target.store(0); }
bool vel_fault_fired() { return g_fired.load(); }
long vel_fault_calls() { return g_calls.load(); }
#endif
