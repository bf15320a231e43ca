# Installs the desktop integration and the device access rules next to the programs.
set(VELKOR_RES_DIR ${CMAKE_CURRENT_LIST_DIR})

install(FILES ${VELKOR_RES_DIR}/60-velkor.rules DESTINATION lib/udev/rules.d)
install(FILES ${VELKOR_RES_DIR}/README-permissions.txt DESTINATION ${CMAKE_INSTALL_DOCDIR})

if(EXISTS ${VELKOR_RES_DIR}/velkor-gui.desktop)
  install(FILES ${VELKOR_RES_DIR}/velkor-gui.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
endif()

# The icons either already in the icon theme's layout, or flat with the size in the name.
foreach(size 16 24 32 48 256)
  set(themed ${VELKOR_RES_DIR}/icons/hicolor/${size}x${size}/apps/velkor-gui.png)
  if(EXISTS ${themed})
    install(FILES ${themed} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
  elseif(EXISTS ${VELKOR_RES_DIR}/icons/velkor-gui-${size}.png)
    install(FILES ${VELKOR_RES_DIR}/icons/velkor-gui-${size}.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
            RENAME velkor-gui.png)
  endif()
endforeach()

if(EXISTS ${VELKOR_RES_DIR}/icons/velkor-gui.svg)
  install(FILES ${VELKOR_RES_DIR}/icons/velkor-gui.svg
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
endif()
