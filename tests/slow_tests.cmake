# Tests that take over 10 s (ctest's timings on the development machine), given
# the label "slow". Read by ctest after the discovered tests; a name that no
# longer exists is ignored. The package tests carry theirs in tests/package.
set(DVRCORE_SLOW_TESTS
    AllocationFailureSweep.NoAbortAndAnOrderlyStopWhereverAnAllocationFails
    FaultParent.KilledMidTrafficTheCoreStopsInOrderAfterTheMinutePause
    Inspector.ListsEveryFaultWithTheCoresMessageAndExitsOne
    MemoryThrottling.AllocationOverTheLimitThrottlesVideoUntilAMinuteAfterItIsFreed
    ParentLink.EndOfLinkStopsTheCoreAfterAMinutesPause
    ParentLink.WithoutIdentityStartUpGoesOnAfterTenSeconds
    SafeSaveTest.SavesKilledAtRandomMomentsNeverLeaveTheDocumentUnloadable
    Soak.EverythingAcceptedArrivesMemoryStaysFlatAndTheCoreStopsInOrder)
foreach(test IN LISTS DVRCORE_SLOW_TESTS)
  set_tests_properties(${test} PROPERTIES LABELS slow)
endforeach()
