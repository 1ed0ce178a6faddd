# Installation folders, set before any target exists. The install rules themselves
# (cmake/Install.cmake) and the Debian package (cmake/Packaging.cmake) come last.

# The package is called tavio, and so is its documentation folder (unless set by the user).
if(NOT CMAKE_INSTALL_DOCDIR)
  set(CMAKE_INSTALL_DOCDIR "share/doc/tavio")
endif()
include(GNUInstallDirs)

# systemd looks for user units only in lib/systemd/user below its own prefixes, never
# in a multiarch or lib64 folder: ask systemd when installing into /usr.
set(_tavio_user_unit_dir "lib/systemd/user")
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  find_package(PkgConfig QUIET)
  if(PKG_CONFIG_FOUND)
    pkg_get_variable(_tavio_systemd_user_unit_dir systemd systemduserunitdir)
    if(_tavio_systemd_user_unit_dir MATCHES "^/usr/(.+)$")
      set(_tavio_user_unit_dir "${CMAKE_MATCH_1}")
    endif()
  endif()
endif()
set(TAVIO_INSTALL_USERUNITDIR "${_tavio_user_unit_dir}" CACHE PATH
    "systemd user units (relative to the install prefix, or absolute)")

# Installed programs carry no path of the build folder: debug information names
# generated sources and the compiler's working folder relative to it.
add_compile_options("-ffile-prefix-map=${PROJECT_BINARY_DIR}=.")
