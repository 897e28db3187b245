# What the two Windows console builds share, cross-compiled with Debian's
# mingw-w64 (its posix thread model) for CMAKE_SYSTEM_PROCESSOR, which the
# toolchain file that includes this one sets: x86_64 or i686.
set(CMAKE_SYSTEM_NAME Windows)
set(zelmoar_mingw ${CMAKE_SYSTEM_PROCESSOR}-w64-mingw32)
set(CMAKE_C_COMPILER ${zelmoar_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${zelmoar_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${zelmoar_mingw}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${zelmoar_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# No libstdc++, libgcc or winpthread DLL beside the .exe; no link time in
# its header, so that two builds of one commit are the same bytes.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,--no-insert-timestamp")
