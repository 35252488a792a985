# The Debian package: `make package`, or `cpack -G DEB` in the build folder.
# It holds what the install() rules install, with the prefix /usr.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Whoever builds a package for others names themselves here.
set(KESTREL_PACKAGE_MAINTAINER "the kestrel authors <kestrel@localhost>" CACHE STRING
    "Maintainer field of the Debian package")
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
set(CPACK_DEBIAN_PACKAGE_DEPENDS "wireguard-tools, iproute2")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "wireguard-go")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "systemd")
# Folders the package shares with others stay owned by root, mode 0755.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

include(CPack)
