// The core event queue's blocks, its take and its wake-ups.
#include "core/event_queue.h"

#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>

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
    FreeBlocks(head_);
}

CoreQueue::~CoreQueue() {
    FreeBlocks(head_);
    FreeBlocks(spare_);
}

void CoreQueue::Lock(std::unique_lock<std::mutex>& lock) {
    for (int i = 0; i < LockSpins; ++i) {
        if (lock.try_lock()) return;
        Pause();
    }
    lock.lock();
}

CoreQueue::Pushed CoreQueue::PushSlowly(const _EventParmsIn& record,
                                        const std::atomic<bool>& stop) {
    std::unique_ptr<EventBlock> block;
    std::unique_lock<std::mutex> lock(queueLock, std::defer_lock);
    for (;;) {
        Lock(lock);
        if (stop) return Pushed::Stopped;
        if (tail_ == nullptr || tail_->count == EventBlock::Capacity) {
            EventBlock* next = spare_;
            if (next != nullptr) {
                spare_ = next->next;
                --spareCount_;
            } else if (block) {
                next = block.release();
            } else {
                // Made without the lock; another sender may have added room by then.
                lock.unlock();
                try {
                    block.reset(new EventBlock);
                } catch (const std::bad_alloc&) {
                    return Pushed::NoMemory;
                }
                continue;
            }
            next->next = nullptr;
            next->count = 0;
            (tail_ == nullptr ? head_ : tail_->next) = next;
            tail_ = next;
        }
        const bool wake = AppendToTail(record);
        if (block && spareCount_ < MaxSpareBlocks) {
            // Not needed after all: a spare for the next sender.
            block->next = spare_;
            spare_ = block.release();
            ++spareCount_;
        }
        lock.unlock();
        WakeIf(wake);
        return Pushed::Queued;
    }
}

EventBlock* CoreQueue::Recycle(EventBlock* blocks, size_t keep) {
    EventBlock* surplus = nullptr;
    while (blocks != nullptr) {
        EventBlock* next = blocks->next;
        EventBlock*& list = spareCount_ < keep ? spare_ : surplus;
        spareCount_ += spareCount_ < keep;
        blocks->next = list;
        list = blocks;
        blocks = next;
    }
    return surplus;
}

void CoreQueue::AwaitBriefly(const std::atomic<bool>& stop) const {
    const auto until = std::chrono::steady_clock::now() + BriefWait;
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (queued_.load(std::memory_order_relaxed) != 0 || stop) return;
            Pause();
        }
        if (std::chrono::steady_clock::now() >= until) return;
    }
}

bool CoreQueue::Take(EventBatch& batch, const std::atomic<bool>& stop) {
    EventBlock* used = batch.head_;
    batch.head_ = nullptr;
    batch.size_ = 0;
    bool lookedBriefly = false;
    std::unique_lock<std::mutex> lock(queueLock, std::defer_lock);
    for (;;) {
        Lock(lock);
        EventBlock* surplus = Recycle(used, MaxSpareBlocks);
        used = nullptr;
        if (size_ != 0) {
            batch.head_ = head_;
            batch.size_ = size_;
            head_ = tail_ = nullptr;
            size_ = 0;
            queued_.store(0, std::memory_order_relaxed);
            lock.unlock();
            FreeBlocks(surplus);
            return true;
        }
        if (stop) {
            // Drained: the blocks a burst needed go back too.
            surplus = Recycle(surplus, 0);
            EventBlock* spares = spare_;
            spare_ = nullptr;
            spareCount_ = 0;
            lock.unlock();
            FreeBlocks(surplus);
            FreeBlocks(spares);
            return false;
        }
        if (!lookedBriefly || surplus != nullptr || spareCount_ > IdleSpareBlocks) {
            // Spares beyond the idle allowance go back before a sleep; both the
            // freeing and the brief look happen without the lock.
            EventBlock* idle = nullptr;
            while (spareCount_ > IdleSpareBlocks) {
                EventBlock* block = spare_;
                spare_ = block->next;
                --spareCount_;
                block->next = idle;
                idle = block;
            }
            lock.unlock();
            FreeBlocks(surplus);
            FreeBlocks(idle);
            if (!lookedBriefly) AwaitBriefly(stop);
            lookedBriefly = true;
            continue;
        }
        loopWaits_ = true;
        queueCondition.wait(lock);
        loopWaits_ = false;
        lock.unlock();
    }
}

size_t CoreQueue::Waiting() {
    std::unique_lock<std::mutex> lock(queueLock, std::defer_lock);
    Lock(lock);
    return size_;
}

void CoreQueue::clear() {
    EventBlock* blocks = head_;
    head_ = tail_ = nullptr;
    size_ = 0;
    queued_.store(0, std::memory_order_relaxed);
    FreeBlocks(Recycle(blocks, IdleSpareBlocks));
}

void CoreQueue::FreeAll() {
    std::lock_guard<std::mutex> lock(queueLock);
    ForEach([](const _EventParmsIn& record) { std::free(record.data); });
    clear();
}
