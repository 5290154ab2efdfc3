# The brotli decoder of the Windows build, compiled by the cross compiler
# from Debian's brotli source package. scripts/brotli-source.sh fetches and
# unpacks that package into the build folder; nothing of it is kept in the
# repository.

set(MIRTELO_BROTLI_SOURCE_DIR "${CMAKE_BINARY_DIR}/brotli-source/brotli" CACHE PATH
    "Unpacked Debian brotli source tree (scripts/brotli-source.sh DEST leaves it in DEST/brotli)")

if(NOT EXISTS "${MIRTELO_BROTLI_SOURCE_DIR}/c/include/brotli/decode.h")
  message(FATAL_ERROR
    "The brotli source tree is missing: ${MIRTELO_BROTLI_SOURCE_DIR}/c/include/brotli/decode.h "
    "does not exist. Fetch Debian's brotli source package first:\n"
    "  scripts/brotli-source.sh ${CMAKE_BINARY_DIR}/brotli-source\n"
    "or point MIRTELO_BROTLI_SOURCE_DIR at an unpacked tree.")
endif()

file(GLOB mirtelo_brotli_sources CONFIGURE_DEPENDS
  "${MIRTELO_BROTLI_SOURCE_DIR}/c/common/*.c"
  "${MIRTELO_BROTLI_SOURCE_DIR}/c/dec/*.c")
if(NOT mirtelo_brotli_sources)
  message(FATAL_ERROR "No decoder sources under ${MIRTELO_BROTLI_SOURCE_DIR}/c/{common,dec}")
endif()

# Someone else's code: built as it is, without our warning flags.
add_library(mirtelo_brotlidec STATIC ${mirtelo_brotli_sources})
target_include_directories(mirtelo_brotlidec SYSTEM PUBLIC "${MIRTELO_BROTLI_SOURCE_DIR}/c/include")
add_library(mirtelo::brotlidec ALIAS mirtelo_brotlidec)
unset(mirtelo_brotli_sources)
