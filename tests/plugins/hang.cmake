# Variants of the hang plug-in (hang_plugin.c): one misbehaviour each.
function(dvrcore_hang_plugin name)
  dvrcore_test_plugin(${name} SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/hang_plugin.c DEFINITIONS ${ARGN})
endfunction()

dvrcore_hang_plugin(hang_open HANG_ID=0x00A10000 HANG_OPEN_MS=12000)
dvrcore_hang_plugin(hang_close HANG_ID=0x00A20000 HANG_CLOSE_MS=-1)
dvrcore_hang_plugin(hang_worker HANG_ID=0x00A30000 HANG_WORKER_AFTER_CLOSE_MS=8000)
dvrcore_hang_plugin(hang_keeper HANG_ID=0x00A40000 HANG_KEEP_EVENTS=3 HANG_KEEP_BYTES=100)
dvrcore_hang_plugin(hang_sender HANG_ID=0x00A50000 HANG_PACKETS_PER_IPC=5)
dvrcore_hang_plugin(hang_write HANG_ID=0x00A60000 HANG_WRITE_MS=7000)
