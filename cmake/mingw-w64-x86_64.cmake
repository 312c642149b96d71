# Cross build for 64-bit Windows with Debian's MinGW-w64 (posix threads, for std::thread and
# std::mutex). Static runtime: the programs need no MinGW DLLs beside them.
# KASTREL_WINDOWS_DEPS names the folder scripts/windows-deps built the libraries into.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(KASTREL_MINGW_TRIPLE x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${KASTREL_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KASTREL_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KASTREL_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${KASTREL_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${KASTREL_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

if(NOT KASTREL_WINDOWS_DEPS AND DEFINED ENV{KASTREL_WINDOWS_DEPS})
    set(KASTREL_WINDOWS_DEPS $ENV{KASTREL_WINDOWS_DEPS})
endif()
# try_compile projects see the same folders.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KASTREL_WINDOWS_DEPS)
set(CMAKE_FIND_ROOT_PATH /usr/${KASTREL_MINGW_TRIPLE} ${KASTREL_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
