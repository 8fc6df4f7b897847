# CPack post-build step: mends the -dbgsym packages it made (see cmake/fix-dbgsym).
set(ddebs ${CPACK_PACKAGE_FILES})
list(FILTER ddebs INCLUDE REGEX "\\.ddeb$")
if(ddebs)
  execute_process(COMMAND ${CMAKE_CURRENT_LIST_DIR}/fix-dbgsym ${ddebs} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "fix-dbgsym failed on ${ddebs}")
  endif()
endif()
