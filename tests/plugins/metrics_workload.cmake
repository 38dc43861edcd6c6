# The plug-ins of the "metrics.prom" tests (metrics_workload.c): a sender of a
# known mix of events and a receiver that keeps and releases payloads.
dvrcore_test_plugin(metrics_sender SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/metrics_workload.c
  DEFINITIONS METRICS_ID=0x00810000)
dvrcore_test_plugin(metrics_receiver SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/metrics_workload.c
  DEFINITIONS METRICS_ID=0x00820000 METRICS_RECEIVER)
