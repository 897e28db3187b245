# The release build for Linux: one static binary. Against musl where its
# toolchain is installed (Debian's musl-tools): the smallest C runtime, and
# the fastest to start. Otherwise against glibc. The tool uses no C++
# library (no exceptions, RTTI or standard classes), so musl's gcc driver,
# which links none, builds it from the C++ sources.
find_program(ZELMOAR_MUSL_GCC musl-gcc)
if(ZELMOAR_MUSL_GCC)
  set(CMAKE_CXX_COMPILER ${ZELMOAR_MUSL_GCC})
  set(CMAKE_CXX_FLAGS_INIT "-nostdinc++")
endif()
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
