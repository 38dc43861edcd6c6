#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "monitor/monitor_cancel.h"
#include "monitor_test_core.h"

namespace monitor_test {
namespace {

using Clock = boost::asio::steady_timer::clock_type;

TEST(MonitorTimer, RearmsOnePeriodAfterTheRun) {
    MonitorFixture f;
    const auto before = Clock::now();
    f.core->Tick();
    const auto after = Clock::now();
    const auto expiry = f.core->monitorTimer.expiry();
    EXPECT_GE(expiry, before + std::chrono::milliseconds(100));
    EXPECT_LE(expiry, after + std::chrono::milliseconds(100));
}

TEST(MonitorTimer, ErrorEndsTheMonitorWithoutARun) {
    for (const boost::system::error_code error :
         {boost::system::error_code(boost::asio::error::operation_aborted),
          boost::system::error_code(boost::asio::error::timed_out),
          boost::system::error_code(EIO, boost::system::system_category())}) {
        SCOPED_TRACE(error.message());
        MonitorFixture f(0);
        f.core->MonitorTick(error);
        EXPECT_EQ(f.readings.wallReads, 0);
        EXPECT_EQ(f.readings.allocatorReads, 0);
        EXPECT_EQ(f.core->monitorState.memoryLimit, 0u);
        EXPECT_TRUE(f.core->Lines().empty());
        EXPECT_TRUE(f.core->Documents().empty());
        // Nothing was armed: with no work the I/O service returns at once.
        EXPECT_EQ(f.core->ioService.run_for(std::chrono::seconds(5)), 0u);
    }
}

// A run that had already expired when shut-down cancelled the timer completes
// as a success; it must end the monitor all the same.
TEST(MonitorTimer, RunQueuedBeforeTheCancelEndsTheMonitor) {
    MonitorFixture f(0);
    f.core->monitorState.cancelled = true;
    f.core->MonitorTick(boost::system::error_code());
    EXPECT_EQ(f.readings.wallReads, 0);
    EXPECT_TRUE(f.core->Lines().empty());
    EXPECT_TRUE(f.core->Documents().empty());
    EXPECT_EQ(f.core->ioService.run_for(std::chrono::seconds(5)), 0u);
}

// The monitor on a real I/O thread: it keeps ticking by re-arming itself, and a
// cancel posted to the I/O thread, as shut-down does, ends it.
TEST(MonitorTimer, TicksUntilCancelled) {
    MonitorFixture f;
    constexpr int TicksBeforeCancel = 3;
    std::atomic<int> ticksAtCancel{-1};
    // The third run asks the I/O thread to cancel the timer; the job runs right
    // after that run, long before the wait it armed can expire.
    f.core->monitorReadings.wallClock = [&f, &ticksAtCancel] {
        const int tick = ++f.readings.wallReads;
        if (tick == TicksBeforeCancel) {
            boost::asio::post(f.core->ioService, [&f, &ticksAtCancel] {
                f.core->monitorTimer.cancel();
                ticksAtCancel = f.readings.wallReads.load();
            });
        }
        return f.readings.wall += 1;
    };

    f.core->ArmMonitor();
    // With the wait cancelled and not renewed, the service runs out of work.
    auto io = std::async(std::launch::async, [&f] { f.core->ioService.run(); });
    const bool ended = io.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (!ended) {
        f.core->ioService.stop();
        io.wait();
    }
    EXPECT_TRUE(ended) << "the monitor did not end after its wait was cancelled";
    EXPECT_EQ(ticksAtCancel, TicksBeforeCancel);
    EXPECT_EQ(f.readings.wallReads, TicksBeforeCancel) << "a tick ran after the cancel";
    EXPECT_EQ(f.core->Documents(), std::vector<bool>{false}) << "the runs were real runs";
}

// Shut-down's cancel from the main thread: the job it posts cancels the wait
// the I/O thread is in, which here would not expire for an hour, so the service
// runs out of work without a tick.
TEST(MonitorTimer, CancelFromTheMainThreadEndsAPendingWait) {
    MonitorFixture f;
    f.core->monitorTimer.expires_after(std::chrono::hours(1));
    f.core->ArmMonitor();
    auto io = std::async(std::launch::async, [&f] { f.core->ioService.run(); });
    CancelMonitor(f.core->monitorState, f.core->monitorTimer);
    const bool ended = io.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (!ended) {
        f.core->ioService.stop();
        io.wait();
    }
    EXPECT_TRUE(ended) << "the pending wait was not cancelled";
    EXPECT_TRUE(f.core->monitorState.cancelled);
    EXPECT_EQ(f.readings.wallReads, 0) << "the cancelled wait ran a tick";
}

} // namespace
} // namespace monitor_test
