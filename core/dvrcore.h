// The core object: owns every piece of the process's state. One instance per
// process, an automatic object of the entry point. Members are public so that the
// subsystems (each in its own folder) and the in-process tests can reach them.
//
// Each function and member says in a tag which thread may use it, as the plug-in
// header does: [main thread], [I/O thread], [event thread] (the router's detached
// Read threads), [any thread]; "under L" names the lock to hold, "takes L" a lock
// the function takes itself. docs/architecture.md has the locks, the one order
// they nest in (pluginListLock, then RouterTables::mutex, then
// ThreadRecord::mutex) and the flows; a test checks the tags there against this
// file.
#pragma once

#include <atomic>
#include <utility> // before Asio: its C++20 coroutine header forgets it

// Only what the members below need: each file includes the rest of Asio it uses
// (post, work guards, signal sets), so that the many files that never touch Asio
// do not compile all of it.
#include <boost/asio/generic/seq_packet_protocol.hpp>
#include <boost/asio/io_service.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/event_entry.h"
#include "core/event_queue.h"
#include "core/level_table.h"
#include "core/outgoing_packet_queue.h"
#include "core/parent_outbox.h"
#include "core/payload_holder_map.h"
#include "core/stream_table.h"
#include "diagnostics/plugin_calls.h"
#include "dvrcore_plugin.h"
#include "monitor/monitor_readings.h"
#include "plugins/plugin_info.h"

class TiXmlDocument;

constexpr size_t ReceiveBufferSize = 65536;

// Flow control of one event thread: the payload it sent last with a requestID.
struct ThreadRecord {
    std::mutex mutex; // [any thread] guards pending; taken after the router lock, never before it
    std::condition_variable condition;
    void* pending = nullptr;
};

struct RouterTables {
    std::mutex mutex; // the router lock [any thread]: guards all below but the atomic
    std::set<uint64_t> cancelledRequests;
    std::map<pthread_t, std::unique_ptr<ThreadRecord>> threadRecords;
    // Event threads still running, all plug-ins together; each plug-in's own
    // count is in its record (PLUGININFO::eventThreads). Both guarded by the
    // router lock; eventThreadsDone is announced whenever one of them falls to 0.
    size_t eventThreadsRunning = 0;
    std::condition_variable eventThreadsDone;
    // Size of threadRecords, readable without the lock: with no record there is
    // no sender to wake when a payload is freed.
    std::atomic<size_t> threadRecordCount{0};
};

// Values the memory and clock monitor keeps from one tick to the next. They live
// in the object (not in statics) so that each test core starts afresh.
struct MonitorState {
    uint64_t memoryLimit = 0;
    time_t lastWallTime = 0;
    int64_t lastDetailReport = 0;
    uint64_t lastReportedAllocation = 0;
    // Set by shut-down on the main thread; read by each run on the I/O thread.
    std::atomic<bool> cancelled{false};
};

class dvrcore {
  public:
    explicit dvrcore(const std::string& exePath);
    virtual ~dvrcore();
    dvrcore(const dvrcore&) = delete;
    dvrcore& operator=(const dvrcore&) = delete;

    // Steady clock in nanoseconds. [any thread]
    virtual int64_t Now();
    // Sends the memory-throttling document to the plug-ins. [I/O thread]
    virtual void ReportThrottling();
    // Writes one log line to the console and the system log. [any thread]
    virtual void LogLine(uint64_t providerID, uint64_t level, const char* text);

    // ---- lifecycle (core/) ----
    // [main thread], before Start; changes the whole process (umask, secure bits, user).
    bool Init(int descriptor);
    // [main thread] the whole life of the core; starts and joins the I/O thread.
    void Start();
    // [any thread] takes queueLock.
    void RequestStop();
    // Logs and forgets every payload still held; the destructor calls it too.
    // [main thread] takes PayloadHolderMap::mutex.
    void ReportLeakedPayloads();

    // ---- events (events/) ----
    // The router. [any thread] takes only short locks, one at a time.
    int32_t PluginEvent(_EventParmsIn* in, _EventParmsOut* out);
    // [any thread] takes PayloadHolderMap::mutex.
    void AddHolder(void* payload, uint64_t holder);
    // [any thread] takes PayloadHolderMap::mutex.
    bool RemoveHolder(void* payload, uint64_t holder);
    // [any thread] takes RouterTables::mutex, then each ThreadRecord::mutex.
    void WakeWaitingSenders(void* payload);
    // [event thread] takes RouterTables::mutex.
    void RegisterEventThread(pthread_t thread, bool on);
    // [main thread] takes queueLock; calls Write and configuration IOCTLs without it.
    void RunMainLoop();
    // Blocks until no event thread of the router is running.
    // [main thread] takes RouterTables::mutex.
    void WaitForEventThreads();
    // Blocks until no event thread is inside the Read of the plug-in of `count`.
    // [main thread] takes RouterTables::mutex.
    void WaitForEventThreads(const EventThreadCount& count);

    // ---- logging (logging/) ----
    // The level filter: returns true when routing ends here. [any thread]
    bool FilterLogEvent(const _EventParmsIn& event, _EventParmsOut* out);

    // ---- plug-in host (plugins/) ----
    // [main thread] changes plugins under pluginListLock (exclusive).
    bool LoadPlugins();
    // [main thread]
    void ProvideWorkerThread(PLUGININFO& plugin);
    // [main thread]
    void StartAsyncReader(PLUGININFO& plugin);
    // [main thread] stores each open result under pluginListLock (exclusive).
    bool OpenPlugins();
    // [main thread] sets shutdownOrder; the list itself does not move.
    bool ClosePlugins();
    // [main thread] takes pluginListLock (exclusive); waits for event threads.
    bool UnloadPlugins();
    // Name of a provider for console lines; "?" when unknown.
    // [any thread] takes providerNamesLock (shared).
    std::string ProviderName(uint64_t providerID);
    // [main thread] takes providerNamesLock (exclusive).
    void SetProviderName(uint64_t providerID, const std::string& name);

    // ---- parent link (parentlink/) ----
    // [I/O thread]; once from the main thread before the I/O thread starts.
    void ReadParentLink();
    // [I/O thread]
    void OnParentData(const boost::system::error_code& error, size_t bytes);
    // Handles every whole packet held in the receive buffer. [I/O thread]
    void ProcessReceivedPackets();
    // [I/O thread] `source` names the sending plug-in for the stall line.
    void QueuePacket(void* buffer, int64_t length, uint32_t source = diagnostics::NoPlugin);
    // Queues, in order, the packets handed over since the last call.
    // [I/O thread] takes ParentOutbox::mutex.
    void TakeParentOutbox();
    // [I/O thread]
    void SendNextPacket();
    // [I/O thread]
    void OnPacketSent(const boost::system::error_code& error, size_t bytes);

    // ---- configuration and status (config/) ----
    // [main thread], before the I/O thread starts.
    void ReadConfiguration();
    // [I/O thread]
    void ApplyConfigurationUpdate(const std::string& text);
    // [main thread] once at start-up, then [I/O thread]; takes queueLock, then
    // pluginListLock (shared), one after the other.
    void WriteStatus();
    // [any thread] through the router.
    void SendDocument(const TiXmlDocument& document, uint64_t eventType);

    // ---- monitor (monitor/) ----
    // [I/O thread]
    void MonitorTick(const boost::system::error_code& error);
    // [I/O thread]
    void SetMemoryLow(bool low);
    // [main thread] at start-up, then [I/O thread] from each tick.
    void ArmMonitor();

    // ---- members, in the order the system defines them ----
    // [main thread; other threads read under pluginListLock]
    std::vector<PLUGININFO> plugins; // 1, load order
    // [any thread, under providerNamesLock]
    std::map<uint64_t, std::string> providerNames; // 2
    // [main thread, while loading; read-only after]
    std::map<std::string, std::string> loadFailures; // 3, file name -> loader error
    // [any thread posts; run only on the I/O thread]
    boost::asio::io_service ioService; // 4
    // [I/O thread; armed and cancelled by the main thread]
    boost::asio::steady_timer monitorTimer; // 5
    // [I/O thread; the router reads is_open under queueLock]
    boost::asio::generic::seq_packet_protocol::socket parentSocket; // 6
    // The packets the writer sends, and how far the front one has gone
    // (core/outgoing_packet_queue.h).
    // [I/O thread]
    OutgoingPacketQueue outgoingPackets; // 7
    // [I/O thread] Not cleared: only the first receiveCount bytes are ever read,
    // and the core lives on the main thread's stack, whose pages a clear would
    // make resident whether a parent link sends anything or not.
    alignas(16) uint8_t receiveBuffer[ReceiveBufferSize]; // 8
    // [I/O thread]
    uint64_t receiveCount = 0;
    // The queue lock, its condition and the event queue, in this order
    // (core/event_queue.h).
    // [any thread; the records under queueLock]
    CoreQueue queue; // 9, 10, 11
    // [any thread, under PayloadHolderMap::mutex]
    PayloadHolderMap payloadHolders; // 12
    // [any thread, under StreamTable::mutex]
    StreamTable streamTable; // 13
    // [any thread, under RouterTables::mutex]
    RouterTables routerTables; // 14
    // [set by the constructor; read-only after]
    std::string exePath; // 15
    // [main thread, before start-up; read-only after]
    std::string productName; // 16
    // [main thread, before start-up; read-only after]
    std::string coreVersion; // 17
    // [any thread, under queueLock]
    std::string parentFilename; // 18, under queueLock
    // [any thread, under queueLock]
    std::string parentVersion; // 19, under queueLock
    // [any thread, atomic]
    std::atomic<bool> colourFlag{true}; // 20
    // [any thread, atomic; set under queueLock]
    std::atomic<bool> backgroundFlag{false}; // 21
    // [any thread, atomic; set under queueLock]
    std::atomic<bool> stopRequested{false}; // 22, set under queueLock
    // [any thread, atomic; set under queueLock]
    std::atomic<bool> parentLost{false}; // 23, set under queueLock
    // [any thread, atomic]
    std::atomic<bool> throttlingEnabled{true}; // 24
    // [any thread, atomic; written by the I/O thread]
    std::atomic<bool> throttlingActive{false}; // 25
    // [I/O thread]
    int64_t lowMemoryTime; // 26, INT64_MAX = none
    // The thresholds and the plug-ins' defaults, in this order (core/level_table.h).
    // [any thread, atomic]
    LevelTable levelTable; // 27, 28

    // ---- implementation state beyond the table above ----
    // Readers on other threads (router, parent-link reader) take these shared;
    // the main thread takes them exclusively while it changes the containers.
    // [any thread]
    std::shared_mutex pluginListLock;
    // [any thread]
    std::shared_mutex providerNamesLock;
    // Shut-down order as indices into `plugins`, set by ClosePlugins so that the
    // list other threads walk never moves.
    // [main thread]
    std::vector<size_t> shutdownOrder;
    // Set under queueLock when the parent's identity has been stored, so the
    // start-up wait does not miss an identity that came first.
    // [any thread, under queueLock]
    bool identityReceived = false;
    // [any thread, under ParentOutbox::mutex]
    ParentOutbox parentOutbox;
    // [I/O thread; cancelled is set by the main thread]
    MonitorState monitorState;
    // [set by the constructor or a test before start-up; I/O thread]
    MonitorReadings monitorReadings;
};

// The process-wide core instance; set by the constructor, never cleared. Only
// the core's own code reads it; the event entry does not (core/event_entry.h).
extern dvrcore* coreInstance;

// CoreEventEntry, the event entry handed to plug-ins, is in core/event_entry.h.

// Sets the calling thread's effective and permitted capabilities.
void SetCapabilities(uint32_t mask);
