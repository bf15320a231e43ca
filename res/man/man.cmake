# The man pages velkor(1), velkor-gui(1) and velkor-sim(1), made at build time by help2man
# from the programs' own --help, so that they list exactly the options the programs take.
# A sanitizer or fuzzing build makes none: its programs are for the tests only.
include(CMakeDependentOption)
cmake_dependent_option(VELKOR_BUILD_MAN "Generate the man pages (help2man)" ON
                       "NOT VELKOR_SANITIZE;NOT VELKOR_BUILD_FUZZ" OFF)
if(NOT VELKOR_BUILD_MAN)
  return()
endif()

find_program(HELP2MAN help2man REQUIRED)
set(VELKOR_MAN_DIR ${CMAKE_CURRENT_LIST_DIR})

# velkor_man_page(TARGET COMPONENT NAME [INCLUDES file...] [ENV VAR=VALUE...]): the page of
# the program TARGET with the one-line summary NAME, the sections of the help2man INCLUDES,
# the program run with the ENV variables set; installed with COMPONENT.
function(velkor_man_page target component name)
  cmake_parse_arguments(PAGE "" "" "INCLUDES;ENV" ${ARGN})
  set(page ${CMAKE_CURRENT_BINARY_DIR}/man/${target}.1.gz)
  add_custom_command(OUTPUT ${page}
    COMMAND ${CMAKE_COMMAND} -E env ${PAGE_ENV}
            sh ${VELKOR_MAN_DIR}/make_man_page.sh ${page} $<TARGET_FILE:${target}> ${name}
            ${PAGE_INCLUDES}
    DEPENDS ${target} ${VELKOR_MAN_DIR}/make_man_page.sh ${PAGE_INCLUDES}
    COMMENT "Writing the man page ${target}(1)"
    VERBATIM)
  add_custom_target(${target}-man ALL DEPENDS ${page})
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
endfunction()

# velkor(1) also describes each subcommand, from its own --help.
set(VELKOR_COMMANDS_SECTION ${CMAKE_CURRENT_BINARY_DIR}/man/velkor-commands.h2m)
add_custom_command(OUTPUT ${VELKOR_COMMANDS_SECTION}
  COMMAND sh ${VELKOR_MAN_DIR}/velkor_commands.sh ${VELKOR_COMMANDS_SECTION} $<TARGET_FILE:velkor>
  DEPENDS velkor ${VELKOR_MAN_DIR}/velkor_commands.sh
  VERBATIM)

velkor_man_page(velkor velkor "replace the firmware of a QZ417 device through its bootloader"
  INCLUDES ${VELKOR_COMMANDS_SECTION} ${VELKOR_MAN_DIR}/velkor.h2m)
velkor_man_page(velkor-sim sim "a simulated QZ417 device to try velkor without hardware"
  INCLUDES ${VELKOR_MAN_DIR}/velkor-sim.h2m)
if(VELKOR_BUILD_GUI)
  velkor_man_page(velkor-gui velkor
    "the QZ417 Firmware Manager window: replace the firmware of a QZ417 device"
    INCLUDES ${VELKOR_MAN_DIR}/velkor-gui.h2m)
endif()
