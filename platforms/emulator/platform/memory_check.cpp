// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "memory_check.h"

#include "call_state.h"
#include "debug_console.h"
#include "event_report.h"
#include "memory_map.h"
#include "platform_image.h"
#include "run_end.h"

namespace platform {

namespace {

// Finds the bytes of guest memory that changed across the module's call. Regions is a sorted
// partition of [0, RamEnd) without gaps: BeginMemoryPlan starts it as free RAM, and MarkMemory
// cuts and relabels it. FillFreeMemory must follow the marks, then come SnapshotMemory, the call
// and CompareMemory; a region made Pattern after the fill would be compared with bytes it never
// received. Names is a separate list that only makes the reported place more exact.
constexpr unsigned kMaximumRegions = 40;
constexpr unsigned kMaximumNames = 24;
constexpr unsigned kReportedBytes = 16; // "stray:" lines; the summary counts them all
constexpr std::uint32_t kSnapshotSize = 128 * 1024;

struct Region {
  std::uint32_t Start, End;
  RegionKind Kind;
  const char *Name;
  std::uint32_t SnapshotOffset; // Copied: where its bytes are in the snapshot
};

struct NamedObject {
  std::uint32_t Start, Size;
  const char *Name;
};

// The comparison's own bookkeeping and the snapshot are call state: the
// snapshot is guarded by its checksum instead.
PLATFORM_CALL_STATE Region Regions[kMaximumRegions];
PLATFORM_CALL_STATE unsigned RegionCount;
PLATFORM_CALL_STATE NamedObject Names[kMaximumNames];
PLATFORM_CALL_STATE unsigned NameCount;
PLATFORM_CALL_STATE std::uint8_t Snapshot[kSnapshotSize];
PLATFORM_CALL_STATE std::uint32_t SnapshotUsed;
PLATFORM_CALL_STATE std::uint32_t SnapshotSum;
PLATFORM_CALL_STATE std::uint32_t ChangedBytes;
PLATFORM_CALL_STATE std::uint32_t ComparedBytes;

// The pattern of free RAM: every aligned word a function of its address,
// so a byte that moved or was written is seen with what it held.
inline std::uint32_t PatternWord(std::uint32_t Address) {
  // Multiplying by an odd constant is one-to-one modulo 2^32, and so is the XOR, so no two word
  // addresses share a pattern.
  return (Address * 0x9E3779B1u) ^ 0xA5C3E187u;
}
// Little-endian view of the same word, so that byte and word accesses agree: the byte at 0x1002 is
// bits 16 to 23 of the word for 0x1000.
inline std::uint8_t PatternByte(std::uint32_t Address) {
  return static_cast<std::uint8_t>(PatternWord(Address & ~3u) >> (8 * (Address & 3)));
}

// Volatile keeps each load and store in place, since this memory changes in ways the compiler
// cannot see.
inline volatile std::uint8_t *Byte(std::uint32_t Address) {
  return reinterpret_cast<volatile std::uint8_t *>(Address);
}
inline volatile std::uint32_t *Word(std::uint32_t Address) {
  return reinterpret_cast<volatile std::uint32_t *>(Address);
}

[[noreturn]] void PlanTooLarge(const char *What) {
  EndRunWithText(RunEnd::Abnormal, "refused the memory comparison has no room for ", What);
}

// Cuts the region that has At strictly inside, so that At starts the second part: [0, 0x1000) cut
// at 0x400 becomes [0, 0x400) and [0x400, 0x1000). An existing boundary or an address outside the
// plan changes nothing and uses no entry.
void Split(std::uint32_t At) {
  for (unsigned Index = 0; Index < RegionCount; ++Index) {
    Region &Found = Regions[Index];
    if (At <= Found.Start || At >= Found.End) {
      continue;
    }
    if (RegionCount == kMaximumRegions) {
      PlanTooLarge("more regions");
    }
    // Moves entries from the end down, so that none is overwritten before it is copied. Entry
    // Index stays put, which keeps Found valid for the copy below.
    for (unsigned Move = RegionCount; Move > Index + 1; --Move) {
      Regions[Move] = Regions[Move - 1];
    }
    Regions[Index + 1] = Found;
    Regions[Index].End = At;
    Regions[Index + 1].Start = At;
    ++RegionCount;
    return;
  }
}

// A report value is one word: the name's spaces become underscores.
void PrintName(const char *Name) {
  for (; *Name != '\0'; ++Name) {
    PrintChar(*Name == ' ' ? '_' : *Name);
  }
}

void PrintPlace(std::uint32_t Address, const Region &Where) {
  EventText("where", "");
  for (unsigned Index = 0; Index < NameCount; ++Index) {
    // One unsigned comparison checks both bounds, as an address below Start wraps to a huge value.
    // The first match wins, so of two overlapping names the earlier one is reported.
    if (Address - Names[Index].Start < Names[Index].Size) {
      PrintName(Names[Index].Name);
      PrintChar('+');
      PrintHex(Address - Names[Index].Start, 4);
      return;
    }
  }
  PrintName(Where.Name);
}

void ReportChanged(std::uint32_t Address, std::uint8_t Was, const Region &Where) {
  // Read once, so that the value compared is also the value printed.
  const std::uint8_t Now = *Byte(Address);
  if (Now == Was) {
    return;
  }
  if (ChangedBytes < kReportedBytes) {
    Print("stray:");
    EventHex32("address", Address);
    EventHex8("old", Was);
    EventHex8("new", Now);
    PrintPlace(Address, Where);
    EndEvent();
  }
  ++ChangedBytes;
}

void ComparePattern(const Region &Free) {
  std::uint32_t Address = Free.Start;
  for (; Address < Free.End && (Address & 3) != 0; ++Address) {
    ReportChanged(Address, PatternByte(Address), Free);
  }
  // Written as a difference because Address + 4 could wrap at the top of the address space;
  // Address never exceeds Free.End here.
  for (; Free.End - Address >= 4; Address += 4) {
    // Compares whole words for speed and looks at single bytes only where a word differs.
    if (*Word(Address) != PatternWord(Address)) {
      for (unsigned Offset = 0; Offset < 4; ++Offset) {
        ReportChanged(Address + Offset, PatternByte(Address + Offset), Free);
      }
    }
  }
  for (; Address < Free.End; ++Address) {
    ReportChanged(Address, PatternByte(Address), Free);
  }
}

std::uint32_t SnapshotChecksum() {
  std::uint32_t Sum = 0;
  for (std::uint32_t Index = 0; Index < SnapshotUsed; ++Index) {
    // Rotating left by 5 before each XOR makes a byte's position count, so swapped bytes generally
    // change the sum too.
    Sum = ((Sum << 5) | (Sum >> 27)) ^ Snapshot[Index];
  }
  return Sum;
}

} // namespace

void BeginMemoryPlan(std::uint32_t RamEnd) {
  Regions[0] = {0, RamEnd, RegionKind::Pattern, "free RAM", 0};
  RegionCount = 1;
  NameCount = 0;
  MarkMemory(MapFigure(VgaHoleStart), MapFigure(VgaHoleEnd), RegionKind::Skipped, "VGA hole");
}

// After the two cuts each region lies wholly inside or wholly outside the range, so whole entries
// can be relabelled. The latest mark wins. Equal neighbours are not merged, so one call can add
// two entries towards kMaximumRegions.
void MarkMemory(std::uint32_t Start, std::uint32_t End, RegionKind Kind, const char *Name) {
  Split(Start);
  Split(End);
  for (unsigned Index = 0; Index < RegionCount; ++Index) {
    Region &Found = Regions[Index];
    if (Found.Start >= Start && Found.End <= End) {
      Found.Kind = Kind;
      Found.Name = Name;
    }
  }
}

void MarkPlatformMemory() {
  const auto Start = reinterpret_cast<std::uint32_t>(PlatformImageStart);
  MarkMemory(Start, reinterpret_cast<std::uint32_t>(PlatformImageEnd), RegionKind::Copied,
             "the platform's data");
  // Must come after the mark above: in the reverse order the call state would become Copied again,
  // and the platform's own bookkeeping would show up as changes.
  MarkMemory(reinterpret_cast<std::uint32_t>(CallStateStart),
             reinterpret_cast<std::uint32_t>(CallStateEnd), RegionKind::Skipped,
             "the platform's call state");
  NameMemory(Start, reinterpret_cast<std::uint32_t>(PlatformCodeEnd) - Start,
             "the platform's code");
}

void NameMemory(std::uint32_t Start, std::uint32_t Size, const char *Name) {
  if (NameCount == kMaximumNames) {
    PlanTooLarge("more names");
  }
  Names[NameCount++] = {Start, Size, Name};
}

// Overwrites whatever is still marked Pattern, so memory with content must have been marked
// otherwise by now.
void FillFreeMemory() {
  for (unsigned Index = 0; Index < RegionCount; ++Index) {
    const Region &Free = Regions[Index];
    if (Free.Kind != RegionKind::Pattern) {
      continue;
    }
    std::uint32_t Address = Free.Start;
    for (; Address < Free.End && (Address & 3) != 0; ++Address) {
      *Byte(Address) = PatternByte(Address);
    }
    for (; Free.End - Address >= 4; Address += 4) {
      *Word(Address) = PatternWord(Address);
    }
    for (; Address < Free.End; ++Address) {
      *Byte(Address) = PatternByte(Address);
    }
  }
}

extern "C" void SnapshotMemory(std::uint32_t ArgumentsStart, std::uint32_t ArgumentsSize) {
  // Marked before the copy loop, so that the stack in use, this function's frame included, is
  // neither copied nor compared.
  MarkMemory(reinterpret_cast<std::uint32_t>(PlatformStackBottom), ArgumentsStart + ArgumentsSize,
             RegionKind::Skipped, "the module's stack");
  // Above the arguments lie the frames of the platform that called the entry point.
  NameMemory(ArgumentsStart + ArgumentsSize,
             reinterpret_cast<std::uint32_t>(PlatformStackTop) - (ArgumentsStart + ArgumentsSize),
             "the caller's stack frames");
  SnapshotUsed = 0;
  for (unsigned Index = 0; Index < RegionCount; ++Index) {
    Region &Content = Regions[Index];
    if (Content.Kind != RegionKind::Copied) {
      continue;
    }
    const std::uint32_t Size = Content.End - Content.Start;
    // SnapshotUsed never exceeds kSnapshotSize, so the subtraction cannot wrap. With 0x1F000 bytes
    // used, 0x1000 more still fit and 0x1001 do not.
    if (Size > kSnapshotSize - SnapshotUsed) {
      PlanTooLarge(Content.Name);
    }
    Content.SnapshotOffset = SnapshotUsed;
    for (std::uint32_t Offset = 0; Offset < Size; ++Offset) {
      Snapshot[SnapshotUsed + Offset] = *Byte(Content.Start + Offset);
    }
    SnapshotUsed += Size;
  }
  SnapshotSum = SnapshotChecksum();
}

extern "C" void CompareMemory() {
  ChangedBytes = 0;
  ComparedBytes = 0;
  for (unsigned Index = 0; Index < RegionCount; ++Index) {
    const Region &Checked = Regions[Index];
    if (Checked.Kind == RegionKind::Pattern) {
      ComparePattern(Checked);
    } else if (Checked.Kind == RegionKind::Copied) {
      for (std::uint32_t Offset = 0; Offset < Checked.End - Checked.Start; ++Offset) {
        ReportChanged(Checked.Start + Offset, Snapshot[Checked.SnapshotOffset + Offset], Checked);
      }
    } else {
      continue;
    }
    ComparedBytes += Checked.End - Checked.Start;
  }
  Print("memory:");
  EventDecimal("compared", ComparedBytes);
  EventDecimal("changed", ChangedBytes);
  // The sum is taken again over the same bytes. If it differs, the copy itself was written, and
  // "stray:" lines for Copied regions may stem from that and not from the memory compared.
  EventText("snapshot", SnapshotChecksum() == SnapshotSum ? "intact" : "written");
  EndEvent();
}

} // namespace platform
