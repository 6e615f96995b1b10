# Cross-compiles brevant for 64-bit Windows with Debian's mingw-w64.
# The -posix compilers are named on purpose: Debian points the plain names at the -win32 variant,
# whose libstdc++ has no std::thread, std::mutex or std::jthread.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(BREVANT_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${BREVANT_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${BREVANT_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${BREVANT_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${BREVANT_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${BREVANT_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

# Programs link the C and C++ runtimes and winpthreads statically, so they need only the DLLs
# that come with Windows.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

set(CMAKE_FIND_ROOT_PATH /usr/${BREVANT_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The cross-built libraries (scripts/windows/libs prints their folder) are searched like the
# toolchain's own.
set(BREVANT_WINDOWS_LIBS "" CACHE PATH "Folder of the cross-built RE2, ICU, OpenSSL and GoogleTest")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES BREVANT_WINDOWS_LIBS)
if(BREVANT_WINDOWS_LIBS)
  list(APPEND CMAKE_FIND_ROOT_PATH "${BREVANT_WINDOWS_LIBS}")
endif()
