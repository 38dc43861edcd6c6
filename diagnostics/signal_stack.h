// An alternate signal stack for the calling thread, for as long as the object
// lives: a fatal-signal handler then still runs when the thread's own stack is
// used up (a runaway recursion), and the crash report is written.
#pragma once

#include <cstddef>

namespace diagnostics {

// Bytes of stack for the handler, above a guard page.
inline constexpr size_t AlternateSignalStackSize = 64 * 1024;

class AlternateSignalStack {
  public:
    // Keeps the thread's alternate stack when it already has one (an outer
    // scope's, or a sanitizer's, which it frees itself at thread exit); else
    // maps one. Without memory for it the thread simply runs without.
    AlternateSignalStack();
    ~AlternateSignalStack();
    AlternateSignalStack(const AlternateSignalStack&) = delete;
    AlternateSignalStack& operator=(const AlternateSignalStack&) = delete;

    bool Installed() const { return memory_ != nullptr; }

  private:
    void* memory_ = nullptr; // the mapping, guard page first
    size_t mapped_ = 0;
};

} // namespace diagnostics
