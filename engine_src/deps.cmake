# Packages the engine links. Each family adds what it needs here.
find_package(PkgConfig REQUIRED)
# Samples: WAV decoding (libsndfile).
pkg_check_modules(SNDFILE REQUIRED IMPORTED_TARGET sndfile)
target_link_libraries(tovra_engine_obj PUBLIC PkgConfig::SNDFILE)

# Audio devices and MIDI ports.
pkg_check_modules(RTAUDIO REQUIRED IMPORTED_TARGET rtaudio)
pkg_check_modules(RTMIDI REQUIRED IMPORTED_TARGET rtmidi)
target_link_libraries(tovra_engine_obj PUBLIC PkgConfig::RTAUDIO PkgConfig::RTMIDI)

# Spectra (analyzers; the tests measure responses with it too): FFTW3 single precision.
pkg_check_modules(FFTW3F REQUIRED IMPORTED_TARGET fftw3f)
target_link_libraries(tovra_engine_obj PUBLIC PkgConfig::FFTW3F)

# OSC: oscpack splits received bundles and encodes the Server's messages.
find_library(OSCPACK_LIBRARY NAMES oscpack REQUIRED)
find_path(OSCPACK_INCLUDE_DIR NAMES oscpack/osc/OscReceivedElements.h REQUIRED)
target_include_directories(tovra_engine_obj SYSTEM PUBLIC ${OSCPACK_INCLUDE_DIR})
target_link_libraries(tovra_engine_obj PUBLIC ${OSCPACK_LIBRARY})

# MIDI Script: Lua 5.4 (C library; our own binding in src/dsp_midiscript).
pkg_check_modules(LUA54 REQUIRED IMPORTED_TARGET lua5.4)
target_link_libraries(tovra_engine_obj PUBLIC PkgConfig::LUA54)

# DSP Script: the ExprTk expression library, one header that
# scripts/setup.d/exprtk.sh unpacks from Debian's libvtk9-dev (not installed).
# Only dsp_script_voice.cpp sees it.
set(TOVRA_EXPRTK_DIR ${CMAKE_SOURCE_DIR}/third_party_fetched/exprtk)
if(NOT EXISTS ${TOVRA_EXPRTK_DIR}/vtkexprtk/exprtk.hpp)
  message(FATAL_ERROR "ExprTk is missing (${TOVRA_EXPRTK_DIR}/vtkexprtk/exprtk.hpp): "
                      "run scripts/setup.sh, or just scripts/setup.d/exprtk.sh, then configure again.")
endif()
set(TOVRA_EXPRTK_OPTIONS -isystem ${TOVRA_EXPRTK_DIR})
# The sanitizer build is optimised a little so that its tests run in
# reasonable time; this one source, the expression compiler, would then take
# many minutes to build, so it stays unoptimised there.
if(TOVRA_SANITIZE)
  list(APPEND TOVRA_EXPRTK_OPTIONS -O0)
endif()
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/src/dsp_script/dsp_script_voice.cpp
                            PROPERTIES COMPILE_OPTIONS "${TOVRA_EXPRTK_OPTIONS}")

# Audio Stream In: libcurl downloads, libmpg123 (feed mode) decodes MP3 and
# stb_vorbis's push decoder Ogg Vorbis. libcurl is loaded at run time when
# the first stream starts (modules/stream/curl_library.h), so only its
# headers are used here.
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(MPG123 REQUIRED IMPORTED_TARGET libmpg123)
pkg_check_modules(STB REQUIRED IMPORTED_TARGET stb)
target_include_directories(tovra_engine_obj SYSTEM PRIVATE $<TARGET_PROPERTY:PkgConfig::CURL,INTERFACE_INCLUDE_DIRECTORIES>)
target_compile_options(tovra_engine_obj PRIVATE $<TARGET_PROPERTY:PkgConfig::CURL,INTERFACE_COMPILE_OPTIONS>)
target_link_libraries(tovra_engine_obj PUBLIC PkgConfig::MPG123 PkgConfig::STB)
