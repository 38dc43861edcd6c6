// The idle core's waits and nothing else, as the smallest Asio program with
// tcmalloc would do them: a thread running an io_context with a 100 ms
// steady timer re-armed from the end of its handler and a 10 s timer, a
// signal set for the stop signals, a thread that samples once a second, and
// the main thread waiting on a condition until the stop. The idle benchmark
// sets its wake-ups and resident size beside the core's.
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <mutex>
#include <thread>

namespace {

std::mutex lock;
std::condition_variable stopped;
bool stopping = false;

void Stop() {
    const std::lock_guard<std::mutex> hold(lock);
    stopping = true;
    stopped.notify_all();
}

} // namespace

int main() {
    boost::asio::io_context io;
    boost::asio::steady_timer tick(io, std::chrono::milliseconds(100));
    boost::asio::steady_timer slow(io, std::chrono::seconds(10));
    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    std::function<void(const boost::system::error_code&)> onTick;
    onTick = [&](const boost::system::error_code& error) {
        if (error) return;
        tick.expires_after(std::chrono::milliseconds(100));
        tick.async_wait(onTick);
    };
    std::function<void(const boost::system::error_code&)> onSlow;
    onSlow = [&](const boost::system::error_code& error) {
        if (error) return;
        slow.expires_after(std::chrono::seconds(10));
        slow.async_wait(onSlow);
    };
    tick.async_wait(onTick);
    slow.async_wait(onSlow);
    signals.async_wait([&](const boost::system::error_code&, int) {
        tick.cancel();
        slow.cancel();
        Stop();
    });
    std::thread ioThread([&] { io.run(); });

    std::atomic<bool> sampling{true};
    std::thread sampler([&] {
        while (sampling.load(std::memory_order_relaxed))
            std::this_thread::sleep_for(std::chrono::seconds(1));
    });

    {
        std::unique_lock<std::mutex> hold(lock);
        stopped.wait(hold, [] { return stopping; });
    }
    sampling = false;
    sampler.join();
    ioThread.join();
    return 0;
}
