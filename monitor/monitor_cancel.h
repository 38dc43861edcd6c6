// Ending the monitor at shut-down.
#pragma once

#include <boost/asio/steady_timer.hpp>

struct MonitorState;

// Ends the monitor (its state and its timer, the core's monitorState and
// monitorTimer) from any thread without waiting for the I/O thread: no run
// after this does anything or renews its wait. The timer itself is cancelled by
// a job on the I/O thread, which owns it.
void CancelMonitor(MonitorState& state, boost::asio::steady_timer& timer);
