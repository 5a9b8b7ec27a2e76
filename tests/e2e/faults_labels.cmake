# Read by CTest after the discovered tests: the tests that measure latency under load also carry
# the label "faults".
if(e2e_render_isolation_test_TESTS)
  set_tests_properties(${e2e_render_isolation_test_TESTS} PROPERTIES LABELS "integration;faults")
endif()
