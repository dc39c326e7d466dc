# JUCE's modules compiled once into static libraries that the programs and
# the tests link, so that no target recompiles JUCE.
#
#   dorvel_juce_core  juce_core only, for DorvelMCP and its tests
#   dorvel_juce_gui   everything DorvelPatcher needs, with libcurl under juce::URL

set (DORVEL_JUCE_DEFINITIONS
    JUCE_STANDALONE_APPLICATION=1
    JUCE_WEB_BROWSER=0
    JUCE_DISPLAY_SPLASH_SCREEN=0
    JUCE_REPORT_APP_USAGE=0
    JUCE_USE_CAMERA=0
    JUCE_MODAL_LOOPS_PERMITTED=0)

function (dorvel_add_juce_library target)
    cmake_parse_arguments (ARG "" "" "MODULES;DEFINITIONS" ${ARGN})

    add_library (${target} STATIC)
    set_target_properties (${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)

    target_link_libraries (${target}
        PRIVATE ${ARG_MODULES}
        PUBLIC  juce::juce_recommended_config_flags)

    target_compile_definitions (${target} PUBLIC ${DORVEL_JUCE_DEFINITIONS} ${ARG_DEFINITIONS})

    # GNU ld for Windows takes minutes over unoptimised JUCE objects (tens of
    # thousands of sections); optimised ones link in seconds.
    if (MINGW)
        target_compile_options (${target} PRIVATE $<$<CONFIG:Debug>:-O1>)
    endif()

    # Code that links the library sees the same module headers and settings
    # that the library was compiled with.
    target_include_directories (${target}
        INTERFACE $<TARGET_PROPERTY:${target},INCLUDE_DIRECTORIES>)
    target_compile_definitions (${target}
        INTERFACE $<TARGET_PROPERTY:${target},COMPILE_DEFINITIONS>)
endfunction()

dorvel_add_juce_library (dorvel_juce_core
    MODULES juce::juce_core
    DEFINITIONS JUCE_USE_CURL=0)

dorvel_add_juce_library (dorvel_juce_gui
    MODULES juce::juce_core juce::juce_events juce::juce_data_structures
            juce::juce_graphics juce::juce_gui_basics juce::juce_gui_extra
            juce::juce_cryptography
    DEFINITIONS JUCE_USE_CURL=$<IF:$<PLATFORM_ID:Linux>,1,0>)

# On Windows JUCE uses WinINet and WinSock; Debian's JUCE has no bundled
# zlib, libpng or libjpeg, so the static ones that scripts/setup-windows builds
# are linked instead, and neither program needs a DLL of its own.
if (WIN32)
    find_package (ZLIB REQUIRED)
    find_package (PNG REQUIRED)
    find_package (JPEG REQUIRED)

    set (DORVEL_JUCE_WINDOWS_DEFINITIONS
        JUCE_USE_WIN_WEBVIEW2=0
        JUCE_INCLUDE_ZLIB_CODE=0
        JUCE_INCLUDE_PNGLIB_CODE=0
        JUCE_INCLUDE_JPEGLIB_CODE=0)

    target_compile_definitions (dorvel_juce_core PUBLIC ${DORVEL_JUCE_WINDOWS_DEFINITIONS})
    target_compile_definitions (dorvel_juce_gui  PUBLIC ${DORVEL_JUCE_WINDOWS_DEFINITIONS})

    target_link_libraries (dorvel_juce_core PUBLIC ZLIB::ZLIB)
    target_link_libraries (dorvel_juce_gui  PUBLIC PNG::PNG JPEG::JPEG ZLIB::ZLIB)
endif()

if (CMAKE_SYSTEM_NAME STREQUAL "Linux")
    target_link_libraries (dorvel_juce_gui PUBLIC juce::pkgconfig_JUCE_CURL_LINUX_DEPS)
    target_link_libraries (dorvel_juce_gui PUBLIC juce::pkgconfig_JUCE_IMG_LINUX_DEPS)
endif()
