# Cross build for 64-bit Windows with mingw-w64 (the posix thread model, so
# std::thread and std::mutex work), every program linked statically (the
# static runtime alone would still need libwinpthread-1.dll), and programs
# run here through wine: ctest and test discovery go through the emulator.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TARVELON_MINGW x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${TARVELON_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TARVELON_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${TARVELON_MINGW}-windres)
set(CMAKE_AR ${TARVELON_MINGW}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${TARVELON_MINGW}-gcc-ranlib-posix CACHE FILEPATH "")

list(APPEND CMAKE_FIND_ROOT_PATH /usr/${TARVELON_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

find_program(TARVELON_WINE NAMES wine wine64)
if(TARVELON_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TARVELON_WINE})
endif()
