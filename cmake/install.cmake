# Installation: `cmake --install build [--prefix P]` (or `make install`),
# honouring the prefix given then, CMAKE_INSTALL_PREFIX and DESTDIR; the
# paths are Debian's under /usr. The package (cmake/package.cmake) installs
# the same files with the prefix /usr.
include(GNUInstallDirs)

# Installing (and packaging) takes the build as it is: the install step
# does not build every target, the tests included, first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)

# systemd's folder for units of packages, under the prefix.
set(KESTREL_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
    "Folder of the systemd units, relative to the prefix")
set(KESTREL_BASH_COMPLETION_DIR "${CMAKE_INSTALL_DATADIR}/bash-completion/completions" CACHE STRING
    "Folder of the bash completions, relative to the prefix")

install(TARGETS kestrel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The man page is installed compressed, as man-db reads it and Debian
# wants it (-n: no name or time stamp in the file, the same bytes each time).
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/man/kestrel.1.gz
                   COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
                   COMMAND sh -c "gzip -9 -n -c '${CMAKE_SOURCE_DIR}/man/kestrel.1' > '${CMAKE_BINARY_DIR}/man/kestrel.1.gz'"
                   DEPENDS ${CMAKE_SOURCE_DIR}/man/kestrel.1
                   VERBATIM)
add_custom_target(kestrel_man ALL DEPENDS ${CMAKE_BINARY_DIR}/man/kestrel.1.gz)
install(FILES ${CMAKE_BINARY_DIR}/man/kestrel.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_SOURCE_DIR}/completion/kestrel.bash DESTINATION ${KESTREL_BASH_COMPLETION_DIR}
        RENAME kestrel)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The licence also under the name Debian looks for.
install(FILES ${CMAKE_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME copyright)

# Where the units and the package find the settings file: /etc for an
# installation under /usr (the package), <prefix>/etc elsewhere. Decided
# when the prefix is known, at install time, like the program's path that
# the units name.
install(CODE "
  if(\"\${CMAKE_INSTALL_PREFIX}\" STREQUAL \"/usr\" OR \"\${CMAKE_INSTALL_PREFIX}\" STREQUAL \"/\")
    set(KESTREL_SYSCONF_DIR /etc)
  else()
    set(KESTREL_SYSCONF_DIR \"\${CMAKE_INSTALL_PREFIX}/etc\")
  endif()
  if(IS_ABSOLUTE \"${CMAKE_INSTALL_BINDIR}\")
    set(KESTREL_BINARY \"${CMAKE_INSTALL_BINDIR}/kestrel\")
  else()
    set(KESTREL_BINARY \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/kestrel\")
  endif()
")

# The settings of the units, commented with their defaults: a conffile of
# the package (/etc/default/kestrel).
install(CODE "
  file(INSTALL \"${CMAKE_SOURCE_DIR}/systemd/kestrel.default\" DESTINATION \"\${KESTREL_SYSCONF_DIR}/default\"
       RENAME kestrel PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
")

# The units name the installed program and the settings file, so they are
# written when the prefix is known: at install time.
set(KESTREL_UNITS kestrel@.service kestrel-reconnect.service)
set(unit_out ${CMAKE_BINARY_DIR}/systemd)
install(CODE "
  foreach(unit ${KESTREL_UNITS})
    configure_file(\"${CMAKE_SOURCE_DIR}/systemd/\${unit}.in\" \"${unit_out}/\${unit}\" @ONLY)
  endforeach()
")
foreach(unit ${KESTREL_UNITS})
  install(FILES ${unit_out}/${unit} DESTINATION ${KESTREL_SYSTEMD_UNIT_DIR})
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/systemd/kestrel.target DESTINATION ${KESTREL_SYSTEMD_UNIT_DIR})
