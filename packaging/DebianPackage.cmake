# `cmake --build build/release --target package` makes
# mailagent-plugin_VERSION_ARCH.deb. Debian's own "mailagent" is an unrelated
# mail filter, so the package takes a name of its own.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${MAILAGENT_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${MAILAGENT_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${MAILAGENT_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "mail transport agent plug-in with its command-line host")
# CPack puts the summary first and indents these lines; an empty one parts paragraphs.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "mailagent is a mail transport agent that a host program loads as a plug-in
to send e-mail without waiting: it spools each message under an id, returns
at once, delivers in the background over SMTP (a relay with authentication,
or the recipients' mail exchangers), retries and expires.

The package holds the plug-in and its Qt configuration dialog, the settings
and log library, the command-line host mailhost, and the kit for programs
that embed the agent (headers, CMake package, pkg-config file).")
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The runtime dependencies come from the binaries themselves, but for
# libcurl, which the plug-in loads only when it signs in.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= 7.85) | libcurl4t64 (>= 7.85)")
# The settings library has a soname: shlibs entry and ldconfig trigger.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_SOURCE_DIR}/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
