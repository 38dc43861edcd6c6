// Ending the monitor at shut-down.
#pragma once

class dvrcore;

// Ends the monitor from any thread without waiting for the I/O thread: no run
// after this does anything or renews its wait. The timer itself is cancelled by
// a job on the I/O thread, which owns it.
void CancelMonitor(dvrcore& core);
