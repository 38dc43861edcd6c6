dvrcore_test_plugin(minimal SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/minimal_plugin.c)
