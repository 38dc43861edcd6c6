dvrcore_test_plugin(memory_hog SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/memory_hog.c)
