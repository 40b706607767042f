# Read by ctest after the discovered tests: gives the reliability tests both
# their labels, which add_mailagent_test cannot pass through as one value.
foreach(target test_reliability_mailhost test_reliability_input test_reliability_settings
               test_reliability_agent test_reliability_dns test_reliability_session)
  if(DEFINED ${target}_TESTS AND NOT "${${target}_TESTS}" STREQUAL "")
    set_tests_properties(${${target}_TESTS} PROPERTIES LABELS "integration;reliability")
  endif()
endforeach()
