#include "library/temporaries.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace sorvat::files {

namespace {

// A slot is free, being filled or cleared by its owner, or holds a path the
// stop may unlink. Only the owner that claimed a slot writes its path, and
// it does so while the slot is not `ready`.
enum : int { kFree = 0, kBusy = 1, kReady = 2 };

struct Slot {
  std::atomic<int> state{kFree};
  char path[PATH_MAX];
};

// As many temporaries as a process has in flight at once, with room to spare.
Slot g_slots[64];

// Held while a temporary is noted and made, and for good by the stop: a
// file is either made and noted before the stop looks, or never made.
std::mutex &making() {
  static std::mutex m;
  return m;
}

// The stop signals this process takes, and the mask it had before.
sigset_t g_taken;
sigset_t g_before;
std::atomic<bool> g_armed{false};    // called once
std::atomic<bool> g_blocked{false};  // the signals are blocked, g_before holds the mask

// Unlinking a temporary that was renamed into place a moment before is
// harmless: its hidden name no longer exists.
[[noreturn]] void remove_and_end(int sig) {
  // Never released: no thread makes a temporary from here on.
  making().lock();
  for (Slot &slot : g_slots) {
    // A slot is busy only for the moment another thread compares or fills
    // it (a forget looks at every slot it passes): wait until it settles.
    int state;
    while ((state = slot.state.load(std::memory_order_acquire)) == kBusy) ::sched_yield();
    if (state == kReady) ::unlink(slot.path);
  }
  // The signal now does what it would have done, with the status a shell
  // expects: pending for this thread, then let through.
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(sig, &action, nullptr);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  ::pthread_kill(::pthread_self(), sig);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::_exit(128 + sig);  // not reached
}

void *wait_for_stop(void *) {
  for (;;) {
    int sig = 0;
    if (::sigwait(&g_taken, &sig) == 0) remove_and_end(sig);
  }
  return nullptr;
}

}  // namespace

bool note_temporary(const char *path) {
  size_t length = std::strlen(path);
  if (length >= PATH_MAX) return false;
  for (Slot &slot : g_slots) {
    int expected = kFree;
    if (!slot.state.compare_exchange_strong(expected, kBusy, std::memory_order_acquire)) continue;
    std::memcpy(slot.path, path, length + 1);
    slot.state.store(kReady, std::memory_order_release);
    return true;
  }
  return false;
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

int create_noted(const char *path, int flags, mode_t mode) {
  std::lock_guard hold(making());
  // Noted before the name exists, so the file is never there unnoted. A
  // name that turns out to be taken is forgotten before the lock is let
  // go: the stop never sees it, and never removes another's file.
  if (!note_temporary(path) && g_blocked.load(std::memory_order_acquire)) {
    errno = ENFILE;
    return -1;
  }
  int fd = ::open(path, flags | O_CREAT | O_EXCL, mode);
  if (fd < 0) {
    int err = errno;
    forget_temporary(path);
    errno = err;
  }
  return fd;
}

void remove_temporaries_on_signals() {
  if (g_armed.exchange(true)) return;
  sigemptyset(&g_taken);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old;
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaddset(&g_taken, sig);
  }
  // Blocked before the waiting thread exists, so it starts with them
  // blocked too, as sigwait needs, and every later thread inherits the mask.
  ::pthread_sigmask(SIG_BLOCK, &g_taken, &g_before);
  pthread_attr_t attr;
  ::pthread_attr_init(&attr);
  ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t waiter;
  if (::pthread_create(&waiter, &attr, wait_for_stop, nullptr) != 0) {
    // No thread to take them: the signals end the process as before, and
    // temporaries in flight stay for the next start's tidy.
    ::pthread_sigmask(SIG_SETMASK, &g_before, nullptr);
  } else {
    g_blocked.store(true, std::memory_order_release);
  }
  ::pthread_attr_destroy(&attr);
}

bool signal_mask_for_children(sigset_t *mask) {
  if (!g_blocked.load(std::memory_order_acquire)) return false;
  *mask = g_before;
  return true;
}

}  // namespace sorvat::files
