# Install rules: the three programs, their manual pages, the documentation, the systemd
# user unit and XDG autostart entry of taviod, the menu entry, icon and AppStream data of
# tavio-effects. Included once every target exists; the folders come from InstallDirs.cmake.

# A processing-only build has no programs to install.
if(TAVIO_PROCESSING_ONLY)
  return()
endif()

set(_tavio_data "${PROJECT_SOURCE_DIR}/packaging")
set(_tavio_gen "${PROJECT_BINARY_DIR}/packaging")
set(TAVIO_APP_ID "com.korvane.tavioeffects")

# The AppStream release entry needs a date: by default the configure day (or the
# SOURCE_DATE_EPOCH day), to be pinned when a release is cut.
string(TIMESTAMP _tavio_today "%Y-%m-%d" UTC)
set(TAVIO_RELEASE_DATE "${_tavio_today}" CACHE STRING "Release date of this version in the AppStream data (YYYY-MM-DD)")

# Manual pages are installed compressed, as Debian's policy asks (gzip -n: no time stamp).
set(_tavio_man_pages "")
foreach(page tavio taviod tavio-effects)
  configure_file("${_tavio_data}/man/${page}.1.in" "${_tavio_gen}/man/${page}.1" @ONLY)
  add_custom_command(OUTPUT "${_tavio_gen}/man/${page}.1.gz"
                     COMMAND gzip -9 -n -f -k "${_tavio_gen}/man/${page}.1"
                     DEPENDS "${_tavio_gen}/man/${page}.1" VERBATIM)
  list(APPEND _tavio_man_pages "${_tavio_gen}/man/${page}.1.gz")
endforeach()
add_custom_target(tavio_man_pages ALL DEPENDS ${_tavio_man_pages})
configure_file("${_tavio_data}/${TAVIO_APP_ID}.metainfo.xml.in" "${_tavio_gen}/${TAVIO_APP_ID}.metainfo.xml" @ONLY)

# Our libraries are static and the others live in system folders: the programs need no run path.
install(TARGETS tavio taviod tavio-effects RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
install(FILES ${_tavio_man_pages} DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
install(FILES "${PROJECT_SOURCE_DIR}/README.md" "${PROJECT_SOURCE_DIR}/host/taviod.conf.example"
        DESTINATION "${CMAKE_INSTALL_DOCDIR}")
foreach(licence LICENSE COPYING)
  if(EXISTS "${PROJECT_SOURCE_DIR}/${licence}")
    install(FILES "${PROJECT_SOURCE_DIR}/${licence}" DESTINATION "${CMAKE_INSTALL_DOCDIR}")
  endif()
endforeach()
install(FILES "${_tavio_data}/${TAVIO_APP_ID}.svg" DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps")
install(FILES "${_tavio_gen}/${TAVIO_APP_ID}.metainfo.xml" DESTINATION "${CMAKE_INSTALL_DATADIR}/metainfo")

# The unit and the desktop entries name the programs by their installed path. That path is
# known only when installing (cmake --install --prefix, or CPack's /usr), so these files are
# filled in then. The autostart entry goes where desktops look for it: /etc/xdg for the /usr
# prefix (as GNUInstallDirs places sysconfdir), else below the prefix.
function(_tavio_install_path out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "\${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()
_tavio_install_path(_tavio_bin "${CMAKE_INSTALL_BINDIR}")
_tavio_install_path(_tavio_units "${TAVIO_INSTALL_USERUNITDIR}")
_tavio_install_path(_tavio_apps "${CMAKE_INSTALL_DATADIR}/applications")
install(CODE "
  set(TAVIO_BINDIR \"${_tavio_bin}\")
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    set(_tavio_autostart /etc/xdg/autostart)
  else()
    set(_tavio_autostart \"\${CMAKE_INSTALL_PREFIX}/etc/xdg/autostart\")
  endif()
  configure_file(\"${_tavio_data}/taviod.service.in\" \"${_tavio_gen}/installed/taviod.service\" @ONLY)
  configure_file(\"${_tavio_data}/taviod-autostart.desktop.in\" \"${_tavio_gen}/installed/autostart/taviod.desktop\" @ONLY)
  configure_file(\"${_tavio_data}/tavio-effects.desktop.in\" \"${_tavio_gen}/installed/tavio-effects.desktop\" @ONLY)
  file(INSTALL DESTINATION \"${_tavio_units}\" TYPE FILE FILES \"${_tavio_gen}/installed/taviod.service\")
  file(INSTALL DESTINATION \"\${_tavio_autostart}\" TYPE FILE FILES \"${_tavio_gen}/installed/autostart/taviod.desktop\")
  file(INSTALL DESTINATION \"${_tavio_apps}\" TYPE FILE FILES \"${_tavio_gen}/installed/tavio-effects.desktop\")
")
