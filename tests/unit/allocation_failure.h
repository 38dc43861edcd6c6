// Makes one allocation of the calling thread fail, as it would under memory
// pressure: the unit-test program replaces operator new (allocation_failure.cpp)
// with one that counts the armed thread's calls and throws std::bad_alloc at the
// chosen one. Other threads, and the thread once disarmed, allocate as usual.
#pragma once

#include <cstddef>

namespace allocation_failure {

// While it lives, the nth call of operator new on this thread (1 = the next)
// throws std::bad_alloc; only that one.
class FailNth {
  public:
    explicit FailNth(size_t n);
    ~FailNth();
    FailNth(const FailNth&) = delete;
    FailNth& operator=(const FailNth&) = delete;

    // True once the chosen allocation has failed. A sweep over n ends at the
    // first n the code under test never reaches.
    bool Happened() const;
};

} // namespace allocation_failure
