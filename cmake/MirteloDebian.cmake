# The Debian package, made by CPack's DEB generator from the install rules:
# the executable, the desktop entry and icons (src/CMakeLists.txt), and here
# what a Debian package carries besides: the AppStream metainfo, a manual
# page, the copyright file and the changelog. `cpack --preset deb` writes
# build/release/packages/mirtelo_<version>_amd64.deb.

include(GNUInstallDirs)

set(debian_dir "${PROJECT_BINARY_DIR}/debian")
string(TOUPPER "${MIRTELO_LINUX_EXECUTABLE_NAME}" MIRTELO_LINUX_EXECUTABLE_NAME_UPPER)
configure_file("${PROJECT_SOURCE_DIR}/resources/linux/metainfo.xml.in"
  "${debian_dir}/${MIRTELO_APP_IDENTIFIER}.metainfo.xml" @ONLY)
configure_file("${PROJECT_SOURCE_DIR}/resources/linux/copyright.in" "${debian_dir}/copyright" @ONLY)
configure_file("${PROJECT_SOURCE_DIR}/resources/linux/changelog.in" "${debian_dir}/changelog" @ONLY)
configure_file("${PROJECT_SOURCE_DIR}/resources/linux/mirtelo.1.in"
  "${debian_dir}/${MIRTELO_LINUX_EXECUTABLE_NAME}.1" @ONLY)

# Debian wants the manual page and the changelog compressed, reproducibly.
set(compressed)
foreach(file IN ITEMS changelog "${MIRTELO_LINUX_EXECUTABLE_NAME}.1")
  add_custom_command(
    OUTPUT "${debian_dir}/${file}.gz"
    COMMAND "${Python3_EXECUTABLE}" "${PROJECT_SOURCE_DIR}/cmake/gzip_n.py" "${debian_dir}/${file}" "${debian_dir}/${file}.gz"
    DEPENDS "${PROJECT_SOURCE_DIR}/cmake/gzip_n.py" "${debian_dir}/${file}"
    VERBATIM)
  list(APPEND compressed "${debian_dir}/${file}.gz")
endforeach()
add_custom_target(mirtelo_package_files ALL DEPENDS ${compressed})

set(doc_dir "${CMAKE_INSTALL_DATADIR}/doc/${MIRTELO_DEBIAN_PACKAGE_NAME}")
install(FILES "${debian_dir}/${MIRTELO_APP_IDENTIFIER}.metainfo.xml" DESTINATION "${CMAKE_INSTALL_DATADIR}/metainfo")
install(FILES "${debian_dir}/${MIRTELO_LINUX_EXECUTABLE_NAME}.1.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
install(FILES "${debian_dir}/copyright" "${debian_dir}/changelog.gz" DESTINATION "${doc_dir}")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME "${MIRTELO_DEBIAN_PACKAGE_NAME}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "${MIRTELO_PUBLISHER}")
set(CPACK_PACKAGE_CONTACT "${MIRTELO_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop client of the ${MIRTELO_PRODUCT_NAME} web service")
# Lines of at most 80 characters, as Debian's tools show them.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "${MIRTELO_PRODUCT_NAME} opens the ${MIRTELO_PRODUCT_NAME} web service in a window of its own: a"
  "built-in start page, then the service's sign-in page. The window stays on"
  "the service's own pages, and the sign-in is kept between runs."
  ""
  "One client runs per profile: starting it again brings the running window"
  "to the front.")
set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}/packages")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${MIRTELO_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${MIRTELO_SERVICE_ORIGIN}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# WebKitGTK only recommends the software GL driver, yet without it the web
# process cannot start on a machine without a GPU driver.
# The dictionaries of the service's users' two main languages: spell
# checking follows the session's languages and simply marks nothing
# without them, so they are offered, never required.
# The engine plays media through GStreamer, and Debian's base and good
# plug-ins alone play none of H.264, AAC, H.265 or AV1: libav brings the
# first three, the "bad" plug-ins AV1 (and Opus and the rest for
# MediaSource streams, whose parsers are there). Without them those
# videos and sounds do not play, and everything else works.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
  "libgl1-mesa-dri, hunspell-pt-br, hunspell-en-us, gstreamer1.0-libav, gstreamer1.0-plugins-bad")
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
include(CPack)
