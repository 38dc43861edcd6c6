# Test plug-ins of the plug-in checker's tests that crash in one entry each.
function(dvrcore_checker_crash name entry)
  dvrcore_test_plugin(${name} SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/checker_crash.c
    DEFINITIONS CHECKER_CRASH_IN=${entry})
endfunction()
dvrcore_checker_crash(checker_crash_open 1)
dvrcore_checker_crash(checker_crash_write 2)
dvrcore_checker_crash(checker_crash_close 3)
dvrcore_checker_crash(checker_crash_reader 4)
dvrcore_checker_crash(checker_crash_event_read 5)
dvrcore_checker_crash(checker_crash_worker 6)
