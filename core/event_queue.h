// The core event queue with its lock and condition: records in arrival order, in
// blocks that are made outside the lock and reused, so that no hold of the lock
// waits for the allocator. A sender is given a place under the lock, which puts
// every record in one arrival order, and copies its record there after it; the
// main loop takes the records written, in order, without the lock, and takes
// the lock only to sleep (a sender wakes it only then) and to see the queue
// drained at the stop.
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

class CoreQueue;

// One record's place: the flag shares the record's last cache line, so that
// publishing a record writes no line the sender does not write anyway, and
// the main loop reads none it would not read anyway.
struct alignas(64) EventSlot {
    _EventParmsIn record;
    // Stored (release) by the record's sender after the copy, without the
    // lock; the main loop takes records up to the first not yet written.
    // Cleared before the block is a spare again.
    std::atomic<bool> written{false};
};

struct EventBlock {
    static constexpr size_t Capacity = 32;
    // The block after this one, stored once by a sender under queueLock; the
    // main loop leaves a block only when it is set. Also links spare blocks.
    alignas(64) std::atomic<EventBlock*> next{nullptr};
    EventSlot slots[Capacity];
};

// Records the main loop took, in arrival order: a run of blocks from `first_`
// at `firstIndex_` to `last_` before `lastEnd_`. No sender writes them again;
// the queue keeps the blocks and reuses those the take after this one passes.
class EventBatch {
  public:
    EventBatch() = default;
    EventBatch(const EventBatch&) = delete;
    EventBatch& operator=(const EventBatch&) = delete;
    // Hands its blocks back to the queue that filled it.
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
        iterator(const EventBlock* block, size_t index, const EventBlock* last, size_t lastEnd)
            : block_(block), index_(index), last_(last), lastEnd_(lastEnd) {
            Settle();
        }
        reference operator*() const { return block_->slots[index_].record; }
        pointer operator->() const { return &block_->slots[index_].record; }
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
        // Steps over the end of a block to the next record, and to the end
        // after the last one. The take read the links already.
        void Settle() {
            while (block_ != nullptr &&
                   index_ >= (block_ == last_ ? lastEnd_ : EventBlock::Capacity)) {
                block_ = block_ == last_ ? nullptr : block_->next.load(std::memory_order_relaxed);
                index_ = 0;
            }
        }
        const EventBlock* block_ = nullptr;
        size_t index_ = 0;
        const EventBlock* last_ = nullptr;
        size_t lastEnd_ = 0;
    };
    iterator begin() const { return iterator(first_, firstIndex_, last_, lastEnd_); }
    iterator end() const { return iterator(); }

  private:
    friend class CoreQueue;
    CoreQueue* queue_ = nullptr; // the queue that filled it, which keeps the blocks
    EventBlock* first_ = nullptr;
    size_t firstIndex_ = 0;
    EventBlock* last_ = nullptr;
    size_t lastEnd_ = 0;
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

    // The queue lock [any thread]: guards the senders' end of the queue and the
    // waiting state below, and the core's fields tagged "under queueLock".
    std::mutex queueLock;
    // [any thread, with queueLock] Announces records to a waiting main loop, and
    // the stop, the parent's identity and the end of the link to whoever waits
    // for them.
    std::condition_variable queueCondition;

    // Appends a record unless `stop` is set: tested under the lock, so that once
    // the main loop has seen the stop and, under the lock, an empty queue,
    // nothing slips in behind it. A block the queue lacks is made outside the
    // lock; NoMemory when it cannot be. Wakes the main loop when it waits.
    // [any thread] takes queueLock.
    Pushed Push(const _EventParmsIn& record, const std::atomic<bool>& stop) {
        // Inline, the usual case in one hold: the lock free at the first try and
        // room in the last block. Anything else goes the whole way.
        if (queueLock.try_lock()) [[likely]] {
            EventBlock* const tail = tail_;
            if (!stop && tail != nullptr && tailPlaces_ < EventBlock::Capacity) [[likely]] {
                const size_t place = Reserve();
                const bool wake = loopWaits_;
                queueLock.unlock();
                Write(tail, place, record, wake);
                return Pushed::Queued;
            }
            queueLock.unlock();
        }
        return PushSlowly(record, stop);
    }

    // Hands back the blocks of `batch`, then gives it every record queued since
    // the last take, waiting while there is none. The senders' lock is taken
    // only to sleep, and to see the queue drained: false (and `batch` empty)
    // once `stop` is set and nothing is left.
    // [main thread, one at a time] may take queueLock; waits on queueCondition.
    bool Take(EventBatch& batch, const std::atomic<bool>& stop);

    // Records queued and not yet taken; also without the lock, as a recent
    // count. [any thread]
    size_t Waiting() const {
        // Taken first: every record counted there was counted as pushed before,
        // so the difference cannot fall below zero.
        const size_t taken = taken_.load(std::memory_order_acquire);
        return pushed_.load(std::memory_order_relaxed) - taken;
    }

    // Under queueLock, while no main loop takes: the records queued, in
    // arrival order, for the callers that look at the queue without delivering
    // it (tests). size() is also read while the main loop runs (the metrics file).
    size_t size() const { return Waiting(); }
    bool empty() const { return size() == 0; }
    template <class F> void ForEach(F&& f) const {
        const EventBlock* block = read_ != nullptr ? read_ : first_.load(std::memory_order_acquire);
        size_t index = read_ != nullptr ? readIndex_ : 0;
        for (; block != nullptr; block = block->next.load(std::memory_order_acquire), index = 0) {
            for (; index < EventBlock::Capacity; ++index) {
                const EventSlot& slot = block->slots[index];
                if (!slot.written.load(std::memory_order_acquire)) return;
                f(slot.record);
            }
        }
    }
    // Forgets every record; their payloads are the caller's. [under queueLock,
    // while no main loop takes]
    void clear();

    // Frees every queued record's payload and forgets the records: what nobody
    // will deliver. [any thread while no main loop takes] takes queueLock.
    void FreeAll();

  private:
    friend class EventBatch;

    // Push when the lock is taken or the last block full: spins for the lock,
    // makes a block outside it.
    Pushed PushSlowly(const _EventParmsIn& record, const std::atomic<bool>& stop);
    // The next place in the last block, which has room: the record's place in
    // the arrival order. [under queueLock]
    size_t Reserve() {
        pushed_.store(pushed_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        return tailPlaces_++;
    }
    // Copies the record to its place and publishes it, without the lock, so
    // that senders wait for each other only to be given places. Then wakes
    // the main loop if it waited when the place was given: only a sleeping
    // main loop needs the wake-up, one that delivers takes the record with the
    // rest when it comes back. Every waiter is woken: the start-up wait sleeps
    // on the same condition.
    void Write(EventBlock* block, size_t place, const _EventParmsIn& record, bool loopWaits) {
        EventSlot& slot = block->slots[place];
        slot.record = record;
        slot.written.store(true, std::memory_order_release);
        if (loopWaits) queueCondition.notify_all();
    }
    // Takes queueLock, spinning briefly first: every hold is a few stores, far
    // shorter than a sleep and wake-up in the kernel.
    void Lock(std::unique_lock<std::mutex>& lock);
    // Looks at the queue without the lock for a few microseconds, until a record
    // may have come or `stop` is set.
    void AwaitBriefly(const std::atomic<bool>& stop) const;
    // The records published past the main loop's place, into `batch`; false
    // when there are none. Blocks it steps past go back; those beyond the
    // spares wanted are added to `surplus`, for freeing outside the lock.
    // [main thread]
    bool TakePublished(EventBatch& batch, EventBlock*& surplus);
    // The first place from `from` on whose record is not yet written.
    static size_t WrittenEnd(const EventBlock& block, size_t from);
    // Gives back the blocks the main loop delivered, up to its place, and
    // leaves `batch` empty. [main thread]
    void HandBack(EventBatch& batch, EventBlock*& surplus);
    // Clears the written flags of a block that is to take records again.
    static void Clean(EventBlock& block);
    // A spent block goes back to the senders without their lock, or onto
    // `surplus` when enough wait already. [main thread]
    void Return(EventBlock* block, EventBlock*& surplus);
    // Every block the main loop gave back, and in `count` how many.
    // [under queueLock]
    EventBlock* TakeReturned(size_t& count);
    // A spare block for a sender, or nullptr. [under queueLock]
    EventBlock* TakeSpare();
    // Ends the queue's list with the main loop's place in it: every block, and
    // the spares beyond `keep`, are handed back for freeing outside the lock.
    // Only when every record has been taken or forgotten. [under queueLock,
    // while no main loop takes]
    EventBlock* Reset(size_t keep);

    // The senders' end, on a cache line of its own. [under queueLock]
    alignas(64) EventBlock* tail_ = nullptr;
    size_t tailPlaces_ = 0; // places given in tail_, from the front
    EventBlock* spare_ = nullptr;
    size_t spareCount_ = 0;
    bool loopWaits_ = false; // the main loop sleeps on queueCondition
    // Records ever queued; stored under queueLock, read anywhere.
    std::atomic<size_t> pushed_{0};
    // The first block, stored under queueLock when a sender starts a list; the
    // main loop starts there when it has no place.
    std::atomic<EventBlock*> first_{nullptr};

    // The main loop's end, on a cache line of its own.
    // Where the next record to take is: a block and an index into it.
    alignas(64) EventBlock* read_ = nullptr;
    size_t readIndex_ = 0;
    // Records ever taken (or forgotten). Stored by the main loop, read anywhere.
    std::atomic<size_t> taken_{0};
    // Spent blocks on their way back to the senders, and how many.
    std::atomic<EventBlock*> returned_{nullptr};
    std::atomic<size_t> returnedCount_{0};
};
