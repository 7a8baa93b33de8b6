// Our temporary files in flight, for a process that is told to stop: a
// transcript half written beside its original must not stay behind under a
// hidden name when the user presses Ctrl-C.
//
// The list is a fixed table of paths: adding and removing never allocate.
// One thread of its own takes the stop signals (every other thread has them
// blocked), so it never interrupts a thread half-way through noting a file;
// and a temporary is made only through `create_noted`, which notes the name
// before the file exists under it and which the stop waits for, so no file
// can be made and not yet noted when the temporaries are removed.
#pragma once

#include <signal.h>
#include <sys/types.h>

namespace sorvat::files {

// Notes a temporary file by its path (copied). False when it could not be
// noted: a path too long for the table, or a full table.
bool note_temporary(const char *path);
// Forgets it again: it was published under its final name or removed.
void forget_temporary(const char *path);

// Creates `path` exclusively (O_CREAT | O_EXCL added to `flags`), noted as a
// temporary first. The descriptor, or -1 with errno set: EEXIST when the
// name is taken, ENFILE when the stop signals are taken and the file could
// not be noted (it would be left behind by a stop). Once a stop has begun,
// it never returns: the process is ending.
int create_noted(const char *path, int flags, mode_t mode);

// From now on SIGINT, SIGTERM and SIGHUP remove every noted temporary and
// then end the process as the signal would have. A signal that was ignored
// when the process started (a command run with nohup) stays ignored. Call it
// before the process makes any thread: the signals are blocked in the
// calling thread, and so in every thread made after it, and one thread of
// its own waits for them.
void remove_temporaries_on_signals();

// The signal mask the process had before `remove_temporaries_on_signals`
// blocked the stop signals, for programs it starts (a blocked mask would
// survive their exec and make them deaf to Ctrl-C). False when nothing was
// blocked: children then inherit the mask as it is.
bool signal_mask_for_children(sigset_t *mask);

}  // namespace sorvat::files
