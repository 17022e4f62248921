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
std::atomic<void (*)(void *)> g_hook{nullptr};
std::atomic<void *> g_hook_ctx{nullptr};
}  // namespace

bool vel_io_fault_hit(const char *call) {
  // Counting comes before the armed check, so a disarmed run still yields a total; the + 1 makes n
  // 1-based, like target.
  long n = g_calls.fetch_add(1, std::memory_order_relaxed) + 1;
  long target = g_target.load(std::memory_order_relaxed);
  if (target == 0)
    return false;
  // With target 3, calls 1 and 2 pass and 3 fails; 4 onwards fail only if persistent.
  bool fail = n == target ||
              (n > target && g_persistent.load(std::memory_order_relaxed));
  if (!fail)
    return false;
  const char *none = nullptr;
  // Succeeds only while g_fired is null, so later failures keep the first call's name.
  g_fired.compare_exchange_strong(none, call);
  if (void (*hook)(void *) = g_hook.load()) {
    int saved = errno;  // the hook stands for another process
    hook(g_hook_ctx.load());
    errno = saved;
    return false;
  }
  errno = g_error.load(std::memory_order_relaxed);
  return true;
}

void vel_io_fault_arm(long nth, int error, bool persistent) {
  g_calls.store(0);
  g_fired.store(nullptr);
  // A hook left set would run in place of the failure.
  g_hook.store(nullptr);
  g_error.store(error);
  g_persistent.store(persistent);
  g_target.store(nth);
}

void vel_io_fault_arm_hook(long nth, void (*hook)(void *ctx), void *ctx) {
  g_target.store(0);
  g_calls.store(0);
  g_fired.store(nullptr);
  // Lets the hook make seam calls itself without being run again.
  g_persistent.store(false);
  g_hook_ctx.store(ctx);
  // Stored after its context, so a call that sees this hook also sees its ctx.
  g_hook.store(hook);
  g_target.store(nth);
}

// Leaves the count and the fired name readable; the count keeps rising.
void vel_io_fault_disarm() {
  g_target.store(0);
  g_hook.store(nullptr);
}
const char *vel_io_fault_fired() { return g_fired.load(); }
long vel_io_fault_calls() { return g_calls.load(); }

#endif
