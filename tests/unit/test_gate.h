// A flag that test threads wait for with a time limit, so that a test that
// would deadlock ends with a failure instead.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

class Gate {
  public:
    void Open() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }
    bool Wait(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(mutex_);
        return opened_.wait_for(lock, limit, [this] { return open_; });
    }
    void Reset() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = false;
    }

  private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};
