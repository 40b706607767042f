# `cmake --build build/release --target package` makes mailagent_VERSION_ARCH.deb.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME mailagent)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "mailagent developers <mailagent@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "mail transport agent plug-in with its command-line host")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "mail transport agent plug-in with its command-line host
 mailagent is a mail transport agent that a host program loads as a plug-in
 to send e-mail without waiting: it spools each message under an id, returns
 at once, delivers in the background over SMTP (a relay with authentication,
 or the recipients' mail exchangers), retries and expires.
 .
 The package holds the plug-in and its Qt configuration dialog, the settings
 and log library, the command-line host mailhost, and the kit for programs
 that embed the agent (headers, CMake package, pkg-config file).")
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The runtime dependencies come from the binaries themselves.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The settings library has a soname: shlibs entry and ldconfig trigger.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
# The test peers, never part of what users get.
set(CPACK_SOURCE_IGNORE_FILES "/build/;/\\\\.git/")
include(CPack)
