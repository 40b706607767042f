# The SMTP session against aiosmtpd: plain and TLS, with a throw-away CA.

# The TLS layer alone: certificate checks, handshake limits.
add_mailagent_test(test_tls_connection
  SOURCES test_tls_connection.cpp test_smtp_peers.cpp
  LIBS mailagent_smtp mailagent_test_fixtures LABELS integration)

# Send with LOGIN and PLAIN against aiosmtpd, recorded on the way.
add_mailagent_test(test_smtp_aiosmtpd
  SOURCES test_smtp_aiosmtpd.cpp test_smtp_peers.cpp
  LIBS mailagent_smtp LABELS integration)

# Send through STARTTLS and implicit TLS, with the capture check.
add_mailagent_test(test_tls_starttls
  SOURCES test_tls_starttls.cpp test_smtp_peers.cpp
  LIBS mailagent_smtp LABELS integration)

# mailhost test-mail warns when the password went unencrypted.
add_mailagent_test(test_smtp_mailhost_tls
  SOURCES test_smtp_mailhost_tls.cpp test_smtp_peers.cpp
  LIBS mailagent_smtp LABELS integration)
add_dependencies(test_smtp_mailhost_tls mailhost mailagent)

# Delivery by MX: opportunistic TLS, in the MX tests' private network.
add_mailagent_test(test_tls_mx
  SOURCES test_tls_mx.cpp test_mx_support.cpp test_smtp_peers.cpp
  LIBS mailagent_smtp LABELS integration)
