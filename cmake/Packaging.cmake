# The Debian package: `cmake --build build --target package` (or scripts/package.sh) writes
# tavio_<version>_<arch>.deb into the build folder. It installs below /usr, whatever
# CMAKE_INSTALL_PREFIX the build has.

# A processing-only build has no programs to install.
if(TAVIO_PROCESSING_ONLY)
  return()
endif()

set(TAVIO_PACKAGE_MAINTAINER "Korvane <tavio@korvane.invalid>" CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tavio)
set(CPACK_PACKAGE_VENDOR Korvane)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "${TAVIO_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "voice and playback enhancement for USB headsets")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
# Install with DESTDIR, so that the files filled in at install time name /usr and
# the autostart entry lands in /etc.
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_GENERATOR "")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# taviod works on a running PipeWire session; the file tools work without one.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pipewire, wireplumber")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION_SUMMARY}
 The host daemon taviod processes the microphone and speaker audio of supported
 USB headsets on PipeWire: noise reduction, two-microphone noise cancelling,
 beamformers and an equalizer. It starts at login as a systemd user unit, or
 from the XDG autostart entry on desktops without one.
 .
 tavio-effects is the settings window; tavio processes sound files through the
 same plug-in and sets the daemon's settings from a shell.")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${PROJECT_SOURCE_DIR}/packaging/debian/postinst"
    "${PROJECT_SOURCE_DIR}/packaging/debian/prerm"
    "${PROJECT_SOURCE_DIR}/packaging/debian/postrm"
    "${PROJECT_SOURCE_DIR}/packaging/debian/conffiles")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
