# Toolchain file for the Windows build: MinGW-w64 for x86-64 with POSIX threads (std::thread and
# std::mutex), linked statically so that no MinGW DLLs have to sit beside the programs.
#   cmake -S . -B build/windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(OMBREL_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${OMBREL_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${OMBREL_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${OMBREL_MINGW_TRIPLE}-windres)
set(CMAKE_MC_COMPILER ${OMBREL_MINGW_TRIPLE}-windmc)
set(CMAKE_OBJCOPY ${OMBREL_MINGW_TRIPLE}-objcopy CACHE FILEPATH "")
set(CMAKE_FIND_ROOT_PATH /usr/${OMBREL_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# zlib as a static archive: FindZLIB would otherwise take the DLL's import library.
set(ZLIB_USE_STATIC_LIBS ON)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# Windows 7 and later: the API the platform layer calls.
add_compile_definitions(_WIN32_WINNT=0x0601 WINVER=0x0601)
