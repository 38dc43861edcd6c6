# Tries to take root back from inside a core that dropped to its parent's user.
dvrcore_test_plugin(privilege_probe SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/privilege_probe.c)
