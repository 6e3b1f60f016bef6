# SPDX-License-Identifier: BSD-2-Clause-Patent
# The emulator's bare-metal test platform: clang++ for 32-bit x86 ELF, a
# multiboot kernel for qemu-system-i386 -kernel (platforms/emulator/).
# i686-linux-gnu only for libstdc++'s freestanding headers (<cstdint>,
# <utility>); nothing of the C library or a runtime is linked. The assembly
# sources go through the same driver.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_CXX_FLAGS_INIT "--target=i686-linux-gnu")
set(CMAKE_ASM_COMPILER clang++)
set(CMAKE_ASM_FLAGS_INIT "--target=i686-linux-gnu")
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(WAKE_UP_TYPE_EMULATOR ON CACHE BOOL "Build the emulator's test platform instead of the host tests")
