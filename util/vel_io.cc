// Fault-injection state of the file-call seam; empty in normal builds.
#include "vel_io_priv.h"

#ifdef VEL_FAULT_INJECTION
#include <atomic>

namespace {
std::atomic<long> g_target{0};  // 0: disarmed
std::atomic<long> g_calls{0};
std::atomic<int> g_error{0};
std::atomic<bool> g_persistent{false};
std::atomic<const char *> g_fired{nullptr};
}  // namespace

bool vel_io_fault_hit(const char *call) {
  long n = g_calls.fetch_add(1, std::memory_order_relaxed) + 1;
  long target = g_target.load(std::memory_order_relaxed);
  if (target == 0)
    return false;
  bool fail = n == target ||
              (n > target && g_persistent.load(std::memory_order_relaxed));
  if (!fail)
    return false;
  const char *none = nullptr;
  g_fired.compare_exchange_strong(none, call);
  errno = g_error.load(std::memory_order_relaxed);
  return true;
}

void vel_io_fault_arm(long nth, int error, bool persistent) {
  g_calls.store(0);
  g_fired.store(nullptr);
  g_error.store(error);
  g_persistent.store(persistent);
  g_target.store(nth);
}

void vel_io_fault_disarm() { g_target.store(0); }
const char *vel_io_fault_fired() { return g_fired.load(); }
long vel_io_fault_calls() { return g_calls.load(); }

#endif
