# Hardening of the program and its HTTP library, as Debian builds its
# packages: the flags dpkg-buildflags gives with every hardening feature
# (_FORTIFY_SOURCE, the stack protector, full RELRO with BIND_NOW) where it
# is installed, the same flags written out elsewhere, and position-
# independent executables. Debug information and the optimisation level
# stay the build type's; the sanitizer and fuzz builds go without, and so
# does the tests' own code (unoptimised, where _FORTIFY_SOURCE only warns).
#
#   kestrel_harden(<target>)   gives a target the flags
option(KESTREL_HARDENING "Build the program with the distribution's hardening flags" ON)

set(KESTREL_HARDENING_COMPILE "")
set(KESTREL_HARDENING_LINK "")
if(KESTREL_HARDENING AND NOT KESTREL_SANITIZE AND NOT KESTREL_FUZZ)
  find_program(DPKG_BUILDFLAGS dpkg-buildflags)
  if(DPKG_BUILDFLAGS)
    foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
      execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                              ${DPKG_BUILDFLAGS} --get ${kind}
                      OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE)
      separate_arguments(flags UNIX_COMMAND "${flags}")
      # Debug information and optimisation belong to the build type; the
      # mapping of the folder dpkg-buildflags ran in is of no use here.
      list(FILTER flags EXCLUDE REGEX "^-g$|^-O|^-ffile-prefix-map=")
      set(hardening_${kind} ${flags})
    endforeach()
  else()
    set(hardening_CPPFLAGS -D_FORTIFY_SOURCE=2)
    set(hardening_CXXFLAGS -fstack-protector-strong -Wformat -Werror=format-security)
    set(hardening_LDFLAGS -Wl,-z,relro -Wl,-z,now)
  endif()
  set(KESTREL_HARDENING_COMPILE ${hardening_CPPFLAGS} ${hardening_CXXFLAGS})
  set(KESTREL_HARDENING_LINK ${hardening_LDFLAGS})
  # Linked with -pie where POSITION_INDEPENDENT_CODE is set on a program.
  include(CheckPIESupported)
  check_pie_supported()
endif()

# The hardened targets only are compiled position-independent: a test
# program compiled otherwise than its precompiled header could not use it.
function(kestrel_harden target)
  if(NOT KESTREL_HARDENING_LINK)
    return()
  endif()
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_compile_options(${target} PRIVATE ${KESTREL_HARDENING_COMPILE})
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE" OR type STREQUAL "SHARED_LIBRARY")
    target_link_options(${target} PRIVATE ${KESTREL_HARDENING_LINK})
  endif()
endfunction()
