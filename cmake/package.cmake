# The Debian package: `make package`, or `cpack -G DEB` in the build folder.
# It holds what the install() rules install, with the prefix /usr, and the
# maintainer scripts of debian/.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})

# The package's maintainer, set when configuring:
#   -DKESTREL_PACKAGE_MAINTAINER="Name <address>"
# By default whoever builds it, as Debian's tools name them: DEBFULLNAME and
# DEBEMAIL, else the git identity of the source tree, else the user at this
# host.
# (A build folder configured before keeps its value, but for the placeholder
# of earlier versions.)
if(KESTREL_PACKAGE_MAINTAINER STREQUAL "the kestrel authors <kestrel@localhost>")
  unset(KESTREL_PACKAGE_MAINTAINER CACHE)
endif()
if(NOT KESTREL_PACKAGE_MAINTAINER)
  set(maintainer_name "$ENV{DEBFULLNAME}")
  set(maintainer_mail "$ENV{DEBEMAIL}")
  find_package(Git QUIET)
  foreach(field name mail)
    if(NOT maintainer_${field} AND GIT_FOUND)
      if(field STREQUAL "name")
        set(key user.name)
      else()
        set(key user.email)
      endif()
      execute_process(COMMAND ${GIT_EXECUTABLE} config ${key} WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                      OUTPUT_VARIABLE maintainer_${field} OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    endif()
  endforeach()
  if(NOT maintainer_name)
    set(maintainer_name "kestrel packager")
  endif()
  if(NOT maintainer_mail)
    cmake_host_system_information(RESULT host QUERY FQDN)
    set(maintainer_mail "root@${host}")
  endif()
  set(KESTREL_PACKAGE_MAINTAINER "${maintainer_name} <${maintainer_mail}>" CACHE STRING
      "Maintainer field of the Debian package, \"Name <address>\"")
endif()
set(CPACK_PACKAGE_CONTACT "${KESTREL_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_VENDOR "the kestrel authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "client for WireGuard VPN connections to an overlay controller")
set(CPACK_PACKAGE_DESCRIPTION "kestrel brings up and supervises WireGuard VPN connections to an overlay
controller: it logs in, brings the interface up with wg-quick, watches the
handshake, fails over between controller endpoints, installs routes, DNS
and a hosts entry, and undoes every host change when the connection stops.
Connections can run under systemd (kestrel@.service) and be restarted at
boot (kestrel-reconnect.service).")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_FILE_NAME_DEFAULT OFF)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The shared libraries the program links, found by dpkg-shlibdeps, and the
# tools it runs. wireguard-go serves only where the kernel has no WireGuard.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_SOURCE_DIR}/cmake/package_check.cmake)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "wireguard-tools, iproute2")
# libsodium derives a userspace interface's public key for `show` (loaded
# when needed; OpenSSL's crypto library serves otherwise).
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "wireguard-go, libsodium23")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "systemd")
# Folders the package shares with others stay owned by root, mode 0755.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# Maintainer scripts (what dh_installsystemd writes for the units, and
# kestrel's own state on purge) and the conffile.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/debian/postinst ${CMAKE_SOURCE_DIR}/debian/prerm ${CMAKE_SOURCE_DIR}/debian/postrm
    ${CMAKE_SOURCE_DIR}/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# The package's changelog, generated from the version: one entry, dated by
# SOURCE_DATE_EPOCH, else by the source tree's last commit, so that two
# builds of one commit carry the same bytes. A native package installs it
# as changelog.gz.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                    OUTPUT_VARIABLE commit_time OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  if(NOT commit_time)
    file(TIMESTAMP ${CMAKE_SOURCE_DIR}/CMakeLists.txt commit_time "%s" UTC)
  endif()
  set(ENV{SOURCE_DATE_EPOCH} ${commit_time})
endif()
string(TIMESTAMP changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
# Written only when it changes, so that a build that configures again does
# not compress it again.
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/debian/changelog @ONLY CONTENT
"kestrel (@PROJECT_VERSION@) unstable; urgency=medium

  * Version @PROJECT_VERSION@.

 -- @KESTREL_PACKAGE_MAINTAINER@  @changelog_date@
")
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/debian/changelog.gz
                   COMMAND sh -c "gzip -9 -n -c changelog > changelog.gz"
                   WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/debian
                   DEPENDS ${CMAKE_BINARY_DIR}/debian/changelog
                   VERBATIM)
add_custom_target(kestrel_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/debian/changelog.gz)
install(FILES ${CMAKE_BINARY_DIR}/debian/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

include(CPack)
