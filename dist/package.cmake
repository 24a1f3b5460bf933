# The Debian package (qelvard_<version>_<arch>.deb) and the tarball (qelvard-<version>-<arch>.tar.gz,
# to unpack at /) of everything installed: cpack -G DEB, cpack -G TGZ in the build folder.
# Both hold the tree as it lies on the router: /opt/qelvar, /usr/lib/systemd/system, /etc/init.d.

# The Debian architecture of the target, taken from the compiler that builds the daemon, so that a
# cross build is packaged for its target; CPACK_DEBIAN_PACKAGE_ARCHITECTURE given to CMake overrides it.
function(qelvar_debian_arch out)
  set(triplet "${CMAKE_CXX_COMPILER_TARGET}")
  if(NOT triplet)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpmachine OUTPUT_VARIABLE triplet
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  if(NOT triplet)
    set(triplet "${CMAKE_SYSTEM_PROCESSOR}")
  endif()
  if(triplet MATCHES "^(x86_64|amd64)")
    set(arch amd64)
  elseif(triplet MATCHES "^(aarch64|arm64)")
    set(arch arm64)
  elseif(triplet MATCHES "^arm.*eabi$")
    set(arch armel)  # soft float
  elseif(triplet MATCHES "^arm")
    set(arch armhf)
  elseif(triplet MATCHES "^i[3-6]86")
    set(arch i386)
  else()
    message(FATAL_ERROR "no Debian architecture known for the target ${triplet}: "
                        "set CPACK_DEBIAN_PACKAGE_ARCHITECTURE")
  endif()
  set(${out} ${arch} PARENT_SCOPE)
endfunction()

if(NOT CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
  qelvar_debian_arch(CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
endif()

set(CPACK_PACKAGE_NAME qelvard)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# The maintainer, from one place: the package's Maintainer field, and the changelog's signature must
# agree with it (dist/changelog).
set(QELVAR_MAINTAINER "qelvar maintainers <maintainers@qelvar.org>" CACHE STRING "Maintainer of the packages")
set(CPACK_PACKAGE_CONTACT "${QELVAR_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QELVAR_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "DNP3 outstation daemon for a cellular router")
# Lines of at most 80 columns: the package's long description is shown as written.
set(CPACK_PACKAGE_DESCRIPTION "qelvard serves one DNP3 master over TCP or UDP with the router's digital
I/O, analog readings and counters, reports events, executes controls and time
synchronisation, and routes link frames to downstream stations on the serial
ports or the network. The package installs the daemon and its tools in
/opt/qelvar, an example settings file, a systemd unit and an init script; it
enables nothing, and restarts a running daemon when it is upgraded.")
# Installs under DESTDIR with the daemon's own prefix, whatever the build's, so that the service files
# land in the system's folders.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX ${QELVAR_PREFIX})
set(CPACK_PACKAGING_INSTALL_PREFIX ${QELVAR_PREFIX})
set(CPACK_GENERATOR DEB TGZ)
set(CPACK_PACKAGE_FILE_NAME qelvard-${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_ARCHITECTURE})
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
# Stripped binaries: a router's flash is small. The daemon keeps its dynamic symbol table, which the
# router's other programs read.
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The init script is the administrator's to change, as every file under /etc. The settings are not in
# the package at all (only settings.example), so no install, upgrade or removal touches them. The
# maintainer scripts register the service without enabling it, restart a running daemon after an
# upgrade, and stop it (and remove its statistics block) on removal.
file(WRITE ${CMAKE_BINARY_DIR}/debian/conffiles "/etc/init.d/qelvard\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/debian/conffiles
  ${CMAKE_CURRENT_LIST_DIR}/postinst ${CMAKE_CURRENT_LIST_DIR}/prerm ${CMAKE_CURRENT_LIST_DIR}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# Dependencies from the binaries: dpkg-shlibdeps for a native build; for a cross build (where it does
# not know the target's libraries) the C library's version that the binaries need, from their ELF data.
find_program(QELVAR_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(NOT CMAKE_CROSSCOMPILING AND QELVAR_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_QELVAR_READELF ${CMAKE_READELF})
  set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/deb-depends.cmake)
endif()

include(CPack)
