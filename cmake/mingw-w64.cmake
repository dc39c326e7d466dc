# Cross-compiles the Windows x64 programs with Debian's mingw-w64 (the posix
# thread model, which std::thread and JUCE's threads need).
#
#   cmake -S . -B build-windows -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
#         -DDORVEL_MINGW_DEPS=<folder holding the static libpng and libjpeg>
#
# scripts/setup-windows does all of this.

set (CMAKE_SYSTEM_NAME Windows)
set (CMAKE_SYSTEM_PROCESSOR x86_64)

set (DORVEL_MINGW_TRIPLET x86_64-w64-mingw32)

set (CMAKE_C_COMPILER   ${DORVEL_MINGW_TRIPLET}-gcc-posix)
set (CMAKE_CXX_COMPILER ${DORVEL_MINGW_TRIPLET}-g++-posix)
set (CMAKE_RC_COMPILER  ${DORVEL_MINGW_TRIPLET}-windres)

# The image libraries are built by scripts/setup-windows into a folder of the
# build; try_compile projects read this file again and need to see it too.
list (APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES DORVEL_MINGW_DEPS)

set (CMAKE_FIND_ROOT_PATH /usr/${DORVEL_MINGW_TRIPLET})
if (DORVEL_MINGW_DEPS)
    list (APPEND CMAKE_FIND_ROOT_PATH "${DORVEL_MINGW_DEPS}")
endif()

set (CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set (CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set (CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set (CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# JUCE's CMake package is installed for the build machine; its tools (juceaide)
# run there, so the host's package serves the cross build unchanged.
if (NOT JUCE_DIR)
    file (GLOB DORVEL_HOST_JUCE_DIRS /usr/lib/*-linux-gnu/cmake/JUCE-*)
    if (DORVEL_HOST_JUCE_DIRS)
        list (GET DORVEL_HOST_JUCE_DIRS 0 DORVEL_HOST_JUCE_DIR)
        set (JUCE_DIR "${DORVEL_HOST_JUCE_DIR}" CACHE PATH "JUCE's CMake package of the build machine")
    endif()
endif()

# Link everything static, so the programs need no DLL beyond Windows' own.
set (ZLIB_USE_STATIC_LIBS ON)
set (CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Shipped programs carry no symbol tables (they would double their size).
set (CMAKE_EXE_LINKER_FLAGS_RELEASE_INIT "-s")
set (CMAKE_EXE_LINKER_FLAGS_MINSIZEREL_INIT "-s")
