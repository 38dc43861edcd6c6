# Test plug-ins of the plug-in checker's tests, each breaking one rule.
function(dvrcore_checker_identity name id)
  dvrcore_test_plugin(${name} SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/checker_identity.c
    DEFINITIONS CHECKER_ID=${id})
endfunction()
dvrcore_checker_identity(checker_coreid 0x80000000)
dvrcore_checker_identity(checker_slot256 0x01000000)
dvrcore_checker_identity(checker_slot0 0x00001234)
dvrcore_test_plugin(checker_read_ignores_close
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/checker_read_ignores_close.c)
dvrcore_test_plugin(checker_kept_payload SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/checker_kept_payload.c)
# Identities and packet targets built with the other one's slot shift.
dvrcore_test_plugin(checker_shift_target SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/checker_shift.c
  DEFINITIONS CHECKER_SHIFT_ID=0x00860000 CHECKER_SHIFT_TARGET=0x00860000)
dvrcore_test_plugin(checker_shift_identity SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/checker_shift.c
  DEFINITIONS CHECKER_SHIFT_ID=0x00500000)
# Misuses of the event entry, one each (see checker_misuse.c).
foreach(misuse 1 2 3 4 5)
  dvrcore_test_plugin(checker_misuse${misuse}
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/checker_misuse.c DEFINITIONS CHECKER_MISUSE=${misuse})
endforeach()
# The example camera's identity, and another identity in its slot, for the
# checks with the installed plug-ins.
dvrcore_checker_identity(checker_camera_id 0x00210000)
dvrcore_checker_identity(checker_camera_slot 0x00211234)
