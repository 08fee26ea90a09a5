# The Debian package, made by CPack's DEB generator: `cmake --build <tree> --target package`,
# or scripts/package.sh, which builds it from a Release tree and checks it with lintian.
# The version is the project's (project() in the top CMakeLists.txt); package/changelog's latest
# entry has to name it.

file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/changelog latest LIMIT_COUNT 1)
if(NOT latest MATCHES "^pop3desk \\(${PROJECT_VERSION}\\) ")
    message(FATAL_ERROR "package/changelog begins with \"${latest}\": the project is at "
        "${PROJECT_VERSION}; add an entry for it")
endif()

include(GNUInstallDirs)
set(doc_dir ${CMAKE_INSTALL_DATADIR}/doc/pop3desk)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright DESTINATION ${doc_dir})
# A native package's changelog, compressed as Debian keeps it (no name or time in the header).
set(changelog_gz ${CMAKE_BINARY_DIR}/package/changelog.gz)
add_custom_command(OUTPUT ${changelog_gz}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/package
    COMMAND gzip -9 -n -c ${CMAKE_CURRENT_LIST_DIR}/changelog > ${changelog_gz}
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/changelog)
add_custom_target(package_changelog ALL DEPENDS ${changelog_gz})
install(FILES ${changelog_gz} DESTINATION ${doc_dir})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pop3desk)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "pop3desk maintainers <maintainers@pop3desk.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "POP3 mailbox worked by hand, showing every byte the server says")
set(CPACK_PACKAGE_DESCRIPTION [[
pop3desk is a desktop program for working a POP3 mailbox by hand: one
command per button (Connect, Login, LIST, TOP, RETR, DELE, QUIT, or any
command typed in), with every byte the server answers shown in the window,
unparsed, as Windows-1251 text; control bytes appear as visible stand-ins.

It reaches servers over POP3S and STLS with the certificate checked, and
signs in with USER/PASS, APOP, or SASL (PLAIN, LOGIN, CRAM-MD5,
SCRAM-SHA-1, SCRAM-SHA-256, XOAUTH2, OAUTHBEARER), with an OAuth2 sign-in
through the browser for the providers that demand it. Passwords and tokens
never appear in the transcript.]])
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION mail)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries the program links, from dpkg-shlibdeps (Qt's X11 platform plugin comes with
# libqt6gui6); beside them what Qt loads at run time: the SVG icon's image plugin, and
# (recommended) Qt's own texts in Russian and the transcript's font.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libqt6svg6")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt6-translations-l10n, fonts-dejavu-core")
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_STRIP_FILES ON)
# Directories as Debian has them, whatever the umask of the person building.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
    GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)
