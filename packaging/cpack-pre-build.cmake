# Runs on the staged files before CPack packs them. A Debian package ships
# its manual page and changelog compressed, reproducibly.
set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
if(CPACK_GENERATOR STREQUAL "DEB")
  # Stripped further as Debian strips a program: no compiler notes.
  execute_process(COMMAND strip --remove-section=.comment --remove-section=.note "${root}/bin/zelmoar"
    RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "strip ${root}/bin/zelmoar failed")
  endif()
  foreach(file share/man/man1/zelmoar.1 share/doc/zelmoar/changelog)
    execute_process(COMMAND gzip -9n "${root}/${file}" RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "gzip ${root}/${file} failed")
    endif()
  endforeach()
endif()

file(GLOB_RECURSE staged LIST_DIRECTORIES true "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")

# CPack makes the staging directories itself, under the umask; installed,
# they must be 0755 whatever the umask of the build.
foreach(dir ${CPACK_TEMPORARY_INSTALL_DIRECTORY} ${staged})
  if(IS_DIRECTORY "${dir}" AND NOT IS_SYMLINK "${dir}")
    file(CHMOD "${dir}" DIRECTORY_PERMISSIONS ${CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})
  endif()
endforeach()

# A release build gives every packed file the time of its commit.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(COMMAND touch -h -d @$ENV{SOURCE_DATE_EPOCH} ${CPACK_TEMPORARY_INSTALL_DIRECTORY} ${staged}
    RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "touch of the staged files failed")
  endif()
endif()
