# Install layout and the Debian package.
#
#   cmake --install build --prefix /tmp/md     # bin/, share/morrowdesk/, desktop integration
#   cmake --build build --target package_deb   # build/packages/morrowdesk_<version>_<arch>.deb
#
# The executable finds what ships beside it through platform::resource_root():
# <prefix>/share/morrowdesk holds resources/ (and scraper-sidecar/ once it exists), mirroring the
# build tree where both sit beside the executable. Nothing here runs in the default build.

include(GNUInstallDirs)

set(MORROWDESK_PUBLISHER_URL "https://downloads.vellacor.example/mwd/" CACHE STRING
    "The publisher's downloads page (package homepage and AppStream URL)")
set(MORROWDESK_PACKAGE_MAINTAINER "Vellacor <packages@vellacor.example>" CACHE STRING
    "Maintainer field of the Debian package")

set(md_pkg_src ${CMAKE_SOURCE_DIR}/packaging)
set(md_pkg_gen ${CMAKE_BINARY_DIR}/packaging)
set(md_share ${CMAKE_INSTALL_DATADIR}/morrowdesk)
set(md_doc ${CMAKE_INSTALL_DOCDIR})

# The release date is the build number's day (YYMMDDHHMM, UTC).
string(REGEX MATCH "^([0-9][0-9])([0-9][0-9])([0-9][0-9])([0-9][0-9])([0-9][0-9])$" _md_bn
       "${MORROWDESK_BUILD_NUMBER}")
if(NOT _md_bn)
  message(FATAL_ERROR "MORROWDESK_BUILD_NUMBER must be ten digits YYMMDDHHMM")
endif()
set(MORROWDESK_RELEASE_DATE "20${CMAKE_MATCH_1}-${CMAKE_MATCH_2}-${CMAKE_MATCH_3}")
set(_md_release_time "${MORROWDESK_RELEASE_DATE} ${CMAKE_MATCH_4}:${CMAKE_MATCH_5}:00")
execute_process(COMMAND date -u -R -d "${_md_release_time} UTC"
                OUTPUT_VARIABLE MORROWDESK_RELEASE_RFC2822 OUTPUT_STRIP_TRAILING_WHITESPACE
                COMMAND_ERROR_IS_FATAL ANY)

set(md_metainfo app.morrowdesk.desktop.metainfo.xml)
configure_file(${md_pkg_src}/${md_metainfo} ${md_pkg_gen}/${md_metainfo} @ONLY)
configure_file(${md_pkg_src}/morrowdesk.1.in ${md_pkg_gen}/morrowdesk.1 @ONLY)

# Debian's copyright file: our licence followed by the open-source notices of what we embed.
set(_md_texts ${CMAKE_SOURCE_DIR}/resources/texts)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${_md_texts}/license.txt ${_md_texts}/oss-licenses.txt)
file(READ ${_md_texts}/license.txt _md_license)
file(READ ${_md_texts}/oss-licenses.txt _md_oss)
file(CONFIGURE OUTPUT ${md_pkg_gen}/copyright CONTENT
"Morrowdesk\nCopyright 2026 Vellacor\n\n${_md_license}\n\n${_md_oss}
On Debian systems the complete texts of the licences named above are in
/usr/share/common-licenses/: the GNU Lesser General Public License version 2 in
LGPL-2 and version 2.1 in LGPL-2.1, the GNU General Public License version 2 in
GPL-2, and the Apache License 2.0 in Apache-2.0.
" @ONLY)
file(CONFIGURE OUTPUT ${md_pkg_gen}/changelog CONTENT
"morrowdesk (${MORROWDESK_VERSION}) stable; urgency=medium

  * Release ${MORROWDESK_VERSION}, build ${MORROWDESK_BUILD_NUMBER}; the release notes are in
    the application's Help menu.

 -- ${MORROWDESK_PACKAGE_MAINTAINER}  ${MORROWDESK_RELEASE_RFC2822}
" @ONLY)

# ---- install rules ---------------------------------------------------------------------------

install(TARGETS morrowdesk RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(FILES ${CMAKE_SOURCE_DIR}/resources/texts/license.txt
        DESTINATION ${md_share}/resources/texts)
install(FILES ${MORROWDESK_SAMPLE_PORTFOLIO} DESTINATION ${md_share}/resources/portfolios)

# The sidecar script ships as a resource. Its node modules come with the downloaded runtime,
# so a development checkout's node_modules stays out.
if(EXISTS ${CMAKE_SOURCE_DIR}/scraper-sidecar)
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/scraper-sidecar/ DESTINATION ${md_share}/scraper-sidecar
          PATTERN node_modules EXCLUDE
          PATTERN test EXCLUDE
          PATTERN tests EXCLUDE)
endif()

install(FILES ${md_pkg_src}/app.morrowdesk.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${md_pkg_src}/app.morrowdesk.mime.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/mime/packages RENAME app.morrowdesk.xml)
install(FILES ${md_pkg_gen}/${md_metainfo} DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

set(md_icons ${CMAKE_INSTALL_DATADIR}/icons/hicolor)
foreach(size 16 24 32 48 64 128)
  install(FILES ${CMAKE_SOURCE_DIR}/icons/${size}x${size}.png
          DESTINATION ${md_icons}/${size}x${size}/apps RENAME morrowdesk.png)
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/icons/128x128@2x.png DESTINATION ${md_icons}/256x256/apps
        RENAME morrowdesk.png)
install(FILES ${CMAKE_SOURCE_DIR}/icons/icon.png DESTINATION ${md_icons}/512x512/apps
        RENAME morrowdesk.png)
install(FILES ${CMAKE_SOURCE_DIR}/icons/morrowdesk.svg DESTINATION ${md_icons}/scalable/apps)

# Manual page and Debian's documentation files, compressed as Debian policy asks (gzip -9n:
# no name or time stamp inside, so the package is reproducible).
install(FILES ${md_pkg_gen}/copyright DESTINATION ${md_doc})
install(CODE "
  set(md_dest \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
  foreach(pair \"${md_pkg_gen}/changelog|${md_doc}/changelog.gz\"
               \"${md_pkg_gen}/morrowdesk.1|${CMAKE_INSTALL_MANDIR}/man1/morrowdesk.1.gz\")
    string(REPLACE \"|\" \";\" pair \"\${pair}\")
    list(GET pair 0 from)
    list(GET pair 1 to)
    get_filename_component(dir \"\${md_dest}/\${to}\" DIRECTORY)
    file(MAKE_DIRECTORY \"\${dir}\")
    message(STATUS \"Installing: \${md_dest}/\${to}\")
    execute_process(COMMAND gzip -9n -c \"\${from}\" OUTPUT_FILE \"\${md_dest}/\${to}\"
                    COMMAND_ERROR_IS_FATAL ANY)
    file(CHMOD \"\${md_dest}/\${to}\" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endforeach()
")

# ---- Debian package (CPack) ------------------------------------------------------------------

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME morrowdesk)
set(CPACK_PACKAGE_VENDOR Vellacor)
set(CPACK_PACKAGE_VERSION ${MORROWDESK_VERSION})
set(CPACK_PACKAGE_CONTACT "${MORROWDESK_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "manage investment portfolios and retrieve quotes")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The summary above is the first line; this is the extended text below it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"Morrowdesk keeps a private investor's portfolio in a single file: it downloads
quotes, historical prices and statistics from web sources you describe,
records buys, sells, dividends and interest, and shows holdings, gains and
price charts.")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${MORROWDESK_PUBLISHER_URL}")
# dpkg-shlibdeps adds the libraries the executable links against; xdg-open opens links and files.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "xdg-utils")
# The self-updater installs a newer package through polkit (pkexec apt-get install).
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pkexec")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The executable is stripped into the package; its symbols go to morrowdesk-dbgsym (a .ddeb
# keyed by build id under /usr/lib/debug/.build-id/).
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
include(CPack)

add_custom_target(package_deb
  COMMAND ${CMAKE_CPACK_COMMAND} --config ${CMAKE_BINARY_DIR}/CPackConfig.cmake
  DEPENDS morrowdesk sample_portfolio
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
  COMMENT "Building the Debian package"
  USES_TERMINAL
  VERBATIM)

# Full RELRO for the shipped executable (lintian: hardening-no-bindnow); a link option only.
target_link_options(morrowdesk PRIVATE LINKER:-z,relro,-z,now)
