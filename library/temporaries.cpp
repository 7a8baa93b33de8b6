#include "library/temporaries.h"

#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace sorvat::files {

namespace {

// A slot is free, being filled or cleared by its owner, or holds a path the
// handler may unlink. Only the owner that claimed a slot writes its path,
// and it does so while the slot is not `ready`.
enum : int { kFree = 0, kBusy = 1, kReady = 2 };

struct Slot {
  std::atomic<int> state{kFree};
  char path[PATH_MAX];
};

// As many temporaries as a process has in flight at once, with room to spare.
Slot g_slots[32];

// Unlinking a temporary that was renamed into place a moment before is
// harmless: its hidden name no longer exists.
void remove_and_reraise(int sig) {
  for (Slot &slot : g_slots)
    if (slot.state.load(std::memory_order_acquire) == kReady) ::unlink(slot.path);
  // The handler was installed to run once; the signal now does what it
  // would have done, with the status a shell expects.
  ::raise(sig);
}

}  // namespace

void note_temporary(const char *path) {
  size_t length = std::strlen(path);
  if (length >= PATH_MAX) return;
  for (Slot &slot : g_slots) {
    int expected = kFree;
    if (!slot.state.compare_exchange_strong(expected, kBusy, std::memory_order_acquire)) continue;
    std::memcpy(slot.path, path, length + 1);
    slot.state.store(kReady, std::memory_order_release);
    return;
  }
}

void forget_temporary(const char *path) {
  for (Slot &slot : g_slots) {
    int expected = kReady;
    // Claimed first, so that no other thread's note or forget races with the
    // comparison.
    if (!slot.state.compare_exchange_strong(expected, kBusy, std::memory_order_acquire)) continue;
    bool same = std::strcmp(slot.path, path) == 0;
    slot.state.store(same ? kFree : kReady, std::memory_order_release);
    if (same) return;
  }
}

void remove_temporaries_on_signals() {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old;
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = remove_and_reraise;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    ::sigaction(sig, &action, nullptr);
  }
}

}  // namespace sorvat::files
