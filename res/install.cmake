# Installs what the programs need around them: the device access rule and its note, the
# shell completion, and for the window (package velkor-gui) its desktop entry, icons, metadata
# and file type.
set(VELKOR_RES_DIR ${CMAKE_CURRENT_LIST_DIR})

install(FILES ${VELKOR_RES_DIR}/60-velkor.rules DESTINATION ${VELKOR_UDEV_RULES_DIR})
install(FILES ${VELKOR_RES_DIR}/bash-completion/velkor DESTINATION ${VELKOR_BASH_COMPLETION_DIR})

# The note names the rules folder under the prefix the files really go to, which only the
# install step knows: cpack installs under /usr, `cmake --install --prefix` anywhere.
install(CODE "
  set(VELKOR_UDEV_RULES_DIR \"\${CMAKE_INSTALL_PREFIX}/${VELKOR_UDEV_RULES_DIR}\")
  set(note \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DOCDIR}/README-permissions.txt\")
  message(STATUS \"Installing: \$ENV{DESTDIR}\${note}\")
  configure_file(\"${VELKOR_RES_DIR}/README-permissions.txt\" \"\$ENV{DESTDIR}\${note}\" @ONLY)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${note}\")
")

if(VELKOR_BUILD_GUI)
  install(FILES ${VELKOR_RES_DIR}/velkor-gui.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications
          COMPONENT gui)
  install(DIRECTORY ${VELKOR_RES_DIR}/icons/hicolor DESTINATION ${CMAKE_INSTALL_DATADIR}/icons
          COMPONENT gui)
  install(FILES ${VELKOR_RES_DIR}/icons/velkor-gui.svg
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps COMPONENT gui)
  install(FILES ${VELKOR_RES_DIR}/velkor-mime.xml
          DESTINATION ${CMAKE_INSTALL_DATADIR}/mime/packages RENAME velkor.xml COMPONENT gui)

  configure_file(${VELKOR_RES_DIR}/velkor-gui.metainfo.xml.in velkor-gui.metainfo.xml @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/velkor-gui.metainfo.xml
          DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT gui)
endif()
