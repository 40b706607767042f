# Reliability tests: faults of the peers and bad input through every door.
# Those that drive mailhost wait for it and the plug-in to be built.
add_library(mailagent_reliability_support STATIC test_reliability_support.cpp)
target_compile_definitions(mailagent_reliability_support PUBLIC
  MAILAGENT_FIXTURES_DIR="${MAILAGENT_FIXTURES_DIR}"
  MAILAGENT_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
target_include_directories(mailagent_reliability_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})

add_mailagent_test(test_reliability_mailhost
  SOURCES test_reliability_mailhost.cpp
  LIBS mailagent_reliability_support
  LABELS integration)
add_dependencies(test_reliability_mailhost mailhost mailagent)

add_mailagent_test(test_reliability_input
  SOURCES test_reliability_input.cpp
  LIBS mailagent_reliability_support mailagent_smtp
  LABELS integration)
add_dependencies(test_reliability_input mailhost mailagent)

add_mailagent_test(test_reliability_settings
  SOURCES test_reliability_settings.cpp
  LIBS mailagent_reliability_support
  LABELS integration)
add_dependencies(test_reliability_settings mailhost mailagent)

add_mailagent_test(test_reliability_agent
  SOURCES test_reliability_agent.cpp
  LIBS mailagent_reliability_support mailagent_agent mailagent_registry
  LABELS integration)

add_mailagent_test(test_reliability_dns
  SOURCES test_reliability_dns.cpp
  LIBS mailagent_reliability_support mailagent_smtp mailagent_test_fixtures
  LABELS integration)

add_mailagent_test(test_reliability_session
  SOURCES test_reliability_session.cpp
  LIBS mailagent_reliability_support mailagent_smtp
  LABELS integration)
add_dependencies(test_reliability_session mailhost mailagent)

set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES
  ${CMAKE_CURRENT_SOURCE_DIR}/test_reliability_labels.cmake)
