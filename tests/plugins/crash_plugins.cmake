# Test plug-ins of the crash report's tests, each crashing in one place
# (crash_plugin.c says where).
function(dvrcore_crash_plugin name place)
  dvrcore_test_plugin(${name} SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/crash_plugin.c
    DEFINITIONS CRASH_IN=${place})
  # The faults are the point: the undefined-behaviour sanitizer must not stop
  # the process before the signal does.
  if(DVRCORE_SANITIZE MATCHES "undefined")
    target_compile_options(${name} PRIVATE -fno-sanitize=null)
  endif()
endfunction()
dvrcore_crash_plugin(crash_open 1)
dvrcore_crash_plugin(crash_write 2)
dvrcore_crash_plugin(crash_ioctl 3)
dvrcore_crash_plugin(crash_event_read 4)
dvrcore_crash_plugin(crash_own_thread 5)
dvrcore_crash_plugin(crash_close_abort 6)
dvrcore_crash_plugin(crash_write_overflow 7)
