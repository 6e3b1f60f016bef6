#!/bin/sh
# SPDX-License-Identifier: BSD-2-Clause-Patent
# Builds the bare-metal test platform: build/emulator/wake_up_type_platform.elf,
# a 32-bit multiboot kernel for qemu-system-i386 -kernel.
set -eu

root=$(cd "$(dirname "$0")/../../.." && pwd)
source_dir="$root/tests/platforms/emulator/platform"
out_dir="$root/build/emulator"
mkdir -p "$out_dir/obj" "$out_dir/generated"

# The classes of instructions the module may execute, from the table the
# image checks hold the image's disassembly to.
(cd "$root" && python3 -B -m tests.platforms.instruction_classes --header "$out_dir/generated/instruction_classes.h")

# i686-linux-gnu only for libstdc++'s freestanding headers (<cstdint>,
# <utility>); nothing of the C library or a runtime is linked.
cxx_flags="--target=i686-linux-gnu -march=i686 -std=c++20 -O2 -ffreestanding -fno-exceptions -fno-rtti
  -fno-pic -fno-stack-protector -fno-delete-null-pointer-checks -fno-threadsafe-statics -fno-asynchronous-unwind-tables
  -mno-mmx -mno-sse -mno-sse2 -mno-80387 -Wall -Wextra -Werror
  -I$source_dir -I$root -I$out_dir/generated"

objects=""
for source in "$source_dir"/*.cpp "$source_dir"/*.S; do
    object="$out_dir/obj/$(basename "$source").o"
    # shellcheck disable=SC2086
    clang++ $cxx_flags -c "$source" -o "$object"
    objects="$objects $object"
done
# shellcheck disable=SC2086
ld.lld -m elf_i386 -nostdlib -static -L "$source_dir" -T "$source_dir/link.ld" -o "$out_dir/wake_up_type_platform.elf" $objects

# Tiny PE32 images that misbehave on purpose: the scenario runner boots them
# to show that a hang, a fault or a broken calling convention never passes.
mkdir -p "$out_dir/checks"
for source in "$root"/tests/platforms/emulator/platform_checks/*.S; do
    name=$(basename "$source" .S)
    clang --target=i686-pc-windows-msvc -c "$source" -o "$out_dir/obj/check-$name.obj"
    lld-link /subsystem:efi_boot_service_driver /entry:CheckEntry /nodefaultlib /driver /safeseh:no /align:32 /filealign:32 \
        /out:"$out_dir/checks/$name.efi" "$out_dir/obj/check-$name.obj" >/dev/null
done
echo "$out_dir/wake_up_type_platform.elf"
