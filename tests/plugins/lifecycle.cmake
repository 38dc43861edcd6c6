dvrcore_test_plugin(slow_close SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/slow_close.c
  DEFINITIONS _POSIX_C_SOURCE=200809L)
