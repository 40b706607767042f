# The SMTP session against aiosmtpd: plain and TLS, with a throw-away CA.

# The TLS layer alone: certificate checks, handshake limits.
add_mailagent_test(test_tls_connection
  SOURCES test_tls_connection.cpp test_smtp_peers.cpp
  LIBS mailagent_smtp mailagent_test_fixtures LABELS integration)
