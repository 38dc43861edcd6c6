# DVRCORE_FUZZ=ON builds the libFuzzer targets of tests/fuzz. It needs clang and
# implies AddressSanitizer and UndefinedBehaviorSanitizer for the whole build, so
# every library the targets reach is instrumented for coverage and checked.
# DVRCORE_COVERAGE=ON instruments the whole build for clang's source-based
# coverage (scripts/coverage.sh); with it the fuzz targets come without the
# sanitizers, which would only slow the measured runs down.
option(DVRCORE_FUZZ "Build the libFuzzer targets (clang only)" OFF)
option(DVRCORE_COVERAGE "Instrument for source-based coverage (clang only)" OFF)
if(DVRCORE_FUZZ OR DVRCORE_COVERAGE)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR NOT CMAKE_C_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "DVRCORE_FUZZ and DVRCORE_COVERAGE need clang: set CMAKE_C_COMPILER=clang CMAKE_CXX_COMPILER=clang++")
  endif()
endif()
if(DVRCORE_COVERAGE)
  add_compile_options(-fprofile-instr-generate -fcoverage-mapping)
  add_link_options(-fprofile-instr-generate)
endif()
if(DVRCORE_FUZZ)
  if(NOT DVRCORE_SANITIZE AND NOT DVRCORE_COVERAGE)
    set(DVRCORE_SANITIZE address,undefined)
  elseif(DVRCORE_SANITIZE MATCHES "thread")
    message(FATAL_ERROR "DVRCORE_FUZZ runs with address,undefined, not with ${DVRCORE_SANITIZE}")
  endif()
  # Coverage feedback everywhere; only the fuzz targets link the fuzzer's main.
  # A coverage build only replays corpora: without a sanitizer runtime the
  # feedback hooks would be left undefined in the programs that are no targets.
  if(NOT DVRCORE_COVERAGE)
    add_compile_options(-fsanitize=fuzzer-no-link)
  endif()
endif()
