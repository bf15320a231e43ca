# `cmake --build BUILD --target package` makes the Debian packages in BUILD:
#   velkor_<version>_<arch>.deb      the command line and what it needs around it, no Qt: what a
#                                    headless production PC installs
#   velkor-gui_<version>_<arch>.deb  the window, its desktop entry and icons; needs velkor
#   velkor-sim_<version>_<arch>.deb  the simulated device, for trying velkor without hardware
# Their Depends come from the shared libraries the programs link (dpkg-shlibdeps, dpkg-dev).
set(VELKOR_PACKAGE velkor)
set(VELKOR_GUI_PACKAGE velkor-gui)
set(VELKOR_SIM_PACKAGE velkor-sim)
set(VELKOR_MAINTAINER "The velkor developers <velkor-devel@example.org>")

# What Debian wants in /usr/share/doc/<package> of every package: the copyright (the terms of
# LICENSE in the machine-readable format) and, for a package without a Debian revision, a
# changelog.gz in the Debian format.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE VELKOR_LICENSE)
string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)\n\n(.*)" VELKOR_LICENSE_MATCH "${VELKOR_LICENSE}")
set(VELKOR_COPYRIGHT_HOLDER ${CMAKE_MATCH_1})
string(STRIP "${CMAKE_MATCH_2}" VELKOR_LICENSE_TERMS)
string(REPLACE "\n\n" "\n.\n" VELKOR_LICENSE_TERMS "${VELKOR_LICENSE_TERMS}")
string(REPLACE "\n" "\n " VELKOR_LICENSE_TERMS " ${VELKOR_LICENSE_TERMS}")
file(CONFIGURE OUTPUT debian/copyright @ONLY CONTENT
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: ${PROJECT_NAME}

Files: *
Copyright: ${VELKOR_COPYRIGHT_HOLDER}
License: Expat
${VELKOR_LICENSE_TERMS}
")

string(TIMESTAMP VELKOR_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(VELKOR_COMPONENTS velkor sim)
if(VELKOR_BUILD_GUI)
  list(APPEND VELKOR_COMPONENTS gui)
endif()
foreach(component ${VELKOR_COMPONENTS})
  set(package ${VELKOR_PACKAGE})
  if(component STREQUAL "sim")
    set(package ${VELKOR_SIM_PACKAGE})
  elseif(component STREQUAL "gui")
    set(package ${VELKOR_GUI_PACKAGE})
  endif()
  file(CONFIGURE OUTPUT debian/${package}/changelog @ONLY CONTENT
"${package} (${PROJECT_VERSION}) unstable; urgency=medium

  * Release ${PROJECT_VERSION}.

 -- ${VELKOR_MAINTAINER}  ${VELKOR_CHANGELOG_DATE}
")
  execute_process(COMMAND gzip -9nf ${CMAKE_BINARY_DIR}/debian/${package}/changelog
                  COMMAND_ERROR_IS_FATAL ANY)
  install(FILES ${CMAKE_BINARY_DIR}/debian/copyright ${CMAKE_BINARY_DIR}/debian/${package}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${VELKOR_PACKAGE})
set(CPACK_PACKAGE_VENDOR "The velkor developers")
set(CPACK_PACKAGE_CONTACT ${VELKOR_MAINTAINER})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${VELKOR_COMPONENTS})
# A component's DEPENDS become Depends on the same version of that package.
set(CPACK_DEB_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)

set(CPACK_DEBIAN_VELKOR_PACKAGE_NAME ${VELKOR_PACKAGE})
# The station's PostgreSQL record loads libpq when it is opened, so dpkg-shlibdeps cannot see it.
set(CPACK_DEBIAN_VELKOR_PACKAGE_DEPENDS "libpq5")
set(CPACK_DEBIAN_VELKOR_DESCRIPTION
"firmware manager for QZ417 devices
velkor replaces the firmware of a QZ417 device through the bootloader in its
boot flash: it wakes the running application, erases the application flash,
programs an Intel HEX file over a serial port, USB HID or UDP, verifies the
result by CRC and starts the new application.
This package has the command line velkor, the udev rule for USB HID access,
the man page and bash completion; the window is in velkor-gui.")

set(CPACK_DEBIAN_GUI_PACKAGE_NAME ${VELKOR_GUI_PACKAGE})
set(CPACK_COMPONENT_GUI_DEPENDS velkor)
set(CPACK_DEBIAN_GUI_DESCRIPTION
"firmware manager for QZ417 devices - window
velkor-gui is the QZ417 Firmware Manager's window: pick the port, load an Intel
HEX file and press Program to erase, program, verify and start the device's
new firmware, with the console log and progress in view. It drives the same
update as the command line velkor, in the same words.")

set(CPACK_DEBIAN_SIM_PACKAGE_NAME ${VELKOR_SIM_PACKAGE})
set(CPACK_DEBIAN_SIM_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_SIM_DESCRIPTION
"simulated QZ417 device for the velkor firmware manager
velkor-sim behaves like a QZ417 device on a pseudo-terminal or UDP: its
application waits for the wake string and its bootloader answers version,
erase, program, verify and run requests. Faults (lost, late or corrupt
replies, a wrong CRC, a device that disappears) can be switched on to try
velkor without hardware.")

include(CPack)
