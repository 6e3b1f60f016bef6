# SPDX-License-Identifier: BSD-2-Clause-Patent
# The firmware image: clang++ for the IA-32 PE/COFF target, freestanding. The
# compiler only produces objects; lld-link makes the EFI image (firmware/).
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_CXX_FLAGS_INIT "--target=i686-pc-windows-msvc")
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(WAKE_UP_TYPE_FIRMWARE ON CACHE BOOL "Build the firmware image instead of the host tests")
