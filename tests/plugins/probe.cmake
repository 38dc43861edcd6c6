# Variants of the probe plug-in (probe.c). Each is installed by the integration
# tests, often under another file name, which becomes the probe's name.
function(dvrcore_probe name)
  dvrcore_test_plugin(${name} SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/probe.c DEFINITIONS ${ARGN})
endfunction()

# Listed plug-ins with distinct identities, for order tests.
dvrcore_probe(probe_plain1 PROBE_ID=0x00110000)
dvrcore_probe(probe_plain2 PROBE_ID=0x00120000)
dvrcore_probe(probe_plain3 PROBE_ID=0x00130000)
dvrcore_probe(probe_plain4 PROBE_ID=0x00140000)
dvrcore_probe(probe_plain5 PROBE_ID=0x00190000)
dvrcore_probe(probe_plain6 PROBE_ID=0x001A0000)
dvrcore_probe(probe_first PROBE_ID=0x00060000)

# Refusals.
dvrcore_probe(probe_undefined PROBE_ID=0x00170000 PROBE_UNDEFINED_SYMBOL)
dvrcore_probe(probe_noload PROBE_ID=0x00180000 PROBE_EXPORTS=254)
dvrcore_probe(probe_loaderr PROBE_ID=0x00150000 PROBE_LOAD_ERROR=7)
dvrcore_probe(probe_dup PROBE_ID=0x00160000)
dvrcore_probe(probe_coreid PROBE_ID=0x80000000)
dvrcore_probe(probe_slot255 PROBE_ID=0x00FF0000 PROBE_LOG_LEVEL_DEFAULT=30 PROBE_QUERY_LEVEL)
dvrcore_probe(probe_slot256 PROBE_ID=0x01000000 PROBE_WANTS_WORKER=1 PROBE_WANTS_READER=1)

# Default log levels, each answering its own level query at Open.
dvrcore_probe(probe_level0 PROBE_ID=0x00210000 PROBE_LOG_LEVEL_DEFAULT=0 PROBE_QUERY_LEVEL)
dvrcore_probe(probe_level101 PROBE_ID=0x00220000 PROBE_LOG_LEVEL_DEFAULT=101 PROBE_QUERY_LEVEL)
dvrcore_probe(probe_levelm2 PROBE_ID=0x00230000 PROBE_LOG_LEVEL_DEFAULT=-2 PROBE_QUERY_LEVEL)
dvrcore_probe(probe_levelm1 PROBE_ID=0x00240000 PROBE_LOG_LEVEL_DEFAULT=-1 PROBE_QUERY_LEVEL)
dvrcore_probe(probe_level40 PROBE_ID=0x00250000 PROBE_LOG_LEVEL_DEFAULT=40 PROBE_QUERY_LEVEL)
dvrcore_probe(probe_levelset PROBE_ID=0x00260000 PROBE_LOG_LEVEL_DEFAULT=40 PROBE_QUERY_LEVEL)
dvrcore_probe(probe_slot1a PROBE_ID=0x00010000 PROBE_LOG_LEVEL_DEFAULT=30 PROBE_QUERY_LEVEL)
dvrcore_probe(probe_slot1b PROBE_ID=0x10010000 PROBE_LOG_LEVEL_DEFAULT=60 PROBE_QUERY_LEVEL)

# Threads.
dvrcore_probe(probe_worker PROBE_ID=0x00310000 PROBE_WANTS_WORKER=1 PROBE_WORKER_UNTIL_CLOSE
  PROBE_WORKER_MARKER PROBE_RECORD_CAPS)
dvrcore_probe(probe_awaiter PROBE_ID=0x00320000 PROBE_LOAD_AWAIT="worker.worker-running")
dvrcore_probe(probe_open5 PROBE_ID=0x00330000 PROBE_OPEN_RESULT=5 PROBE_WANTS_READER=1
  PROBE_RECORD_CAPS)
dvrcore_probe(probe_blockread PROBE_ID=0x00340000 PROBE_WANTS_READER=1 PROBE_READ_UNTIL_CLOSE)
dvrcore_probe(probe_both PROBE_ID=0x00350000 PROBE_WANTS_WORKER=1 PROBE_WANTS_READER=1
  PROBE_WORKER_UNTIL_CLOSE PROBE_READ_UNTIL_CLOSE PROBE_RETURN_DELAY_MS=300)

# Close, unload and their order.
dvrcore_probe(probe_key1 PROBE_ID=0x00410000 PROBE_MASK5=1)
dvrcore_probe(probe_key16 PROBE_ID=0x00420000 PROBE_MASK5=16)
dvrcore_probe(probe_keytop PROBE_ID=0x00430000 PROBE_MASK5=0x8000000000000000)
dvrcore_probe(probe_key0 PROBE_ID=0x00440000)
dvrcore_probe(probe_closeerr PROBE_ID=0x00450000 PROBE_CLOSE_ERROR=3)
dvrcore_probe(probe_unloaderr PROBE_ID=0x00460000 PROBE_UNLOAD_RESULT=2 PROBE_UNLOAD_ERROR=4)
dvrcore_probe(probe_resident PROBE_ID=0x00470000 PROBE_MASK5=3)
dvrcore_probe(probe_normal PROBE_ID=0x00480000 PROBE_MASK5=2)
dvrcore_probe(probe_watcher PROBE_ID=0x00490000 PROBE_RECORD_MAPS)

# Missing entries and event threads at shut-down.
dvrcore_probe(probe_loadonly PROBE_ID=0x00510000 PROBE_EXPORTS=1 PROBE_WANTS_WORKER=1
  PROBE_WANTS_READER=1 PROBE_WANTS_WRITE=1)
dvrcore_probe(probe_sender PROBE_ID=0x00520000 PROBE_DIRECT_AT_OPEN=0x2 PROBE_QUEUED_AT_OPEN=0x2)
dvrcore_probe(probe_slowread PROBE_ID=0x00530000 PROBE_WANTS_READER=1
  PROBE_EVENT_READ_SLEEP_MS=3000 PROBE_DIRECT_AT_OPEN=0x2)
