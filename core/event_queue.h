// The core event queue with its lock and condition: records in arrival order, in
// blocks that are made outside the lock and reused, so that no hold of the lock
// waits for the allocator. Senders append one record per hold; the main loop
// takes everything queued at once and delivers it without the lock; a sender
// wakes the main loop only when it waits.
//
// The lock has duties beyond the queue (the core's fields that core/dvrcore.h
// tags "under queueLock"): it stays public, as does the condition the start-up
// wait uses. The records and the waiting state are reached only through the
// operations below.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <iterator>
#include <mutex>

#include "dvrcore_plugin.h"

struct EventBlock {
    static constexpr size_t Capacity = 32;
    EventBlock* next = nullptr;
    size_t count = 0; // records held, from the front
    _EventParmsIn records[Capacity];
};

// Records the main loop took, in arrival order; it owns them without the lock.
// Their blocks go back to the queue with the next take.
class EventBatch {
  public:
    EventBatch() = default;
    EventBatch(const EventBatch&) = delete;
    EventBatch& operator=(const EventBatch&) = delete;
    ~EventBatch();

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    class iterator {
      public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = _EventParmsIn;
        using difference_type = std::ptrdiff_t;
        using pointer = const _EventParmsIn*;
        using reference = const _EventParmsIn&;

        iterator() = default;
        iterator(const EventBlock* block, size_t index) : block_(block), index_(index) { Settle(); }
        reference operator*() const { return block_->records[index_]; }
        pointer operator->() const { return &block_->records[index_]; }
        iterator& operator++() {
            ++index_;
            Settle();
            return *this;
        }
        iterator operator++(int) {
            iterator before = *this;
            ++*this;
            return before;
        }
        bool operator==(const iterator& other) const {
            return block_ == other.block_ && index_ == other.index_;
        }

      private:
        // Steps over the end of a block to the next record.
        void Settle() {
            while (block_ != nullptr && index_ >= block_->count) {
                block_ = block_->next;
                index_ = 0;
            }
        }
        const EventBlock* block_ = nullptr;
        size_t index_ = 0;
    };
    iterator begin() const { return iterator(head_, 0); }
    iterator end() const { return iterator(); }

  private:
    friend class CoreQueue;
    EventBlock* head_ = nullptr;
    size_t size_ = 0;
};

class CoreQueue {
  public:
    enum class Pushed { Queued, Stopped, NoMemory };

    // Spare blocks kept for the senders while the main loop runs, and while it sleeps.
    static constexpr size_t MaxSpareBlocks = 8;
    static constexpr size_t IdleSpareBlocks = 2;

    CoreQueue() = default;
    CoreQueue(const CoreQueue&) = delete;
    CoreQueue& operator=(const CoreQueue&) = delete;
    // Frees the blocks; payloads still queued are the owner's (FreeAll).
    ~CoreQueue();

    // The queue lock [any thread]: guards the records and the waiting state
    // below, and the core's fields tagged "under queueLock".
    std::mutex queueLock;
    // [any thread, with queueLock] Announces records to a waiting main loop, and
    // the stop, the parent's identity and the end of the link to whoever waits
    // for them.
    std::condition_variable queueCondition;

    // Appends a record unless `stop` is set: tested under the lock, so that once
    // the main loop has seen the stop and an empty queue nothing slips in behind
    // it. A block the queue lacks is made outside the lock; NoMemory when it
    // cannot be. Wakes the main loop when it waits. [any thread] takes queueLock.
    Pushed Push(const _EventParmsIn& record, const std::atomic<bool>& stop) {
        // Inline, the usual case in one hold: the lock free at the first try and
        // room in the last block. Anything else goes the whole way.
        if (queueLock.try_lock()) [[likely]] {
            EventBlock* const tail = tail_;
            if (!stop && tail != nullptr && tail->count < EventBlock::Capacity) [[likely]] {
                const bool wake = AppendToTail(record);
                queueLock.unlock();
                WakeIf(wake);
                return Pushed::Queued;
            }
            queueLock.unlock();
        }
        return PushSlowly(record, stop);
    }

    // Hands back the blocks of `batch`, then moves every record queued into it,
    // waiting while there is none. False (and `batch` empty) once `stop` is set
    // and nothing is left: the queue has been drained.
    // [main thread] takes queueLock; waits on queueCondition.
    bool Take(EventBatch& batch, const std::atomic<bool>& stop);

    // Records queued now. [any thread] takes queueLock.
    size_t Waiting();

    // Under queueLock: the records queued, in arrival order, for the callers
    // that look at the queue without delivering it (tests, the metrics file).
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    template <class F> void ForEach(F&& f) const {
        for (const EventBlock* block = head_; block != nullptr; block = block->next) {
            for (size_t i = 0; i < block->count; ++i) f(block->records[i]);
        }
    }
    // Forgets every record; their payloads are the caller's. [under queueLock]
    void clear();

    // Frees every queued record's payload and forgets the records: what nobody
    // will deliver. [any thread] takes queueLock.
    void FreeAll();

  private:
    // Push when the lock is taken or the last block full: spins for the lock,
    // makes a block outside it.
    Pushed PushSlowly(const _EventParmsIn& record, const std::atomic<bool>& stop);
    // Appends to the last block, which has room; whether the main loop waits
    // for a wake-up. [under queueLock]
    bool AppendToTail(const _EventParmsIn& record) {
        tail_->records[tail_->count++] = record;
        queued_.store(++size_, std::memory_order_relaxed);
        return loopWaits_;
    }
    // After the push, without the lock. Only a sleeping main loop needs the
    // wake-up; one that delivers takes the record with the rest when it comes
    // back. Every waiter is woken: the start-up wait sleeps on the same
    // condition.
    void WakeIf(bool loopWaits) {
        if (loopWaits) queueCondition.notify_all();
    }
    // Takes queueLock, spinning briefly first: every hold is a few stores, far
    // shorter than a sleep and wake-up in the kernel.
    void Lock(std::unique_lock<std::mutex>& lock);
    // Looks at the queue without the lock for a few microseconds, until a record
    // may have come or `stop` is set.
    void AwaitBriefly(const std::atomic<bool>& stop) const;
    // Returns a list of blocks as spares; those beyond `keep` are handed back
    // for freeing outside the lock. [under queueLock]
    EventBlock* Recycle(EventBlock* blocks, size_t keep);

    EventBlock* head_ = nullptr;
    EventBlock* tail_ = nullptr;
    size_t size_ = 0;
    std::atomic<size_t> queued_{0}; // size_, also read without the lock as a hint
    EventBlock* spare_ = nullptr;
    size_t spareCount_ = 0;
    bool loopWaits_ = false; // the main loop sleeps on queueCondition
};
