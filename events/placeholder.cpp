// Placeholder definitions until the router and main loop land.
#include "core/dvrcore.h"

int32_t dvrcore::PluginEvent(_EventParmsIn* in, _EventParmsOut* out) {
    // Log events from provider 0 skip the filter; when it returns true, out->result stays as the
    // filter or sender left it.
    if ((in->eventType & EVENT_LOG) && in->providerID != 0 && FilterLogEvent(*in, out)) return 0;
    out->result = 0;
    return 0;
}
void dvrcore::AddHolder(void*, uint64_t) {}
bool dvrcore::RemoveHolder(void*, uint64_t) { return true; }
void dvrcore::WakeWaitingSenders(void*) {}
void dvrcore::RegisterEventThread(pthread_t, bool) {}
void dvrcore::ReportLeakedPayloads() {}
void dvrcore::RunMainLoop() {
    std::unique_lock<std::mutex> lock(queueLock);
    // The predicate is tested before sleeping and after every wake-up, so an earlier stop returns
    // at once and other notifications don't end the wait.
    queueCondition.wait(lock, [this] { return stopRequested.load(); });
}
void dvrcore::WaitForEventThreads() {}
