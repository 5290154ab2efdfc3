# What the Windows build adds: the brotli decoder built from source, and the
# image settings every Windows executable of the project is linked with.

include(MirteloBrotliSource)

# GUI subsystem 6.0 with no console, wide-character entry point, ASLR with
# high-entropy addresses, NX, terminal-server aware, 1 MiB / 4 KiB main
# stack. -static keeps libwinpthread, libstdc++ and libgcc out of the import
# table; ld only takes --stack through -Xlinker.
set(MIRTELO_WINDOWS_LINK_OPTIONS
  -municode -mwindows -static
  -Wl,--subsystem,windows:6.0
  -Wl,--major-os-version,6 -Wl,--minor-os-version,0
  -Wl,--dynamicbase -Wl,--high-entropy-va -Wl,--nxcompat -Wl,--tsaware
  "SHELL:-Xlinker --stack -Xlinker 0x100000,0x1000")

# Windows 10 headers, wide-character API names.
set(MIRTELO_WINDOWS_DEFINITIONS UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX
  _WIN32_WINNT=0x0A00 WINVER=0x0A00 NTDDI_VERSION=0x0A000000)

function(mirtelo_windows_executable target)
  target_link_options(${target} PRIVATE ${MIRTELO_WINDOWS_LINK_OPTIONS})
  target_compile_definitions(${target} PRIVATE ${MIRTELO_WINDOWS_DEFINITIONS})
endfunction()

# nlohmann-json is header-only, so the host's copy serves the cross compiler
# as it is. Its package names /usr/include as the include folder, which must
# never reach a cross compile (the host's C headers would shadow the Windows
# ones), so the target is defined here over a folder that holds only
# nlohmann/, and the package's own file then finds the target in place.
set(mirtelo_host_headers "${CMAKE_BINARY_DIR}/host-headers")
file(MAKE_DIRECTORY "${mirtelo_host_headers}")
if(EXISTS /usr/include/nlohmann AND NOT EXISTS "${mirtelo_host_headers}/nlohmann")
  file(CREATE_LINK /usr/include/nlohmann "${mirtelo_host_headers}/nlohmann" SYMBOLIC)
endif()
if(EXISTS "${mirtelo_host_headers}/nlohmann" AND EXISTS /usr/share/cmake/nlohmann_json/nlohmann_jsonConfig.cmake)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${mirtelo_host_headers}")
  set(nlohmann_json_DIR /usr/share/cmake/nlohmann_json CACHE PATH
      "The host's nlohmann-json package (header-only, shared with the cross build)")
endif()
unset(mirtelo_host_headers)

# The WebView2 SDK, vendored in third_party/webview2: its header (a system
# include, so that its own warnings stay out of ours) with the forwarding
# EventToken.h that mingw-w64 needs, and the vendor's loader DLL, which is
# loaded at run time and therefore never linked.
set(MIRTELO_WEBVIEW2_DIR "${PROJECT_SOURCE_DIR}/third_party/webview2")
set(MIRTELO_WEBVIEW2_LOADER "${MIRTELO_WEBVIEW2_DIR}/x64/WebView2Loader.dll")
add_library(mirtelo_webview2 INTERFACE)
target_include_directories(mirtelo_webview2 SYSTEM INTERFACE
  "${MIRTELO_WEBVIEW2_DIR}/include"
  "${PROJECT_SOURCE_DIR}/src/shell/win32/include")
add_library(mirtelo::webview2 ALIAS mirtelo_webview2)

# Puts WebView2Loader.dll beside the target's executable, which is where the
# client loads it from.
function(mirtelo_ship_webview2_loader target)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND "${CMAKE_COMMAND}" -E copy_if_different "${MIRTELO_WEBVIEW2_LOADER}" "$<TARGET_FILE_DIR:${target}>"
    VERBATIM)
endfunction()

# The executable's resources: the icon group, the version block and the
# manifest, from resources/mirtelo.rc.in filled with the names above and the
# project version. One .rc for all of them: icons from two compiled .rc
# files would both take the ids 1..6 and ld would write a broken tree.
function(mirtelo_windows_resources target)
  set(rc "${CMAKE_CURRENT_BINARY_DIR}/generated/mirtelo.rc")
  configure_file("${PROJECT_SOURCE_DIR}/resources/mirtelo.rc.in" "${rc}" @ONLY)
  target_sources(${target} PRIVATE "${rc}")
  # windres finds the files that the .rc names in its include folders.
  target_include_directories(${target} PRIVATE
    "$<$<COMPILE_LANGUAGE:RC>:${PROJECT_SOURCE_DIR}/resources;${PROJECT_SOURCE_DIR}/icons>")
  set_source_files_properties("${rc}" PROPERTIES OBJECT_DEPENDS
    "${PROJECT_SOURCE_DIR}/resources/app.manifest;${PROJECT_SOURCE_DIR}/icons/icon.ico")
endfunction()
