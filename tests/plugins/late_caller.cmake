# Plug-ins that keep using the core at the end of its life (late_caller.c), and
# the probe that receives their direct deliveries.
function(dvrcore_late_caller name)
  dvrcore_test_plugin(${name} SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/late_caller.c
    DEFINITIONS LATE_NAME="${name}" ${ARGN})
endfunction()

# Sends direct deliveries after its Close and during its Unload; key 1.
dvrcore_late_caller(late_sender LATE_ID=0x00650000 LATE_KEY=1 LATE_SENDER)
# Its event thread's Read returns only at its Unload; key 1.
dvrcore_late_caller(late_read_until_unload LATE_ID=0x00660000 LATE_KEY=1 LATE_READ_UNTIL_UNLOAD)
# Resident: its Unload sends a direct delivery that its own Read receives.
dvrcore_late_caller(late_resident_sends LATE_ID=0x00470000 LATE_KEY=1 LATE_UNLOAD_SENDS)
# Resident: leaves a thread calling the event entry after its Unload.
dvrcore_late_caller(late_resident_lingers LATE_ID=0x00470000 LATE_KEY=1 LATE_LINGER)

# Receives every direct delivery of class 1 on event threads; key 16, so it is
# closed and unloaded before the plug-ins above.
dvrcore_test_plugin(probe_late_reader SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/probe.c
  DEFINITIONS PROBE_ID=0x00670000 PROBE_WANTS_READER=1 PROBE_MASK1=0xFFFFFFFFFFFFFFFF
  PROBE_MASK5=16)
