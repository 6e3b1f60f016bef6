// SPDX-License-Identifier: BSD-2-Clause-Patent
#include "dropped_writes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

namespace {

constexpr std::size_t MAXIMUM_BYTES = 64;
constexpr greg_t EFLAGS_TF = 0x100;

// The handlers' state, on a page of its own: never on the page they protect.
struct DropState {
  std::uintptr_t Page;
  std::size_t PageSize;
  std::uint8_t *Start;
  std::size_t Size;
  std::uint8_t Kept[MAXIMUM_BYTES];
  bool Stepping;
  unsigned Dropped;
  struct sigaction EarlierSegv;
  struct sigaction EarlierTrap;
};

DropState *State = nullptr;

void Protect(int Protection) {
  if (mprotect(reinterpret_cast<void *>(State->Page), State->PageSize, Protection) != 0) {
    static constexpr char Message[] = "dropped_writes: mprotect failed\n";
    (void)write(2, Message, sizeof Message - 1);
    _exit(3);
  }
}

// A store into the read-only page: let it run for one instruction.
void OnWriteFault(int Signal, siginfo_t *Info, void *Context) {
  const auto Address = reinterpret_cast<std::uintptr_t>(Info->si_addr);
  if (State->Stepping || Address < State->Page || Address - State->Page >= State->PageSize) {
    // Not a store this class drops: as if it were not there.
    sigaction(Signal, &State->EarlierSegv, nullptr);
    return;
  }
  std::memcpy(State->Kept, State->Start, State->Size);
  State->Stepping = true;
  Protect(PROT_READ | PROT_WRITE);
  static_cast<ucontext_t *>(Context)->uc_mcontext.gregs[REG_EFL] |= EFLAGS_TF;
}

// The store has been made: put the range's bytes back.
void OnStep(int Signal, siginfo_t * /*Info*/, void *Context) {
  if (!State->Stepping) {
    sigaction(Signal, &State->EarlierTrap, nullptr);
    return;
  }
  if (std::memcmp(State->Kept, State->Start, State->Size) != 0) {
    std::memcpy(State->Start, State->Kept, State->Size);
    ++State->Dropped;
  }
  State->Stepping = false;
  Protect(PROT_READ);
  static_cast<ucontext_t *>(Context)->uc_mcontext.gregs[REG_EFL] &= ~EFLAGS_TF;
}

void Install(int Signal, void (*Handler)(int, siginfo_t *, void *), struct sigaction *Earlier) {
  struct sigaction Action {};
  Action.sa_sigaction = Handler;
  Action.sa_flags = SA_SIGINFO;
  sigemptyset(&Action.sa_mask);
  ASSERT_EQ(sigaction(Signal, &Action, Earlier), 0);
}

} // namespace

DroppedWrites::DroppedWrites(void *Start, std::size_t Size) {
  const auto PageSize = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const auto First = reinterpret_cast<std::uintptr_t>(Start);
  EXPECT_EQ(State, nullptr) << "one range of dropped writes at a time";
  EXPECT_LE(Size, MAXIMUM_BYTES);
  EXPECT_EQ(First / PageSize, (First + Size - 1) / PageSize) << "the range crosses a page";
  void *Page = mmap(nullptr, PageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  EXPECT_NE(Page, MAP_FAILED);
  State = new (Page) DropState{};
  State->Page = First - First % PageSize;
  State->PageSize = PageSize;
  State->Start = static_cast<std::uint8_t *>(Start);
  State->Size = Size;
  Install(SIGSEGV, &OnWriteFault, &State->EarlierSegv);
  Install(SIGTRAP, &OnStep, &State->EarlierTrap);
  Protect(PROT_READ);
}

DroppedWrites::~DroppedWrites() {
  Protect(PROT_READ | PROT_WRITE);
  sigaction(SIGSEGV, &State->EarlierSegv, nullptr);
  sigaction(SIGTRAP, &State->EarlierTrap, nullptr);
  munmap(State, State->PageSize);
  State = nullptr;
}

unsigned DroppedWrites::Dropped() const {
  return State->Dropped;
}
