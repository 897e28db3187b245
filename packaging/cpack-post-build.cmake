# Runs on each package CPack made. A .deb's ar members carry the modes of
# the files CPack wrote them from, which follow the umask; GNU ar's
# deterministic mode writes them again as 0644, owned by 0:0, at time 0.
foreach(package ${CPACK_PACKAGE_FILES})
  if(NOT package MATCHES "\\.deb$")
    continue()
  endif()
  set(members "${CPACK_TOPLEVEL_DIRECTORY}/deb-members")
  file(REMOVE_RECURSE "${members}")
  file(MAKE_DIRECTORY "${members}")
  execute_process(COMMAND ar x "${package}" WORKING_DIRECTORY "${members}" RESULT_VARIABLE failed)
  if(NOT failed)
    file(REMOVE "${package}")
    execute_process(COMMAND ar rcD "${package}" debian-binary control.tar.gz data.tar.gz
      WORKING_DIRECTORY "${members}" RESULT_VARIABLE failed)
  endif()
  if(failed)
    message(FATAL_ERROR "rewriting the members of ${package} failed")
  endif()
endforeach()
