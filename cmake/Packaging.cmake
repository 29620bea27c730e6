# The manual page, the copyright notice and `cpack -G DEB`.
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

# Debian looks for these under the package's name, not the project's.
set(doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/tallyfen)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright DESTINATION ${doc_dir})
tallyfen_install_compressed(${PROJECT_SOURCE_DIR}/packaging/changelog changelog ${doc_dir})

# The systemd user units that check an account on a timer, or watch it.
set(TALLYFEN_USER_UNIT_DIR "" CACHE STRING
    "Where the systemd user units go, below the prefix (default: lib/systemd/user, or share/systemd/user when the prefix is ~/.local)")
configure_file(${PROJECT_SOURCE_DIR}/cmake/install_user_units.cmake.in ${PROJECT_BINARY_DIR}/install_user_units.cmake @ONLY)
install(SCRIPT ${PROJECT_BINARY_DIR}/install_user_units.cmake)

set(TALLYFEN_MAINTAINER "Tallyfen maintainers <maintainers@tallyfen.example>"
    CACHE STRING "The Maintainer field of the Debian package: NAME <ADDRESS>")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tallyfen)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${TALLYFEN_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "count the messages in a POP3 mailbox and list the bug reports")
# The first line of the Description is the summary above.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Tallyfen logs in to a POP3 mailbox, writes a time-stamped line with the
number of waiting messages, fetches only the header of every message, lists
each message whose subject marks it as a bug report, and logs out. It never
fetches message bodies and never deletes anything on the server.

It has a window, and a command-line check for scripts and cron jobs that can
list only the bug reports that are new since the last run and print JSON
Lines. It speaks TLS (pop3s and STLS), AUTH PLAIN, XOAUTH2 and OAUTHBEARER,
and reaches the server through SOCKS 4, 4A or 5 proxies. Accounts are kept
in a settings file; a systemd user timer checks an account every ten
minutes and shows new bug reports as desktop notifications, or a watcher
(tallyfen --watch, IMAP IDLE) announces each within a second of its
arrival.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${TALLYFEN_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                                WORLD_READ WORLD_EXECUTE)
include(CPack)
