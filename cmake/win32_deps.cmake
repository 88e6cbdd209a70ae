# What the Windows cross build takes from the host machine.

# Windows 10 and later, wide-character calls only.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NTDDI_VERSION=0x0A000006 UNICODE _UNICODE NOMINMAX)

# No debug information in the Windows executables: nothing reads it here,
# and under Wine a large executable is slow to start.
option(VELLORAN_WIN32_DEBUG_INFO "Keep debug information in the Windows build" OFF)
if(NOT VELLORAN_WIN32_DEBUG_INFO)
  add_compile_options(-g0)
  add_link_options(-s)
endif()

# nlohmann-json is header-only: its headers alone, in a folder of their own,
# since the host's /usr/include must not shadow MinGW's C library.
set(VELLORAN_NLOHMANN_INCLUDE /usr/include/nlohmann CACHE PATH "The host's nlohmann-json headers")
set(VELLORAN_WIN32_INCLUDE ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${VELLORAN_WIN32_INCLUDE})
if(NOT EXISTS ${VELLORAN_WIN32_INCLUDE}/nlohmann)
  file(CREATE_LINK ${VELLORAN_NLOHMANN_INCLUDE} ${VELLORAN_WIN32_INCLUDE}/nlohmann SYMBOLIC)
endif()
add_library(velloran_nlohmann_json INTERFACE)
target_include_directories(velloran_nlohmann_json SYSTEM INTERFACE ${VELLORAN_WIN32_INCLUDE})
add_library(nlohmann_json::nlohmann_json ALIAS velloran_nlohmann_json)

# The brotli decoder, built for the target from brotli's C sources
# (scripts/win32_deps.sh unpacks them); the encoder runs only in the host tool.
set(VELLORAN_BROTLI_SOURCE_DIR "" CACHE PATH "brotli's c/ folder (common, dec, include)")
if(NOT EXISTS "${VELLORAN_BROTLI_SOURCE_DIR}/dec/decode.c")
  message(FATAL_ERROR "VELLORAN_BROTLI_SOURCE_DIR must name brotli's c/ folder (scripts/win32_deps.sh)")
endif()
add_library(velloran_brotlidec STATIC
  ${VELLORAN_BROTLI_SOURCE_DIR}/common/constants.c
  ${VELLORAN_BROTLI_SOURCE_DIR}/common/context.c
  ${VELLORAN_BROTLI_SOURCE_DIR}/common/dictionary.c
  ${VELLORAN_BROTLI_SOURCE_DIR}/common/platform.c
  ${VELLORAN_BROTLI_SOURCE_DIR}/common/transform.c
  ${VELLORAN_BROTLI_SOURCE_DIR}/dec/bit_reader.c
  ${VELLORAN_BROTLI_SOURCE_DIR}/dec/decode.c
  ${VELLORAN_BROTLI_SOURCE_DIR}/dec/huffman.c
  ${VELLORAN_BROTLI_SOURCE_DIR}/dec/state.c)
target_include_directories(velloran_brotlidec SYSTEM PUBLIC ${VELLORAN_BROTLI_SOURCE_DIR}/include)

# Build-time tools run on the host: the asset embedder and the UTS #46 table
# generator come from a host build.
set(VELLORAN_HOST_EMBED_ASSETS "" CACHE FILEPATH "velloran_embed_assets built for the host")
if(NOT EXISTS "${VELLORAN_HOST_EMBED_ASSETS}")
  message(FATAL_ERROR "VELLORAN_HOST_EMBED_ASSETS must name the host build's velloran_embed_assets")
endif()
set(VELLORAN_HOST_IDNA_TABLES "" CACHE FILEPATH "velloran_idna_tables built for the host")
if(NOT EXISTS "${VELLORAN_HOST_IDNA_TABLES}")
  message(FATAL_ERROR "VELLORAN_HOST_IDNA_TABLES must name the host build's velloran_idna_tables")
endif()

# GoogleTest from Debian's sources, built with the cross compiler.
if(VELLORAN_TESTS)
  set(VELLORAN_GOOGLETEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest's sources")
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${VELLORAN_GOOGLETEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endif()

# Tests run under Wine in a prefix of this build's own, their output kept
# off the test runner's pipes (scripts/wine_run.sh says why).
set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/scripts/wine_run.sh --prefix ${CMAKE_BINARY_DIR}/wineprefix
    --capture)

