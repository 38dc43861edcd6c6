# The preloaded allocator that fails one chosen allocation (tests/alloc_fail/),
# and the plug-ins of the allocation-failure workload.
add_library(dvrcore_alloc_fail MODULE ${CMAKE_SOURCE_DIR}/tests/alloc_fail/alloc_fail.cpp)
set_target_properties(dvrcore_alloc_fail PROPERTIES PREFIX "" OUTPUT_NAME dvrcore_alloc_fail
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
# Never instrumented: it sits in front of whatever allocator the process has,
# a sanitizer's included, and must not need that sanitizer's runtime itself.
set_property(TARGET dvrcore_alloc_fail PROPERTY COMPILE_OPTIONS ${DVRCORE_WARNINGS}
  -fno-omit-frame-pointer)
set_property(TARGET dvrcore_alloc_fail PROPERTY LINK_OPTIONS "")
target_link_libraries(dvrcore_alloc_fail PRIVATE ${CMAKE_DL_LIBS})
add_dependencies(test_plugins dvrcore_alloc_fail)
