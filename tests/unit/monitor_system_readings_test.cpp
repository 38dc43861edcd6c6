/*
 * Calls the real readings from SystemMonitorReadings, with no monitor core involved, and checks
 * them against the machine the test runs on. The build decides which allocator test exists: with
 * DVRCORE_TCMALLOC the figures must follow a real allocation, without it each read must fail.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "monitor/monitor_readings.h"

namespace {

[[maybe_unused]] constexpr size_t GiB = size_t{1} << 30;

TEST(MonitorSystemReadings, MachineFigures) {
    const MonitorReadings readings = SystemMonitorReadings();
    uint64_t total = 0;
    ASSERT_TRUE(readings.systemMemory(&total));
    EXPECT_GT(total, 0u);
    std::string machine;
    ASSERT_TRUE(readings.machineName(&machine));
    EXPECT_FALSE(machine.empty());
    // Bracketing the reading between two calls to time() avoids a failure when the second changes
    // in mid-test.
    const time_t before = time(nullptr);
    const time_t wall = readings.wallClock();
    EXPECT_GE(wall, before);
    EXPECT_LE(wall, time(nullptr));
}

#ifdef DVRCORE_TCMALLOC

TEST(MonitorSystemReadings, AllocatorCountsAnUntouchedAllocation) {
    const MonitorReadings readings = SystemMonitorReadings();
    size_t heap = 0;
    EXPECT_TRUE(readings.allocatorProperty("generic.heap_size", &heap));
    EXPECT_GT(heap, 0u);
    size_t before = 0;
    ASSERT_TRUE(readings.allocatorProperty("generic.current_allocated_bytes", &before));
    // Never touched, so it takes address space but no memory. The volatile
    // pointer keeps the compiler from leaving the allocation out.
    void* volatile block = std::malloc(2 * GiB);
    ASSERT_NE(block, nullptr);
    size_t after = 0;
    const bool read = readings.allocatorProperty("generic.current_allocated_bytes", &after);
    // Freed before the checks, because a failing ASSERT_TRUE returns from the test at once and
    // would leak the block.
    std::free(block);
    ASSERT_TRUE(read);
    // Asking for only half of the 2 GiB leaves room for other memory being freed between the two
    // readings.
    EXPECT_GE(after, before + GiB);
    size_t unknown = 0;
    EXPECT_FALSE(readings.allocatorProperty("generic.no_such_property", &unknown));
}

#else

TEST(MonitorSystemReadings, NoAllocatorFiguresWithoutTcmalloc) {
    const MonitorReadings readings = SystemMonitorReadings();
    for (const char* name : {"generic.heap_size", "generic.current_allocated_bytes"}) {
        // A nonzero start value reveals a failed read that still writes to its output.
        size_t value = 7;
        EXPECT_FALSE(readings.allocatorProperty(name, &value)) << name;
        EXPECT_EQ(value, 7u) << name;
    }
}

#endif

} // namespace
