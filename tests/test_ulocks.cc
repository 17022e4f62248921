/*
 * Checks the mutex and condition wrappers: a plain life cycle, the errors made from pthread
 * failures, and a wait that must return with the mutex held. The failures are provoked with an
 * error-checking mutex, which reports misuse instead of hanging.
 */
#include <vel_util/ulocks.h>

#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <thread>

#if defined(__SANITIZE_THREAD__)
// GCC defines a macro for ThreadSanitizer while Clang answers through __has_feature. That question
// is nested because a compiler without __has_feature could not parse it.
#define VEL_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VEL_TSAN 1
#endif
#endif

namespace {

class LockTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(verr_init(), nullptr); }
};

TEST_F(LockTest, MutexLifeCycle) {
  pthread_mutex_t mutex;
  ASSERT_EQ(mCreate(&mutex), nullptr);
  EXPECT_EQ(mLock(&mutex), nullptr);
  EXPECT_EQ(mUnlock(&mutex), nullptr);
  mDestroy(&mutex);
}

TEST_F(LockTest, PlatformFailuresBecomeLockErrors) {
#ifdef VEL_TSAN
  GTEST_SKIP() << "ThreadSanitizer reports the deliberate misuse itself";
#endif
  // An error-checking mutex refuses an unlock by a thread that does not
  // hold it, and a second lock by the thread that does.
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
  pthread_mutex_t mutex;
  pthread_mutex_init(&mutex, &attr);
  pthread_mutexattr_destroy(&attr);

  // Nobody holds the mutex yet, so the unlock fails with EPERM.
  VELERR *err = mUnlock(&mutex);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->type, VERR_LOCK);
  EXPECT_EQ(err->next, nullptr);
  EXPECT_EQ(std::string(err->message),
            std::string("Mutex unlock failed: ") + strerror(EPERM));
  verr_ignore(&err);

  ASSERT_EQ(mLock(&mutex), nullptr);
  err = mLock(&mutex);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(std::string(err->message),
            std::string("Mutex lock failed: ") + strerror(EDEADLK));
  verr_ignore(&err);
  ASSERT_EQ(mUnlock(&mutex), nullptr);
  mDestroy(&mutex);
}

TEST_F(LockTest, ConditionWakesWaiterHoldingTheMutex) {
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  ASSERT_EQ(mCreate(&mutex), nullptr);
  ASSERT_EQ(cCreate(&cond), nullptr);
  // With nobody waiting, a signal succeeds and is not remembered; the flag below carries the news.
  EXPECT_EQ(cSignal(&cond), nullptr);
  EXPECT_EQ(cBroadcast(&cond), nullptr);

  bool ready = false, woke_holding = false;
  std::thread waiter([&] {
    ASSERT_EQ(mLock(&mutex), nullptr);
    // The loop covers a wake-up without a signal, and a waiter that gets the mutex only after
    // ready was set.
    while (!ready)
      ASSERT_EQ(cWait(&cond, &mutex), nullptr);
    // trylock fails with EBUSY only because this thread holds the mutex.
    woke_holding = pthread_mutex_trylock(&mutex) == EBUSY;
    ASSERT_EQ(mUnlock(&mutex), nullptr);
  });
  ASSERT_EQ(mLock(&mutex), nullptr);
  ready = true;
  ASSERT_EQ(cSignal(&cond), nullptr);
  ASSERT_EQ(mUnlock(&mutex), nullptr);
  waiter.join();
  EXPECT_TRUE(woke_holding);
  cDestroy(&cond);
  mDestroy(&mutex);
}

}  // namespace
