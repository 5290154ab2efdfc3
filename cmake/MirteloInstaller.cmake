# The Windows installer: resources/windows/installer.nsi.in filled with the
# names and version, then compiled by Debian's makensis into
# build/windows/packages/Mirtelo-<version>-setup.exe, beside the build's
# Mirtelo.exe and the vendored WebView2Loader.dll.

find_program(MIRTELO_MAKENSIS makensis)
if(NOT MIRTELO_MAKENSIS)
  message(STATUS "makensis not found (Debian package nsis): no Windows installer")
  return()
endif()

set(MIRTELO_RUNTIME_DOWNLOAD_URL "https://developer.microsoft.com/en-us/microsoft-edge/webview2/")
set(MIRTELO_INSTALLER_PATH "${PROJECT_BINARY_DIR}/packages/${MIRTELO_PRODUCT_NAME}-${PROJECT_VERSION}-setup.exe")
set(MIRTELO_INSTALLER_EXE "$<TARGET_FILE:mirtelo>")
set(MIRTELO_INSTALLER_LOADER "${PROJECT_SOURCE_DIR}/third_party/webview2/x64/WebView2Loader.dll")
set(MIRTELO_INSTALLER_ICON "${PROJECT_SOURCE_DIR}/icons/icon.ico")

configure_file("${PROJECT_SOURCE_DIR}/resources/windows/installer.nsi.in"
  "${PROJECT_BINARY_DIR}/installer/installer.nsi.configured" @ONLY)
# The executable's path is known only at generation time.
file(GENERATE OUTPUT "${PROJECT_BINARY_DIR}/installer/installer.nsi"
  INPUT "${PROJECT_BINARY_DIR}/installer/installer.nsi.configured")

add_custom_command(
  OUTPUT "${MIRTELO_INSTALLER_PATH}"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${PROJECT_BINARY_DIR}/packages"
  COMMAND "${MIRTELO_MAKENSIS}" -V2 -NOCD "${PROJECT_BINARY_DIR}/installer/installer.nsi"
  DEPENDS mirtelo "${PROJECT_BINARY_DIR}/installer/installer.nsi" "${MIRTELO_INSTALLER_LOADER}" "${MIRTELO_INSTALLER_ICON}"
  WORKING_DIRECTORY "${PROJECT_BINARY_DIR}/installer"
  COMMENT "Making the Windows installer"
  VERBATIM)
add_custom_target(mirtelo_installer ALL DEPENDS "${MIRTELO_INSTALLER_PATH}")
