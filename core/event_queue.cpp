// The core event queue's blocks, its take and its wake-ups.
#include "core/event_queue.h"

#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>
#include <thread>

namespace {

// How long the main loop looks for more records before it sleeps: events often
// follow closely, and a short look saves the sender a wake-up and this thread a
// sleep.
constexpr std::chrono::microseconds BriefWait{20};
// Tries at the lock before a sender sleeps on it.
constexpr int LockSpins = 100;

void Pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

void FreeBlocks(EventBlock* blocks) {
    while (blocks != nullptr) {
        EventBlock* next = blocks->next;
        delete blocks;
        blocks = next;
    }
}

} // namespace

EventBatch::~EventBatch() {
    if (queue_ == nullptr) return;
    EventBlock* surplus = nullptr;
    queue_->HandBack(*this, surplus);
    FreeBlocks(surplus);
}

CoreQueue::~CoreQueue() {
    FreeBlocks(Reset(0));
}

void CoreQueue::Lock(std::unique_lock<std::mutex>& lock) {
    for (int i = 0; i < LockSpins; ++i) {
        if (lock.try_lock()) return;
        Pause();
    }
    lock.lock();
}

EventBlock* CoreQueue::TakeReturned(size_t& count) {
    // All at once: taking the whole list leaves no room for a block to come
    // back while it is read.
    EventBlock* returned = returned_.exchange(nullptr, std::memory_order_acquire);
    count = 0;
    for (EventBlock* block = returned; block != nullptr;
         block = block->next.load(std::memory_order_relaxed)) {
        ++count;
    }
    returnedCount_.fetch_sub(count, std::memory_order_relaxed);
    return returned;
}

EventBlock* CoreQueue::TakeSpare() {
    if (spare_ == nullptr) spare_ = TakeReturned(spareCount_);
    EventBlock* block = spare_;
    if (block != nullptr) {
        spare_ = block->next.load(std::memory_order_relaxed);
        --spareCount_;
    }
    return block;
}

CoreQueue::Pushed CoreQueue::PushSlowly(const _EventParmsIn& record,
                                        const std::atomic<bool>& stop) {
    std::unique_ptr<EventBlock> block;
    std::unique_lock<std::mutex> lock(queueLock, std::defer_lock);
    for (;;) {
        Lock(lock);
        if (stop) return Pushed::Stopped;
        if (tail_ == nullptr || tailPlaces_ == EventBlock::Capacity) {
            EventBlock* next = TakeSpare();
            if (next == nullptr) {
                if (!block) {
                    // Made without the lock; another sender may have added room by then.
                    lock.unlock();
                    try {
                        block.reset(new EventBlock);
                    } catch (const std::bad_alloc&) {
                        return Pushed::NoMemory;
                    }
                    continue;
                }
                next = block.release();
            }
            next->next.store(nullptr, std::memory_order_relaxed);
            // Linked and its first place given in this one hold, so that the
            // main loop never finds a linked block that stays empty.
            (tail_ == nullptr ? first_ : tail_->next).store(next, std::memory_order_release);
            tail_ = next;
            tailPlaces_ = 0;
        }
        EventBlock* const tail = tail_;
        const size_t place = Reserve();
        const bool wake = loopWaits_;
        if (block && spareCount_ < MaxSpareBlocks) {
            // Not needed after all: a spare for the next sender.
            block->next.store(spare_, std::memory_order_relaxed);
            spare_ = block.release();
            ++spareCount_;
        }
        lock.unlock();
        Write(tail, place, record, wake);
        return Pushed::Queued;
    }
}

void CoreQueue::Clean(EventBlock& block) {
    for (EventSlot& slot : block.slots) slot.written.store(false, std::memory_order_relaxed);
}

void CoreQueue::Return(EventBlock* block, EventBlock*& surplus) {
    if (returnedCount_.load(std::memory_order_relaxed) >= MaxSpareBlocks) {
        block->next.store(surplus, std::memory_order_relaxed);
        surplus = block;
        return;
    }
    // Made ready here, where its lines were just read, not by the sender
    // under the lock.
    Clean(*block);
    // Counted before it is linked, so that a sender's count of what it took
    // never passes the main loop's.
    returnedCount_.fetch_add(1, std::memory_order_relaxed);
    EventBlock* head = returned_.load(std::memory_order_relaxed);
    do {
        block->next.store(head, std::memory_order_relaxed);
    } while (!returned_.compare_exchange_weak(head, block, std::memory_order_release,
                                              std::memory_order_relaxed));
}

void CoreQueue::HandBack(EventBatch& batch, EventBlock*& surplus) {
    // The last block stays: it is where the main loop is.
    for (EventBlock* block = batch.first_; block != nullptr && block != batch.last_;) {
        EventBlock* next = block->next.load(std::memory_order_relaxed);
        Return(block, surplus);
        block = next;
    }
    batch.first_ = batch.last_ = nullptr;
    batch.firstIndex_ = batch.lastEnd_ = batch.size_ = 0;
}

bool CoreQueue::TakePublished(EventBatch& batch, EventBlock*& surplus) {
    EventBlock* block = read_;
    size_t index = readIndex_;
    if (block == nullptr) {
        block = first_.load(std::memory_order_acquire);
        if (block == nullptr) return false;
        index = 0;
    }
    // A block taken to its end is left once the senders have linked the next:
    // they touch it no more after that.
    while (index == EventBlock::Capacity) {
        EventBlock* next = block->next.load(std::memory_order_acquire);
        if (next == nullptr) break;
        Return(block, surplus);
        block = next;
        index = 0;
    }
    read_ = block;
    readIndex_ = index;
    size_t end = WrittenEnd(*block, index);
    if (end == index) return false;

    batch.queue_ = this;
    batch.first_ = block;
    batch.firstIndex_ = index;
    size_t size = end - index;
    while (end == EventBlock::Capacity) {
        EventBlock* next = block->next.load(std::memory_order_acquire);
        if (next == nullptr) break;
        const size_t nextEnd = WrittenEnd(*next, 0);
        if (nextEnd == 0) break;
        block = next;
        end = nextEnd;
        size += end;
    }
    batch.last_ = block;
    batch.lastEnd_ = end;
    batch.size_ = size;
    read_ = block;
    readIndex_ = end;
    // Released after the records were seen, so that a reader of the counts
    // never finds more taken than pushed.
    taken_.store(taken_.load(std::memory_order_relaxed) + size, std::memory_order_release);
    return true;
}

size_t CoreQueue::WrittenEnd(const EventBlock& block, size_t from) {
    while (from < EventBlock::Capacity &&
           block.slots[from].written.load(std::memory_order_acquire)) {
        ++from;
    }
    return from;
}

EventBlock* CoreQueue::Reset(size_t keep) {
    EventBlock* surplus = nullptr;
    auto give = [&](EventBlock* block) {
        const bool spare = spareCount_ < keep;
        if (spare) Clean(*block);
        EventBlock*& list = spare ? spare_ : surplus;
        spareCount_ += spare;
        block->next.store(list, std::memory_order_relaxed);
        list = block;
    };
    EventBlock* spares = spare_;
    spare_ = nullptr;
    spareCount_ = 0;
    size_t returnedCount = 0;
    EventBlock* returned = TakeReturned(returnedCount);
    EventBlock* list = read_ != nullptr ? read_ : first_.load(std::memory_order_relaxed);
    for (EventBlock* blocks : {spares, returned, list}) {
        while (blocks != nullptr) {
            EventBlock* next = blocks->next.load(std::memory_order_relaxed);
            give(blocks);
            blocks = next;
        }
    }
    tail_ = nullptr;
    first_.store(nullptr, std::memory_order_relaxed);
    read_ = nullptr;
    readIndex_ = 0;
    return surplus;
}

void CoreQueue::AwaitBriefly(const std::atomic<bool>& stop) const {
    const auto until = std::chrono::steady_clock::now() + BriefWait;
    for (;;) {
        for (int i = 0; i < 8; ++i) {
            if (pushed_.load(std::memory_order_relaxed) != taken_.load(std::memory_order_relaxed) ||
                stop) {
                return;
            }
            for (int p = 0; p < 8; ++p) Pause();
        }
        if (std::chrono::steady_clock::now() >= until) return;
    }
}

bool CoreQueue::Take(EventBatch& batch, const std::atomic<bool>& stop) {
    EventBlock* surplus = nullptr;
    HandBack(batch, surplus);
    bool lookedBriefly = false;
    int looksAtAPlace = 0;
    std::unique_lock<std::mutex> lock(queueLock, std::defer_lock);
    while (!TakePublished(batch, surplus)) {
        if (Waiting() != 0) {
            // A sender has its place and copies its record there now, without
            // the lock: soon, unless it lost its processor.
            if (++looksAtAPlace % 64 == 0) {
                std::this_thread::yield();
            } else {
                for (int i = 0; i < 8; ++i) Pause();
            }
            continue;
        }
        if (!lookedBriefly && !stop) {
            AwaitBriefly(stop);
            lookedBriefly = true;
            continue;
        }
        // Places are given only under the lock: with every place given taken,
        // a sender that comes later sees the stop, or that the main loop waits.
        Lock(lock);
        if (Waiting() != 0) {
            lock.unlock();
            continue;
        }
        // Drained, or about to sleep: the blocks go back but the idle
        // allowance, and none once the stop is seen.
        EventBlock* spent = Reset(stop ? 0 : IdleSpareBlocks);
        if (stop) {
            lock.unlock();
            FreeBlocks(spent);
            FreeBlocks(surplus);
            return false;
        }
        if (spent != nullptr || surplus != nullptr) {
            // Freed without the lock; the queue is looked at again after.
            lock.unlock();
            FreeBlocks(spent);
            FreeBlocks(surplus);
            surplus = nullptr;
            continue;
        }
        loopWaits_ = true;
        queueCondition.wait(lock);
        loopWaits_ = false;
        lock.unlock();
    }
    FreeBlocks(surplus);
    return true;
}

void CoreQueue::clear() {
    taken_.store(pushed_.load(std::memory_order_relaxed), std::memory_order_release);
    FreeBlocks(Reset(IdleSpareBlocks));
}

void CoreQueue::FreeAll() {
    std::lock_guard<std::mutex> lock(queueLock);
    ForEach([](const _EventParmsIn& record) { std::free(record.data); });
    clear();
}
