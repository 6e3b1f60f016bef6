# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The steps of ./test: each one's name, title, commands, the steps it needs first and how many cores it
keeps busy. The one place that names each step's command; "{jobs}" in a command is the step's share of
the cores, given to the runners that start several processes at once."""

from __future__ import annotations

import dataclasses

JOBS = "{jobs}"
# A step that builds with ninja, or runs a pool of QEMUs or workers, keeps this many cores busy at most;
# a step that can use every core the run has is given them all.
EVERY_CORE = 0


@dataclasses.dataclass(frozen=True)
class Step:
    name: str
    title: str
    commands: tuple[tuple[str, ...], ...]
    needs: tuple[str, ...] = ()
    cores: int = 1


def python(module: str, *arguments: str) -> tuple[str, ...]:
    return ("python3", "-B", "-m", module, *arguments)


def workflow(preset: str) -> tuple[str, ...]:
    return ("cmake", "--workflow", "--preset", preset)


# build/ia32 is written by the image build, the bundle and the real firmware's platform PEIM, in that
# order: one build at a time in one build tree. The bundle's workflow configures the tree again, after
# which the first build of the platform PEIM rewrites its dependency files: built last, it leaves the
# steps after them a tree that a build of it no longer changes (./run's check compares the tree's files
# before and after every command's --help). The steps after them only read it; ./run's check runs the
# image's and the emulator platform's builds again, which then have nothing to do.
STEPS = (
    Step("host", "host tests (32-bit x86 process)", (workflow("host"),), cores=EVERY_CORE),
    Step("host-sanitize", "host tests under UBSan and ASan", (workflow("host-sanitize"),), cores=EVERY_CORE),
    Step("ia32", "firmware image, FFS and INF", (workflow("ia32"),), cores=EVERY_CORE),
    Step("ia32-gcc", "the same sources through GCC and GNU ld (check image)", (workflow("ia32-gcc"),),
         cores=EVERY_CORE),
    Step("image-checks", "image, FFS and INF checks",
         (python("tests.image.run_image_checks", "build/ia32"),), needs=("ia32",), cores=2),
    Step("bundle", "the release bundle, built again in another directory: the same archive bytes, "
         "sha256sum -c inside",
         (workflow("bundle"), python("tests.bundle.run_bundle_checks")), needs=("ia32",), cores=2),
    Step("platform-peim", "the real firmware's platform PEIM, in the image's build",
         (("cmake", "--build", "build/ia32", "--target", "platform_peim"),), needs=("ia32", "bundle"),
         cores=EVERY_CORE),
    Step("edk2-bundle", "EDK II's own build takes the bundle: BaseTools from the EDK II tree, a minimal "
         "platform under both rules, VolInfo, UEFIExtract, five planted faults; the board cache shared by runs",
         (python("tests.edk2.check_bundle_build"),
          python("unittest", "-q", "tests.edk2.test_cache")),
         needs=("bundle",), cores=EVERY_CORE),
    Step("gcc-image-checks", "GCC image checks",
         (python("tests.image.run_image_checks", "--second-compiler", "build/ia32-gcc"),),
         needs=("ia32", "ia32-gcc")),
    # One unittest process running the tools it checks one at a time: one core.
    Step("insertion-tool", "firmware image insertion tool",
         (python("tests.firmware_tools.run_tests"),), needs=("ia32",)),
    Step("fuzz-insertion-tool", "the insertion tool under fuzzing (seeded)",
         (python("tests.firmware_tools.fuzz_insert_peim", "--jobs", JOBS),), needs=("ia32",), cores=8),
    Step("fuzz-packer", "the packer and the TE converter under fuzzing (seeded)",
         (python("tests.firmware_tools.fuzz_pe_tools", "--jobs", JOBS),), needs=("ia32",), cores=8),
    Step("size-report", "size and stack report",
         (python("scripts.size_report.size_report", "build/ia32"),), needs=("ia32", "ia32-gcc")),
    Step("emulator", "the shipped image through emulated S3 resumes (QEMU, AMD model)",
         (python("tests.emulator.run_scenarios", "--jobs", JOBS),), needs=("ia32",), cores=8),
    # The platform's own checks do not depend on the image: the step above runs them.
    Step("emulator-te", "the TE image through the same emulated S3 resumes",
         (python("tests.emulator.run_scenarios", "--jobs", JOBS, "--no-platform-checks",
                 "--image", "build/ia32/wake_up_type.te"),), needs=("ia32",), cores=8),
    Step("emulator-gcc", "the GCC image through the same emulated S3 resumes",
         (python("tests.emulator.run_scenarios", "--jobs", JOBS, "--no-platform-checks",
                 "--image", "build/ia32-gcc/wake_up_type.efi"),), needs=("ia32-gcc",), cores=8),
    Step("emulator-faults", "faulty images the emulator scenarios must fail",
         (python("tests.emulator.check_faulty_images"),), needs=("ia32",), cores=8),
    Step("real-firmware", "the module through real S3 resumes: the shipped FFS files (PE32 and TE) in "
         "Debian's ovmf-ia32 and ovmf, the bundle in OVMF built from EDK II (RELEASE and DEBUG)",
         (python("tests.real_firmware.run_scenarios", "--jobs", JOBS,
                 "--ffs", "build/ia32/wake_up_type.ffs", "--ffs", "build/ia32/wake_up_type_te.ffs"),),
         needs=("ia32", "platform-peim", "bundle"), cores=8),
    Step("real-firmware-faults", "faulty modules the real-firmware scenarios must fail",
         (python("tests.real_firmware.check_faulty_images", "--jobs", JOBS),),
         needs=("ia32", "platform-peim", "bundle"), cores=8),
    # One runner at a time, each stopped while its QEMU or its build runs: mostly waits, one core.
    Step("real-firmware-stop", "real-firmware runners stopped by a signal or their timeout leave nothing",
         (python("tests.real_firmware.check_runner_stop"),), needs=("ia32", "platform-peim", "bundle")),
    Step("run-command", "./run as a user meets it: options, limits, exit statuses, accounts, on both platforms",
         (python("tests.emulator.check_run_command", "--jobs", JOBS),),
         needs=("ia32", "bundle", "platform-peim", "emulator"), cores=4),
    Step("source-checks", "source checks", (("./scripts/check-sources.sh",),), needs=("host", "ia32")),
    Step("mutants", "rules the host tests must catch",
         (python("tests.mutants.run_mutants", "--jobs", JOBS),), cores=8),
)
