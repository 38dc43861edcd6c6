// The router tables: cancelled requests and the records of running event threads.
#include "core/dvrcore.h"

void dvrcore::RegisterEventThread(pthread_t thread, bool on) {
    std::lock_guard<std::mutex> lock(routerTables.mutex);
    if (on) {
        // The record is made before its map entry, so that a failed allocation
        // leaves no entry without a record.
        if (routerTables.threadRecords.count(thread) == 0)
            routerTables.threadRecords.emplace(thread, std::make_unique<ThreadRecord>());
    } else {
        routerTables.threadRecords.erase(thread);
    }
    routerTables.threadRecordCount.store(routerTables.threadRecords.size(),
                                         std::memory_order_release);
}

void dvrcore::WakeWaitingSenders(void* payload) {
    if (payload == nullptr) return;
    // A payload marked pending was sent by a thread whose record was made before
    // it sent; with no record left there is nobody to wake.
    if (routerTables.threadRecordCount.load(std::memory_order_acquire) == 0) return;
    std::lock_guard<std::mutex> lock(routerTables.mutex);
    for (auto& [thread, record] : routerTables.threadRecords) {
        std::lock_guard<std::mutex> recordLock(record->mutex);
        if (record->pending != payload) continue;
        record->pending = nullptr;
        record->condition.notify_one();
    }
}

void dvrcore::WaitForEventThreads() {
    std::unique_lock<std::mutex> lock(routerTables.mutex);
    routerTables.eventThreadsDone.wait(lock,
                                       [this] { return routerTables.eventThreadsRunning == 0; });
}

void dvrcore::WaitForEventThreads(const EventThreadCount& count) {
    std::unique_lock<std::mutex> lock(routerTables.mutex);
    routerTables.eventThreadsDone.wait(lock, [&count] { return count.running == 0; });
}
