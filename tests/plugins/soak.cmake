# The soak plug-ins (soak_plugin.c) in their roles, for the soak and fault tests.
function(dvrcore_soak_plugin name)
  dvrcore_test_plugin(${name} SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/soak_plugin.c DEFINITIONS ${ARGN})
endfunction()

dvrcore_soak_plugin(soak_source SOAK_SOURCE SOAK_ID=0x00710000)
dvrcore_soak_plugin(soak_sink_a SOAK_SINK SOAK_ID=0x00720000)
dvrcore_soak_plugin(soak_sink_b SOAK_SINK SOAK_ID=0x00730000)
dvrcore_soak_plugin(soak_reader SOAK_READER SOAK_ID=0x00740000)

# Fault tests.
dvrcore_soak_plugin(soak_late_source SOAK_SOURCE SOAK_ID=0x00710000 SOAK_AFTER_CLOSE_MS=500)
dvrcore_soak_plugin(soak_quiet_source SOAK_SOURCE SOAK_ID=0x00710000 SOAK_NO_TRAFFIC
  SOAK_REPORT_STATUS)
dvrcore_soak_plugin(soak_slow_reader SOAK_READER SOAK_ID=0x00740000 SOAK_READ_SLEEP_MS=1500)
