# DVRCORE_FUZZ=ON builds the libFuzzer targets of tests/fuzz. It needs clang and
# implies AddressSanitizer and UndefinedBehaviorSanitizer for the whole build, so
# every library the targets reach is instrumented for coverage and checked.
option(DVRCORE_FUZZ "Build the libFuzzer targets (clang only)" OFF)
if(DVRCORE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR NOT CMAKE_C_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "DVRCORE_FUZZ needs clang: set CMAKE_C_COMPILER=clang CMAKE_CXX_COMPILER=clang++")
  endif()
  if(NOT DVRCORE_SANITIZE)
    set(DVRCORE_SANITIZE address,undefined)
  elseif(DVRCORE_SANITIZE MATCHES "thread")
    message(FATAL_ERROR "DVRCORE_FUZZ runs with address,undefined, not with ${DVRCORE_SANITIZE}")
  endif()
  # Coverage feedback everywhere; only the fuzz targets link the fuzzer's main.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
