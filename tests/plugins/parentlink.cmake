# Test plug-ins of the parent-link tests.
dvrcore_test_plugin(parentlink_echo SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/parentlink_echo.c)
