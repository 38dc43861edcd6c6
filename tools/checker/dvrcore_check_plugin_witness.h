/*
 * What dvrcore-check-plugin and its witness plug-in agree on. The checker
 * installs the witness twice beside the plug-in it checks: once as the head,
 * which the core loads, opens, serves and closes just before the plug-in, and
 * once as the tail, which comes just after it. What happens on the core's main
 * thread between the head's return and the tail's entry is the checked plug-in's
 * call, so the pair times it without touching the plug-in. The head's worker
 * thread also sends the events the plug-in subscribes to.
 *
 * Both read their orders from a file in the core's working directory and append
 * what they see to another, one line per observation:
 *
 *   <CLOCK_MONOTONIC ns> <role> <what> <thread id>[ <key>=<value>]...
 *
 * C and C++ alike; no other include.
 */
#ifndef DVRCORE_CHECK_PLUGIN_WITNESS_H
#define DVRCORE_CHECK_PLUGIN_WITNESS_H

/* File names as installed: "wobnix" puts the head before every other plug-in;
 * protected-plugins/ puts the tail after every plug-in of plugins/. */
#define CHECK_WITNESS_HEAD_FILE "0-wobnix-check-head.so"
#define CHECK_WITNESS_TAIL_FILE "zz-check-tail.so"

/* In the working directory. Without the orders the witness refuses to load, so
 * a copy that strays into a real plug-in folder does nothing. */
#define CHECK_WITNESS_ORDERS_FILE "check-witness.orders"
#define CHECK_WITNESS_RECORDS_FILE "check-witness.records"

/* Order lines:
 *   head-id <systemID>            tail-id <systemID>
 *   shutdown-key <mask>           the checked plug-in's mask of class 5: the
 *                                 witnesses take the same, so that the core
 *                                 closes them in list order around it
 *   event <queued|direct> <eventType> <flags> <count>
 * Numbers are hexadecimal with 0x or decimal. */
#define CHECK_ORDER_HEAD_ID "head-id"
#define CHECK_ORDER_TAIL_ID "tail-id"
#define CHECK_ORDER_SHUTDOWN_KEY "shutdown-key"
#define CHECK_ORDER_EVENT "event"
#define CHECK_DELIVERY_QUEUED "queued"
#define CHECK_DELIVERY_DIRECT "direct"

/* Observations (<what>). Entry records carry "tasks=<tid>,..." (the process's
 * threads at that moment) where the checker needs them to tell which thread
 * belongs to whom. */
#define CHECK_SEEN_LOAD_ENTER "Load-enter"
#define CHECK_SEEN_LOAD_RETURN "Load-return"
#define CHECK_SEEN_OPEN_ENTER "Open-enter"
#define CHECK_SEEN_OPEN_RETURN "Open-return"
#define CHECK_SEEN_CLOSE_ENTER "Close-enter"
#define CHECK_SEEN_CLOSE_RETURN "Close-return"
/* The tail's Unload-enter also carries live=<tid>,...: the threads still
 * running once the checked plug-in's library has been closed; when there are
 * any, Unload-settled lists those still running 20 ms later. */
#define CHECK_SEEN_UNLOAD_ENTER "Unload-enter"
#define CHECK_SEEN_UNLOAD_SETTLED "Unload-settled"
#define CHECK_SEEN_UNLOAD_RETURN "Unload-return"
/* Write and IOCTL_UPDATE_CONFIG: provider= type= flags= length= data= (the
 * payload address tells one event from the next). */
#define CHECK_SEEN_WRITE_ENTER "Write-enter"
#define CHECK_SEEN_WRITE_RETURN "Write-return"
#define CHECK_SEEN_CONFIG_ENTER "Config-enter"
#define CHECK_SEEN_CONFIG_RETURN "Config-return"
/* IOCTL_IPC on the I/O thread: reserved= (the packet header's reserved field). */
#define CHECK_SEEN_IPC_ENTER "Ipc-enter"
#define CHECK_SEEN_IPC_RETURN "Ipc-return"
/* The head's worker thread. */
#define CHECK_SEEN_WORKER_START "Worker-start"
#define CHECK_SEEN_WORKER_END "Worker-end"
/* One event sent: delivery= type= flags= result=, and for a direct delivery
 * threads=<tid>,... (the event threads it started). */
#define CHECK_SEEN_SENT "Sent"
/* One event thread of a direct delivery: thread= ns=<lifetime> ended=<0|1>. */
#define CHECK_SEEN_EVENT_READ "Event-read"
#define CHECK_SEEN_SENT_ALL "Sent-all"

/* The spy (dvrcore_check_plugin_spy.c), the core's LD_AUDIT library, watches the
 * checked plug-in's calls of its event entry and adds records of role "spy".
 * The environment names the plug-in's library (its real path). */
#define CHECK_SPY_LIBRARY_ENV "DVRCORE_CHECK_SPY_LIBRARY"
/* A packet for the parent with null data or shorter than its header: length=
 * null=<0|1> result=. */
#define CHECK_SEEN_SPY_SHORT_PACKET "Spy-short-packet"
/* A release the core refused, of a payload given back already or never kept:
 * data= result=. */
#define CHECK_SEEN_SPY_RELEASED_AGAIN "Spy-released-again"
#define CHECK_SEEN_SPY_NEVER_KEPT "Spy-never-kept"
/* A call of the event entry after its Unload returned, or while its library
 * was being closed (its destructors): type= phase=<unloaded|destructor|closed>
 * result=. */
#define CHECK_SEEN_SPY_LATE "Spy-late-call"

/* The plug-in's Read (reader=1 for a call without a payload: the reader
 * thread's) and its worker's IOCTL_WORKER, on entry and on return: a call
 * entered and never returned when the core died is where it crashed. */
#define CHECK_SEEN_SPY_READ_ENTER "Spy-read-enter"
#define CHECK_SEEN_SPY_READ_RETURN "Spy-read-return"
#define CHECK_SEEN_SPY_WORKER_ENTER "Spy-worker-enter"
#define CHECK_SEEN_SPY_WORKER_RETURN "Spy-worker-return"

/* How long the head waits for one direct delivery's event threads. */
#define CHECK_EVENT_READ_WAIT_MS 2000

#endif /* DVRCORE_CHECK_PLUGIN_WITNESS_H */
