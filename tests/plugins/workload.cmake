# The workload plug-ins (workload.c): a sender that acts on parent commands and
# a receiver of everything it sends.
dvrcore_test_plugin(workload_sender SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/workload.c
  DEFINITIONS WORKLOAD_ID=0x00710000)
dvrcore_test_plugin(workload_receiver SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/workload.c
  DEFINITIONS WORKLOAD_ID=0x00720000 WORKLOAD_RECEIVER)
