// Failed allocations on demand: the test program's operator new forwards to the
// allocator it replaces, and a thread that arms a failure gets std::bad_alloc
// from its n-th allocation. Other threads, and this one while it is not armed,
// allocate as usual.
#pragma once

#include <cstddef>

namespace allocation_failure {

// False in builds whose sanitizer brings its own operator new into the program:
// no failure is ever made there.
bool Available();

// While it lives, the `n`-th operator new call of this thread (counted from 1)
// throws std::bad_alloc; the calls before and after it succeed.
class ScopedFailure {
  public:
    explicit ScopedFailure(long n);
    ~ScopedFailure();
    ScopedFailure(const ScopedFailure&) = delete;
    ScopedFailure& operator=(const ScopedFailure&) = delete;

    // Whether the failure has happened yet.
    bool Failed() const;
};

// Calls of operator new made on this thread so far, so that a test can show that
// a call allocates nothing.
unsigned long AllocationsOnThisThread();

// While it lives, this thread's allocations are neither counted nor failed (for
// a test's own bookkeeping inside the code under test, such as a recorded log
// line).
class Pause {
  public:
    Pause();
    ~Pause();
    Pause(const Pause&) = delete;
    Pause& operator=(const Pause&) = delete;

  private:
    bool wasPaused;
};

} // namespace allocation_failure
