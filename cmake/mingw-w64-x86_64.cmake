# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (GCC, POSIX thread model).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KORVALUME_MINGW_PREFIX x86_64-w64-mingw32)
# The POSIX thread model gives std::thread and std::mutex; the default Win32 model of
# GCC 12 lacks them. Fall back to the plain names where only those are installed.
find_program(CMAKE_C_COMPILER NAMES ${KORVALUME_MINGW_PREFIX}-gcc-posix ${KORVALUME_MINGW_PREFIX}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${KORVALUME_MINGW_PREFIX}-g++-posix ${KORVALUME_MINGW_PREFIX}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${KORVALUME_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${KORVALUME_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Tests run under Wine; try_run and add_test commands go through it.
find_program(KORVALUME_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(NOT KORVALUME_WINE)
  find_program(KORVALUME_WINE NAMES wine64 wine)
endif()
if(KORVALUME_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KORVALUME_WINE})
endif()
