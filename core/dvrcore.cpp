#include "core/dvrcore.h"

#include <chrono>
#include <cstdlib>
#include <limits>

dvrcore* coreInstance = nullptr;

int32_t CoreEventEntry(_EventParmsIn* in, _EventParmsOut* out) {
    dvrcore* core = coreInstance;
    if (core == nullptr || in == nullptr || out == nullptr) return 0;
    return core->PluginEvent(in, out);
}

namespace {

// now + 100 ms, kept at the largest time point if that would overflow.
boost::asio::steady_timer::time_point FirstMonitorExpiry() {
    using clock = boost::asio::steady_timer::clock_type;
    const auto now = clock::now();
    const auto step = std::chrono::duration_cast<clock::duration>(std::chrono::milliseconds(100));
    if (now > clock::time_point::max() - step) return clock::time_point::max();
    return now + step;
}

} // namespace

dvrcore::dvrcore(const std::string& exePathArg)
    : monitorTimer(ioService, FirstMonitorExpiry()), parentSocket(ioService), receiveBuffer{},
      exePath(exePathArg), productName("halvoScopic"),
      lowMemoryTime(std::numeric_limits<int64_t>::max()), monitorReadings(SystemMonitorReadings()) {
    coreInstance = this;
    for (size_t i = 0; i < LogLevelArraySize; ++i) {
        logLevels[i].store(-1);
        defaultLogLevels[i].store(-1);
    }
    logLevels[0].store(25);
    defaultLogLevels[0].store(25);
}

dvrcore::~dvrcore() {
    // Reported while the whole object is still alive, so the report goes
    // through the router and the console sink like any other message.
    ReportLeakedPayloads();
    // Events accepted but never delivered (no main loop ran, as after a failed
    // Init) own their payload copies; nobody else will free them.
    for (_EventParmsIn& event : eventQueue) std::free(event.data);
    eventQueue.clear();
    // Packets for the parent that the I/O thread never took.
    for (OutgoingPacket& packet : parentOutbox.packets) std::free(packet.buffer);
    parentOutbox.packets.clear();
}

int64_t dvrcore::Now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void dvrcore::RequestStop() {
    {
        std::lock_guard<std::mutex> lock(queueLock);
        stopRequested = true;
    }
    queueCondition.notify_one();
}
