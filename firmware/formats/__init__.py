# SPDX-License-Identifier: BSD-2-Clause-Patent
"""The binary formats the firmware tools read and write: FFS files and their
sections, firmware volumes, PE32 and TE images. Each on-disk header is declared
once, with the names the PI and PE/COFF specifications give its fields, and read
and written through that declaration; FormatError is what every reader and
writer raises."""
