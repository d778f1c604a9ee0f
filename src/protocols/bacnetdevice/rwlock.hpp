// A read-write lock that lets a waiting writer in before new readers. The standard shared_mutex
// on this platform prefers readers: a serving task that reads objects back to back keeps the
// router's updates waiting for as long as it reads. Meets the SharedMutex requirements, so
// std::shared_lock and std::unique_lock take it.
#pragma once

#include <pthread.h>

namespace tarveloquin::protocols::bacnetdevice {

class WriterFirstMutex {
 public:
  WriterFirstMutex() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
  }
  ~WriterFirstMutex() { pthread_rwlock_destroy(&lock_); }
  WriterFirstMutex(const WriterFirstMutex&) = delete;
  WriterFirstMutex& operator=(const WriterFirstMutex&) = delete;

  // The names std::shared_lock and std::unique_lock call.
  // NOLINTBEGIN(readability-identifier-naming)
  void lock() { pthread_rwlock_wrlock(&lock_); }
  bool try_lock() { return pthread_rwlock_trywrlock(&lock_) == 0; }
  void unlock() { pthread_rwlock_unlock(&lock_); }
  void lock_shared() { pthread_rwlock_rdlock(&lock_); }
  bool try_lock_shared() { return pthread_rwlock_tryrdlock(&lock_) == 0; }
  void unlock_shared() { pthread_rwlock_unlock(&lock_); }
  // NOLINTEND(readability-identifier-naming)

 private:
  pthread_rwlock_t lock_;
};

}  // namespace tarveloquin::protocols::bacnetdevice
