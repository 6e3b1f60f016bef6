# SPDX-License-Identifier: BSD-2-Clause-Patent
# The same module sources through a second compiler: GCC for the IA-32 PE
# target (MinGW-w64's cross compiler), freestanding. The compiler only
# produces objects; GNU ld makes the EFI image (firmware/gcc/). Not shipped.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(WAKE_UP_TYPE_SECOND_COMPILER ON CACHE BOOL "Build the check image with GCC and GNU ld")
