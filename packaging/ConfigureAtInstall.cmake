# Included by the install script, where CMAKE_INSTALL_PREFIX is the prefix of
# the install that is running and DESTDIR (if set) the staging root.

# The absolute path the program has once installed (without DESTDIR: that is
# the path it will be started from).
function(rigvane_installed_program out bindir program_name)
  if(IS_ABSOLUTE "${bindir}")
    set(${out} "${bindir}/${program_name}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${bindir}/${program_name}" PARENT_SCOPE)
  endif()
endfunction()

# Fills template (@VAR@ only) into destination/file_name, honouring DESTDIR,
# and records the file in the install manifest as file(INSTALL) would.
function(rigvane_write_configured template destination file_name)
  if(NOT IS_ABSOLUTE "${destination}")
    set(destination "${CMAKE_INSTALL_PREFIX}/${destination}")
  endif()
  set(target "$ENV{DESTDIR}${destination}/${file_name}")
  message(STATUS "Installing: ${target}")
  # launchd refuses agent files that others may write; 644 whatever the umask.
  configure_file("${template}" "${target}" @ONLY NO_SOURCE_PERMISSIONS)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${target}")
  set(CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_MANIFEST_FILES}" PARENT_SCOPE)
endfunction()

function(rigvane_install_launch_agent template destination label bindir program_name)
  rigvane_installed_program(program "${bindir}" "${program_name}")
  # The path is XML text; a prefix may hold markup characters.
  string(REPLACE "&" "&amp;" program "${program}")
  string(REPLACE "<" "&lt;" program "${program}")
  string(REPLACE ">" "&gt;" program "${program}")
  set(RIGVANE_LAUNCH_AGENT_LABEL "${label}")
  set(RIGVANE_PROGRAM_XML "${program}")
  rigvane_write_configured("${template}" "${destination}" "${label}.plist")
  set(CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_MANIFEST_FILES}" PARENT_SCOPE)
endfunction()

function(rigvane_install_systemd_unit template destination bindir program_name)
  rigvane_installed_program(program "${bindir}" "${program_name}")
  # systemd refuses to start a program whose path holds quotes, backslashes or
  # control characters, however it is quoted; better to stop here than to
  # install a unit that never starts. (Other control characters than tabs and
  # line breaks are left for systemd to refuse: no real prefix holds them.)
  if(program MATCHES "[\"'\\\t\r\n]")
    message(FATAL_ERROR "systemd cannot start a program installed as '${program}': "
                        "quotes, backslashes, tabs and line breaks are not allowed in that path; "
                        "choose another prefix, or install without this component")
  endif()
  # Quoted for the spaces a prefix may hold; % starts a specifier, so it is
  # doubled. ($ is taken literally in the program's own path.)
  string(REPLACE "%" "%%" program "${program}")
  set(RIGVANE_PROGRAM_EXEC "\"${program}\"")
  rigvane_write_configured("${template}" "${destination}" "rigvane-bridge.service")
  set(CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_MANIFEST_FILES}" PARENT_SCOPE)
endfunction()
