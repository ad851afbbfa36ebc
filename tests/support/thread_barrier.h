// A reusable barrier for test threads on a mutex and a condition variable:
// std::barrier hangs over winpthreads under Wine, where the image tests also
// run.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace testsupport {

class ThreadBarrier {
 public:
  explicit ThreadBarrier(size_t count) : count_(count), waiting_(0) {}
  ThreadBarrier(const ThreadBarrier&) = delete;
  ThreadBarrier& operator=(const ThreadBarrier&) = delete;

  void arrive_and_wait() {
    std::unique_lock<std::mutex> hold(lock_);
    const size_t generation = generation_;
    if (++waiting_ == count_) {
      waiting_ = 0;
      ++generation_;
      released_.notify_all();
      return;
    }
    released_.wait(hold, [&] { return generation_ != generation; });
  }

 private:
  std::mutex lock_;
  std::condition_variable released_;
  const size_t count_;
  size_t waiting_;
  size_t generation_ = 0;
};

}  // namespace testsupport
