# The Debian package of quorvane-cli, built by CPack from the install rules
# (cmake/QuorvaneInstall.cmake); scripts/package.sh drives it.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorvane-cli)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${QUORVANE_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "command-line tool for equities traders (DXtrade, Interactive Brokers)")
# Lines of at most 79 characters (Debian policy 3.4.1).
set(CPACK_PACKAGE_DESCRIPTION
    "One run logs into one broker account, runs one command, prints the result
and exits: account status, positions, pending orders and accounts; order
history as a table, CSV or JSON; symbol lookup with easy/hard-to-borrow
status; and the short-locate workflow. It reaches a DXtrade web trading
platform over HTTPS and WebSocket, or Interactive Brokers through the TWS API
of a running Trader Workstation or IB Gateway. The broker login is kept in the
desktop's Secret Service.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# Shared libraries the program links: found by dpkg-shlibdeps. ICU is loaded at run time
# (dlopen, cli/src/request_text.cpp), so its package is named here, found from the library CMake
# uses; tzdata holds the time-zone database the date library reads.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(quorvane_runtime_depends tzdata)
get_target_property(quorvane_icu_library ICU::uc IMPORTED_LOCATION)
if(NOT quorvane_icu_library)
  set(quorvane_icu_library ${ICU_UC_LIBRARY})
endif()
find_program(DPKG_QUERY dpkg-query)
if(DPKG_QUERY AND quorvane_icu_library)
  get_filename_component(quorvane_icu_real ${quorvane_icu_library} REALPATH)
  execute_process(COMMAND ${DPKG_QUERY} -S ${quorvane_icu_real}
                  OUTPUT_VARIABLE quorvane_icu_owner OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  string(REGEX MATCH "^[^:,]+" quorvane_icu_package "${quorvane_icu_owner}")
  if(quorvane_icu_package)
    list(PREPEND quorvane_runtime_depends ${quorvane_icu_package})
  endif()
endif()
list(JOIN quorvane_runtime_depends ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
# TLS needs trusted roots (or SSL_CERT_FILE); DXtrade logins need a Secret Service provider.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ca-certificates")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "gnome-keyring, bash-completion")

include(CPack)
