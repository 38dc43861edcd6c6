// The router tables: cancelled requests and the records of running event threads.
#include "core/dvrcore.h"

void dvrcore::RegisterEventThread(pthread_t thread, bool on) {
    std::lock_guard<std::mutex> lock(routerTables.mutex);
    if (on) {
        auto& record = routerTables.threadRecords[thread];
        if (!record) record = std::make_unique<ThreadRecord>();
    } else {
        routerTables.threadRecords.erase(thread);
    }
}

void dvrcore::WakeWaitingSenders(void* payload) {
    if (payload == nullptr) return;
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
