# Test plug-ins of the inspector's tests: a Load that crashes, and one that hangs.
dvrcore_test_plugin(inspect_crash SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/inspect_load.c
  DEFINITIONS INSPECT_LOAD_CRASH)
dvrcore_test_plugin(inspect_hang SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/inspect_load.c
  DEFINITIONS INSPECT_LOAD_HANG)
