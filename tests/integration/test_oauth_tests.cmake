# The sign-in against the tests' own OAuth 2.0 provider over HTTPS.
find_package(nlohmann_json 3 REQUIRED)
add_mailagent_test(test_oauth_flows
  SOURCES test_oauth_flows.cpp test_smtp_peers.cpp
  LIBS mailagent_oauth nlohmann_json::nlohmann_json LABELS integration)

# Token logins through mailhost: sign-in, refresh across a batch, refusals,
# the password command.
add_mailagent_test(test_oauth_mailhost
  SOURCES test_oauth_mailhost.cpp test_smtp_peers.cpp
  LIBS nlohmann_json::nlohmann_json LABELS integration)
add_dependencies(test_oauth_mailhost mailhost mailagent)
