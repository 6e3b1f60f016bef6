// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "scenario.h"

#include "debug_console.h"

namespace platform {

namespace {

// Turns the kernel command line into a Scenario and prints a Scenario back in the same key=value
// form. ParseScenario cuts the line into words, splits each at its '=' and hands key and value to
// ApplySetting, which picks the field and its parser. A Word is a pointer and a length into the
// command line, not a NUL-terminated copy, so the helpers work by length. Settings are applied in
// order: a repeated key overrides the earlier one, and a key left out keeps what the Scenario
// already held.
struct Word {
  const char *Start;
  unsigned Length;
};

bool Equals(Word Text, const char *Literal) {
  unsigned Index = 0;
  for (; Index < Text.Length; ++Index) {
    if (Literal[Index] != Text.Start[Index]) {
      return false;
    }
  }
  // The literal must end where the word does: "pcd" matches the first three characters of
  // "pcd_ppi", but the '_' that follows makes the result false. A literal shorter than the word
  // has already failed in the loop, at its NUL.
  return Literal[Index] == '\0';
}

// Decimal or 0x-prefixed hexadecimal, at most Bits wide.
bool ParseNumber(Word Text, unsigned Bits, std::uint64_t &Value) {
  unsigned Index = 0;
  unsigned Base = 10;
  // A bare "0x" is too short for the prefix, is read as decimal and fails at the 'x'.
  if (Text.Length > 2 && Text.Start[0] == '0' && (Text.Start[1] == 'x' || Text.Start[1] == 'X')) {
    Base = 16;
    Index = 2;
  }
  // Refuses an empty value, as in "pcd=", which would otherwise pass as 0.
  if (Index == Text.Length) {
    return false;
  }
  // Shifting a 64-bit value by 64 is undefined, so the full width has its own case; 32 bits give
  // 0xFFFFFFFF.
  const std::uint64_t Limit = Bits == 64 ? ~0ull : (1ull << Bits) - 1;
  Value = 0;
  for (; Index < Text.Length; ++Index) {
    const char C = Text.Start[Index];
    unsigned Digit;
    if (C >= '0' && C <= '9') {
      Digit = static_cast<unsigned>(C - '0');
    } else if (Base == 16 && C >= 'a' && C <= 'f') {
      Digit = static_cast<unsigned>(C - 'a' + 10);
    } else if (Base == 16 && C >= 'A' && C <= 'F') {
      Digit = static_cast<unsigned>(C - 'A' + 10);
    } else {
      return false;
    }
    std::uint64_t Shifted;
    // The builtins catch a wrap past 64 bits, the limit a narrower width. With 32 bits,
    // "4294967296" reaches 429496729 after nine digits, and 429496729 * 10 + 6 is one above the
    // limit. On failure Value may hold a partial result.
    if (__builtin_mul_overflow(Value, static_cast<std::uint64_t>(Base), &Shifted) ||
        __builtin_add_overflow(Shifted, static_cast<std::uint64_t>(Digit), &Value) ||
        Value > Limit) {
      return false;
    }
  }
  return true;
}

bool ParseNumber32(Word Text, std::uint32_t &Value) {
  std::uint64_t Wide;
  // Parsing into a local leaves the caller's field untouched when the text is refused.
  if (!ParseNumber(Text, 32, Wide)) {
    return false;
  }
  Value = static_cast<std::uint32_t>(Wide);
  return true;
}

bool ParsePresence(Word Text, bool &Present) {
  if (Equals(Text, "present")) {
    Present = true;
    return true;
  }
  if (Equals(Text, "absent")) {
    Present = false;
    return true;
  }
  return false;
}

// Yes is the word that stands for true; with any other word than these two, Value keeps what it
// had.
bool ParseChoice(Word Text, const char *Yes, const char *No, bool &Value) {
  if (Equals(Text, Yes)) {
    Value = true;
    return true;
  }
  if (Equals(Text, No)) {
    Value = false;
    return true;
  }
  return false;
}

bool ParseVariablePpiOffer(Word Text, VariablePpiOffer &Offer) {
  if (Equals(Text, "present")) {
    Offer = VariablePpiOffer::Present;
  } else if (Equals(Text, "absent")) {
    Offer = VariablePpiOffer::Absent;
  } else if (Equals(Text, "decoy")) {
    Offer = VariablePpiOffer::Decoy;
  } else {
    return false;
  }
  return true;
}

bool ParsePcdPpiOffer(Word Text, PcdPpiOffer &Offer) {
  if (Equals(Text, "present")) {
    Offer = PcdPpiOffer::Present;
  } else if (Equals(Text, "absent")) {
    Offer = PcdPpiOffer::Absent;
  } else if (Equals(Text, "null")) {
    Offer = PcdPpiOffer::Null;
  } else {
    return false;
  }
  return true;
}

// Returns false for an unknown key or a value that does not fit it.
bool ApplySetting(Word Key, Word Value, Scenario &Parsed) {
  if (Equals(Key, "boot_mode")) {
    return ParseNumber32(Value, Parsed.BootMode);
  }
  if (Equals(Key, "boot_mode_status")) {
    return ParseNumber32(Value, Parsed.BootModeStatus);
  }
  if (Equals(Key, "variable_ppi")) {
    return ParseVariablePpiOffer(Value, Parsed.VariablePpi);
  }
  if (Equals(Key, "variable")) {
    return ParsePresence(Value, Parsed.VariablePresent);
  }
  if (Equals(Key, "variable_size")) {
    // The field is stored before its range is tested, so a refused 17 is already in Parsed. A
    // Scenario is fit for use only if ParseScenario returned null.
    return ParseNumber32(Value, Parsed.VariableSize) && Parsed.VariableSize <= 16;
  }
  if (Equals(Key, "variable_status")) {
    return ParseNumber32(Value, Parsed.VariableStatus);
  }
  if (Equals(Key, "address")) {
    return ParseNumber32(Value, Parsed.Address);
  }
  if (Equals(Key, "pcd_ppi")) {
    return ParsePcdPpiOffer(Value, Parsed.PcdPpi);
  }
  if (Equals(Key, "pcd")) {
    return ParseNumber32(Value, Parsed.Pcd);
  }
  if (Equals(Key, "syscfg")) {
    return ParseNumber(Value, 64, Parsed.Syscfg);
  }
  // A key's position is its index in FixedMtrrs, so "mtrr_26e" fills element 2; ReportScenario
  // prints them in the same order.
  const char *const MtrrKeys[4] = {"mtrr_26c", "mtrr_26d", "mtrr_26e", "mtrr_26f"};
  for (unsigned Index = 0; Index < 4; ++Index) {
    if (Equals(Key, MtrrKeys[Index])) {
      return ParseNumber(Value, 64, Parsed.FixedMtrrs[Index]);
    }
  }
  if (Equals(Key, "interrupts")) {
    return ParseChoice(Value, "enabled", "disabled", Parsed.InterruptsEnabled);
  }
  if (Equals(Key, "idt")) {
    return ParseChoice(Value, "high", "low", Parsed.HighIdt);
  }
  if (Equals(Key, "services_below_idt")) {
    return ParseChoice(Value, "table", "null", Parsed.ServicesBelowIdt);
  }
  if (Equals(Key, "entries")) {
    return ParseNumber32(Value, Parsed.Entries) && Parsed.Entries >= 1 && Parsed.Entries <= 2;
  }
  if (Equals(Key, "image_memory")) {
    return ParseChoice(Value, "read-only", "ram", Parsed.ReadOnlyImage);
  }
  if (Equals(Key, "instruction_classes")) {
    return ParseChoice(Value, "checked", "unchecked", Parsed.InstructionsChecked);
  }
  return false;
}

const char *SkipSpaces(const char *Text) {
  while (*Text == ' ') {
    ++Text;
  }
  return Text;
}

// Moves Text past the word it returns. At the end of the line the word has length 0, which
// ParseScenario takes as its signal to stop; only spaces separate words, not tabs.
Word NextWord(const char *&Text) {
  Text = SkipSpaces(Text);
  Word Found{Text, 0};
  while (Text[Found.Length] != '\0' && Text[Found.Length] != ' ') {
    ++Found.Length;
  }
  Text += Found.Length;
  return Found;
}

} // namespace

const char *ParseScenario(const char *CommandLine, Scenario &Parsed) {
  const char *Cursor = CommandLine;
  NextWord(Cursor); // QEMU puts the kernel's file name first
  for (Word Setting = NextWord(Cursor); Setting.Length != 0; Setting = NextWord(Cursor)) {
    unsigned Equal = 0;
    // Stops at the first '=', so a later one belongs to the value. For "entries=2" Equal is 7 and
    // the length 9, which leaves a value of 9 - 7 - 1 = 1 character.
    while (Equal < Setting.Length && Setting.Start[Equal] != '=') {
      ++Equal;
    }
    const Word Key{Setting.Start, Equal};
    const Word Value{Setting.Start + Equal + 1,
                     Equal < Setting.Length ? Setting.Length - Equal - 1 : 0};
    // A word without '=' is refused before ApplySetting can see its Value, whose start then lies
    // beyond the word.
    if (Equal == Setting.Length || !ApplySetting(Key, Value, Parsed)) {
      // The result points into the command line and runs on past the bad word, so whoever prints
      // it must stop at the space, as EndRunQuoting does.
      return Setting.Start;
    }
  }
  return nullptr;
}

void ReportScenario(const Scenario &Parsed) {
  // Indexed by the enumerators' numeric values, so the names must keep the enumerators' order.
  const char *const VariablePpiNames[] = {"present", "absent", "decoy"};
  const char *const PcdPpiNames[] = {"present", "absent", "null"};
  Print("scenario: boot_mode=");
  PrintHex32(Parsed.BootMode);
  Print(" boot_mode_status=");
  PrintHex32(Parsed.BootModeStatus);
  Print(" variable_ppi=");
  Print(VariablePpiNames[static_cast<unsigned>(Parsed.VariablePpi)]);
  Print(Parsed.VariablePresent ? " variable=present" : " variable=absent");
  Print(" variable_size=");
  PrintDecimal(Parsed.VariableSize);
  Print(" variable_status=");
  PrintHex32(Parsed.VariableStatus);
  Print(" address=");
  PrintHex32(Parsed.Address);
  Print(" pcd_ppi=");
  Print(PcdPpiNames[static_cast<unsigned>(Parsed.PcdPpi)]);
  Print(" pcd=");
  PrintHex32(Parsed.Pcd);
  Print(" syscfg=");
  PrintHex64(Parsed.Syscfg);
  const char *const MtrrKeys[4] = {" mtrr_26c=", " mtrr_26d=", " mtrr_26e=", " mtrr_26f="};
  for (unsigned Index = 0; Index < 4; ++Index) {
    Print(MtrrKeys[Index]);
    PrintHex64(Parsed.FixedMtrrs[Index]);
  }
  Print(Parsed.InterruptsEnabled ? " interrupts=enabled" : " interrupts=disabled");
  Print(Parsed.HighIdt ? " idt=high" : " idt=low");
  Print(Parsed.ServicesBelowIdt ? " services_below_idt=table" : " services_below_idt=null");
  Print(" entries=");
  PrintDecimal(Parsed.Entries);
  Print(Parsed.ReadOnlyImage ? " image_memory=read-only" : " image_memory=ram");
  Print(Parsed.InstructionsChecked ? " instruction_classes=checked"
                                   : " instruction_classes=unchecked");
  PrintChar('\n');
}

} // namespace platform
