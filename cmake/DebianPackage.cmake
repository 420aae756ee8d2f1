# The Debian package, made by CPack from this build:
#   cpack --config CPackConfig.cmake     (scripts/package does it for a release)
# It holds the program in /usr/bin, the systemd user unit in
# /usr/lib/systemd/user (enabled for every user by the maintainer scripts in
# packaging/linux/debian) and the copyright file and changelog Debian asks for.
# The runtime dependencies are read off the program by dpkg-shlibdeps.

# The maintainer scripts name the unit at its place in the package.
if(NOT RIGVANE_SYSTEMD_USER_UNIT_DIR MATCHES "^(/usr/)?lib/systemd/user$")
  message(STATUS "No Debian package: RIGVANE_SYSTEMD_USER_UNIT_DIR is not lib/systemd/user")
  return()
endif()

set(RIGVANE_PACKAGE_MAINTAINER "RigvaneBridge developers <bridge@${RIGVANE_SITE_DOMAIN}>"
    CACHE STRING "Maintainer of the Debian package: Name <address>")

set(debian_dir ${PROJECT_SOURCE_DIR}/packaging/linux/debian)
set(doc_dir share/doc/rigvane-bridge)

# What goes into the package on top of the program and its unit. Left out of
# a plain `cmake --install`: Debian's doc files mean nothing to such an install.
install(FILES ${debian_dir}/copyright DESTINATION ${doc_dir}
        COMPONENT debian_docs EXCLUDE_FROM_ALL)

set(CPACK_PACKAGE_NAME rigvane-bridge)
set(CPACK_PACKAGE_VENDOR "RigvaneBridge developers")
set(CPACK_PACKAGE_CONTACT "${RIGVANE_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "local WebSocket bridge from web pages to serial ports")
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${RIGVANE_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://${RIGVANE_SITE_DOMAIN}/")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The extended description; the synopsis above is its first line.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "RigvaneBridge runs in the background for each user and lets the web
application at ${RIGVANE_SITE_DOMAIN} list the serial ports of this machine
(USB adapters, CDC-ACM devices, on-board ports) and exchange data with them,
over WebSockets on 127.0.0.1:5999 only. It admits no other web site.
.
The systemd user unit is enabled for every user and starts the bridge at
login.")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${debian_dir}/postinst ${debian_dir}/prerm ${debian_dir}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# The unit names the program by its absolute path, filled in at install time
# from the install prefix, so CPack installs with the package's own prefix
# (into a staging DESTDIR) rather than a prefix inside its staging folder.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# Exactly these parts, whatever a plain install would bring on this system.
set(CPACK_INSTALL_CMAKE_PROJECTS
    "${PROJECT_BINARY_DIR};${PROJECT_NAME};program;/"
    "${PROJECT_BINARY_DIR};${PROJECT_NAME};systemd_unit;/"
    "${PROJECT_BINARY_DIR};${PROJECT_NAME};debian_docs;/")

# Debian wants the changelog and the manual page compressed with gzip -9n (no
# name, no time stamp); the changelog's date is taken once here
# (SOURCE_DATE_EPOCH fixes it).
string(TIMESTAMP RIGVANE_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${debian_dir}/changelog.in ${PROJECT_BINARY_DIR}/packaging/debian/changelog @ONLY)
function(rigvane_install_gzipped source destination)
  install(CODE "
    set(out \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}\")
    message(STATUS \"Installing: \${out}\")
    get_filename_component(folder \"\${out}\" DIRECTORY)
    file(MAKE_DIRECTORY \"\${folder}\")
    execute_process(COMMAND gzip -9 -n -c [[${source}]] OUTPUT_FILE \"\${out}\"
                    RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR \"gzip failed: \${result}\")
    endif()
    file(CHMOD \"\${out}\" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${out}\")"
    COMPONENT debian_docs EXCLUDE_FROM_ALL)
endfunction()
rigvane_install_gzipped(${PROJECT_BINARY_DIR}/packaging/debian/changelog ${doc_dir}/changelog.gz)
rigvane_install_gzipped(${debian_dir}/RigvaneBridge.1 share/man/man1/RigvaneBridge.1.gz)

include(CPack)
