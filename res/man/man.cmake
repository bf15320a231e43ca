# The man pages velkor(1), velkor-gui(1) and velkor-sim(1): scdoc sources with their sections
# written here, and the options, exit status, environment and examples filled in at build time
# from each program's own --help, so that a page cannot list other options than its program
# takes. A sanitizer or fuzzing build makes none: its programs are for the tests only.
include(CMakeDependentOption)
cmake_dependent_option(VELKOR_BUILD_MAN "Make the man pages (scdoc)" ON
                       "NOT VELKOR_SANITIZE;NOT VELKOR_BUILD_FUZZ" OFF)
if(NOT VELKOR_BUILD_MAN)
  return()
endif()

find_program(SCDOC scdoc REQUIRED)
set(VELKOR_MAN_DIR ${CMAKE_CURRENT_LIST_DIR})

# velkor_man_page(TARGET COMPONENT [ENV VAR=VALUE...]): the page of the program TARGET from
# ${TARGET}.1.scd, the program run with the ENV variables set; installed with COMPONENT.
function(velkor_man_page target component)
  cmake_parse_arguments(PAGE "" "" "ENV" ${ARGN})
  file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/man)
  set(page ${CMAKE_CURRENT_BINARY_DIR}/man/${target}.1.gz)
  set(source ${VELKOR_MAN_DIR}/${target}.1.scd)
  add_custom_command(OUTPUT ${page}
    COMMAND ${CMAKE_COMMAND} -E env ${PAGE_ENV}
            sh ${VELKOR_MAN_DIR}/make_man_page.sh ${page} $<TARGET_FILE:${target}> ${source}
            ${PROJECT_VERSION}
    DEPENDS ${target} ${VELKOR_MAN_DIR}/make_man_page.sh ${source}
    COMMENT "Writing the man page ${target}(1)"
    VERBATIM)
  add_custom_target(${target}-man ALL DEPENDS ${page})
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
endfunction()

velkor_man_page(velkor velkor)
velkor_man_page(velkor-sim sim)
if(VELKOR_BUILD_GUI)
  velkor_man_page(velkor-gui gui ENV QT_QPA_PLATFORM=offscreen)
endif()
