# Runs on the staged files before CPack packs them. A Debian package ships
# its manual page and changelog compressed, reproducibly.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
  foreach(file share/man/man1/zelmoar.1 share/doc/zelmoar/changelog)
    execute_process(COMMAND gzip -9n "${root}/${file}" RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "gzip ${root}/${file} failed")
    endif()
  endforeach()
endif()
