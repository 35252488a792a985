# Read by cpack before it builds a package. Without dpkg-shlibdeps the
# package would depend on none of the libraries the program links, and
# CPack only warns: stop instead.
if(CPACK_GENERATOR STREQUAL "DEB")
  find_program(KESTREL_DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(NOT KESTREL_DPKG_SHLIBDEPS)
    message(FATAL_ERROR "dpkg-shlibdeps is missing (Debian package dpkg-dev; `make package` installs it): "
                        "without it the package would not depend on the libraries the program links.")
  endif()
endif()
