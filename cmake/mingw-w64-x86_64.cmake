# Cross build for 64-bit Windows with Debian's MinGW-w64 (the posix thread model, which
# has std::thread). Libraries come from the folder in TELLUR_WINDOWS_DEPS, made by
# scripts/windows-deps.sh; nothing of the build machine's own libraries is ever taken.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TELLUR_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TELLUR_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TELLUR_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${TELLUR_MINGW}-windres)
set(CMAKE_AR ${TELLUR_MINGW}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${TELLUR_MINGW}-ranlib CACHE FILEPATH "")

if(DEFINED ENV{TELLUR_WINDOWS_DEPS} AND NOT TELLUR_WINDOWS_DEPS)
    set(TELLUR_WINDOWS_DEPS "$ENV{TELLUR_WINDOWS_DEPS}")
endif()
set(TELLUR_WINDOWS_DEPS "${TELLUR_WINDOWS_DEPS}" CACHE PATH
    "Prefix with the MinGW builds of libzstd and libsodium")

set(CMAKE_FIND_ROOT_PATH /usr/${TELLUR_MINGW} ${TELLUR_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One self-contained exe: the C and C++ runtimes and the thread library are linked in, so
# only DLLs of Windows itself are imported.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
