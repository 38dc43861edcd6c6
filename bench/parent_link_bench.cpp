// The parent link: packets from the parent forwarded to a plug-in's IOCTL entry,
// and EVENT_TO_PARENT packets reaching the parent. Baseline: a raw
// SOCK_SEQPACKET socket pair between two processes.
#include <benchmark/benchmark.h>
#include <boost/asio/executor_work_guard.hpp>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "core/dvrcore.h"

namespace {

// Measures packet throughput in batches of 1,000 over a local socket pair, through a running core
// and between two bare processes. The core benchmarks build a LinkedCore, which runs the core's
// I/O service on its own thread while the benchmark holds the other end of the pair. The bare ones
// fork a peer that serves batches in a loop. In both directions an iteration waits for its whole
// batch, so the rates cover delivery and not just sending.
constexpr int PacketsPerIteration = 1000;

// The header overwrites the first bytes of the filler, so bytes must be at least sizeof header or
// the copy runs past the vector.
std::vector<char> Packet(size_t bytes, uint32_t command) {
    std::vector<char> packet(bytes, 'p');
    _ParentPacketHeader header{static_cast<uint32_t>(bytes), 1u << 20, command, 0};
    std::memcpy(packet.data(), &header, sizeof header);
    return packet;
}

// A core reading one end of a socket pair on its own I/O thread.
struct LinkedCore {
    dvrcore core{"/bench/dvrcore"};
    int parentFd = -1;
    std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_service::executor_type>> work;
    std::thread io;

    LinkedCore() {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) != 0) std::abort();
        parentFd = fds[0];
        core.plugins.push_back(bench::Subscriber(0));
        if (!core.Init(fds[1])) std::abort();
        core.ReadParentLink();
        // Without the guard, run() would return as soon as no handler was pending; it must exist
        // before the thread starts.
        work = std::make_unique<decltype(work)::element_type>(core.ioService.get_executor());
        io = std::thread([this] { core.ioService.run(); });
    }
    // The thread uses core, so it is stopped and joined before any member is destroyed.
    ~LinkedCore() {
        work.reset();
        core.ioService.stop();
        io.join();
        close(parentFd);
    }
};

void CoreForwardToPlugin(benchmark::State& state) {
    const size_t bytes = static_cast<size_t>(state.range(0));
    LinkedCore linked;
    const std::vector<char> packet = Packet(bytes, 100);
    bench::ioctls = 0;
    uint64_t expected = 0;
    for (auto _ : state) {
        for (int i = 0; i < PacketsPerIteration; ++i)
            send(linked.parentFd, packet.data(), bytes, 0);
        // The counter is reset once per run, not per iteration, so the target accumulates: the
        // third iteration waits for 3,000.
        expected += PacketsPerIteration;
        while (bench::ioctls.load() < expected) std::this_thread::yield();
    }
    state.SetItemsProcessed(state.iterations() * PacketsPerIteration);
    state.SetBytesProcessed(state.iterations() * PacketsPerIteration * static_cast<int64_t>(bytes));
}

void CorePacketsToParent(benchmark::State& state) {
    const size_t bytes = static_cast<size_t>(state.range(0));
    LinkedCore linked;
    std::vector<char> received(bytes + 1);
    for (auto _ : state) {
        // Sending needs its own thread because the socket buffer is finite: this thread has to
        // drain the link while the batch is still being produced.
        std::thread producer([bytes] {
            for (int i = 0; i < PacketsPerIteration; ++i) {
                void* packet = std::malloc(bytes);
                std::memset(packet, 'p', bytes);
                _EventParmsIn event =
                    bench::Event(0x10000, EVENT_TO_PARENT, packet, static_cast<int32_t>(bytes));
                bench::Send(event);
            }
        });
        for (int i = 0; i < PacketsPerIteration; ++i)
            recv(linked.parentFd, received.data(), received.size(), 0);
        producer.join();
    }
    state.SetItemsProcessed(state.iterations() * PacketsPerIteration);
    state.SetBytesProcessed(state.iterations() * PacketsPerIteration * static_cast<int64_t>(bytes));
}

// The other process of the raw baseline: a sink that acknowledges every batch,
// or a source that sends a batch on each request.
pid_t StartPeer(int fd, size_t bytes, bool sink) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    // From here on only the child runs; it leaves through _exit, which skips the exit handlers and
    // stream flushes inherited from the benchmark.
    std::vector<char> buffer(bytes + 1, 'p');
    char go = 0;
    for (;;) {
        if (sink) {
            for (int i = 0; i < PacketsPerIteration; ++i) {
                // An empty packet also makes recv return 0, so that result means the end only when
                // packets have content.
                if (recv(fd, buffer.data(), buffer.size(), 0) <= 0 && bytes != 0) _exit(0);
            }
            if (send(fd, &go, 1, MSG_NOSIGNAL) != 1) _exit(0);
        } else {
            if (recv(fd, &go, 1, 0) <= 0) _exit(0);
            for (int i = 0; i < PacketsPerIteration; ++i)
                send(fd, buffer.data(), bytes, MSG_NOSIGNAL);
        }
    }
}

void BaselineRawSocketPair(benchmark::State& state, bool toPeer) {
    const size_t bytes = static_cast<size_t>(state.range(0));
    int fds[2];
    socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds);
    const pid_t peer = StartPeer(fds[1], bytes, toPeer);
    // With the parent's copy closed, the peer alone holds that end, so its death ends a blocked
    // recv here.
    close(fds[1]);
    std::vector<char> buffer(bytes + 1, 'p');
    char go = 1;
    for (auto _ : state) {
        if (toPeer) {
            for (int i = 0; i < PacketsPerIteration; ++i) send(fds[0], buffer.data(), bytes, 0);
            recv(fds[0], &go, 1, 0);
        } else {
            send(fds[0], &go, 1, 0);
            for (int i = 0; i < PacketsPerIteration; ++i)
                recv(fds[0], buffer.data(), buffer.size(), 0);
        }
    }
    close(fds[0]);
    // The peer inherited a copy of fds[0], so the close above does not end its recv; the signal
    // does, and waitpid then reaps it.
    kill(peer, SIGKILL);
    waitpid(peer, nullptr, 0);
    // Ten iterations at 4,096 bytes count as 10,000 items and 40,960,000 bytes.
    state.SetItemsProcessed(state.iterations() * PacketsPerIteration);
    state.SetBytesProcessed(state.iterations() * PacketsPerIteration * static_cast<int64_t>(bytes));
}

void BaselineRawToPeer(benchmark::State& state) {
    BaselineRawSocketPair(state, true);
}
void BaselineRawFromPeer(benchmark::State& state) {
    BaselineRawSocketPair(state, false);
}

// Wall time is used because much of the work runs in other threads or another process, which this
// thread's CPU time would miss.
void Sizes(benchmark::internal::Benchmark* b) {
    b->Arg(16)->Arg(4096)->Arg(65536)->ArgName("bytes")->UseRealTime();
}

BENCHMARK(CoreForwardToPlugin)->Apply(Sizes);
BENCHMARK(BaselineRawToPeer)->Apply(Sizes);
BENCHMARK(CorePacketsToParent)->Apply(Sizes);
BENCHMARK(BaselineRawFromPeer)->Apply(Sizes);

} // namespace

BENCHMARK_MAIN();
