# Manual pages (scdoc sources in docs/man/, turned into troff by the build) and
# shell completions (data/completions/), with their install rules. Included from
# the top level once every program target exists.
include(GNUInstallDirs)

set(TAVO_MAN_PAGES)
# The package each program's page and completion go to (cmake/Package.cmake).
set(TAVO_DOC_COMPONENT_tavo client)
set(TAVO_DOC_COMPONENT_tavo-client client)
set(TAVO_DOC_COMPONENT_tavo-box box)
if(TARGET tavo)
  list(APPEND TAVO_MAN_PAGES tavo)
endif()
if(TARGET tavo-box)
  list(APPEND TAVO_MAN_PAGES tavo-box)
endif()
if(TARGET TavoClient)
  list(APPEND TAVO_MAN_PAGES tavo-client)
endif()

find_program(SCDOC scdoc)
if(SCDOC AND TAVO_MAN_PAGES)
  set(TAVO_MAN_OUTPUTS)
  file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/man)
  foreach(page ${TAVO_MAN_PAGES})
    set(source ${PROJECT_SOURCE_DIR}/docs/man/${page}.1.scd)
    set(troff ${PROJECT_BINARY_DIR}/man/${page}.1)
    # Compressed as Debian installs manual pages; -n keeps the build reproducible.
    add_custom_command(OUTPUT ${troff} ${troff}.gz
                       COMMAND sh -c "'${SCDOC}' < '${source}' > '${troff}'"
                       COMMAND gzip -9nkf ${troff}
                       DEPENDS ${source} VERBATIM
                       COMMENT "Manual page ${page}(1)")
    list(APPEND TAVO_MAN_OUTPUTS ${troff} ${troff}.gz)
    install(FILES ${troff}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${TAVO_DOC_COMPONENT_${page}})
  endforeach()
  add_custom_target(man ALL DEPENDS ${TAVO_MAN_OUTPUTS})
elseif(TAVO_MAN_PAGES)
  message(WARNING "scdoc not found: no manual pages (scripts/setup installs it)")
endif()

# bash-completion loads a command's completion on demand from this folder; zsh
# looks in vendor-completions through Debian's fpath.
foreach(program tavo tavo-box)
  if(TARGET ${program})
    install(FILES ${PROJECT_SOURCE_DIR}/data/completions/${program}.bash
            DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME ${program}
            COMPONENT ${TAVO_DOC_COMPONENT_${program}})
    install(FILES ${PROJECT_SOURCE_DIR}/data/completions/_${program}
            DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions COMPONENT ${TAVO_DOC_COMPONENT_${program}})
  endif()
endforeach()
