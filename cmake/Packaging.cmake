# The manual page.
include(GNUInstallDirs)

# Compresses `source` into `name`.gz in the build tree, as Debian keeps manual
# pages and changelogs (best compression, no name or time stamp inside), and
# installs it to `destination`. It is made with the program, so that
# installing after building only the program finds it.
function(tallyfen_install_compressed source name destination)
  set(copy ${PROJECT_BINARY_DIR}/compressed/${name})
  add_custom_command(
    OUTPUT ${copy}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${source} ${copy}
    COMMAND ${TALLYFEN_GZIP} -9 -n -f ${copy}
    DEPENDS ${source}
    COMMENT "Compressing ${name}"
    VERBATIM)
  add_custom_target(tallyfen_compress_${name} ALL DEPENDS ${copy}.gz)
  if(TARGET tallyfen)
    add_dependencies(tallyfen tallyfen_compress_${name})
  endif()
  install(FILES ${copy}.gz DESTINATION ${destination})
endfunction()

find_program(TALLYFEN_GZIP gzip REQUIRED)
tallyfen_install_compressed(${PROJECT_SOURCE_DIR}/docs/tallyfen.1 tallyfen.1 ${CMAKE_INSTALL_MANDIR}/man1)
