// Our temporary files in flight, for a process that is told to stop: a
// transcript half written beside its original must not stay behind under a
// hidden name when the user presses Ctrl-C.
//
// The list is a fixed table of paths that a signal handler may read: adding
// and removing never allocate, and the handler only calls unlink.
#pragma once

namespace sorvat::files {

// Notes a temporary file by its path (copied; a path too long for the table,
// or a full table, is simply not noted).
void note_temporary(const char *path);
// Forgets it again: it was published under its final name or removed.
void forget_temporary(const char *path);

// From now on SIGINT, SIGTERM and SIGHUP remove every noted temporary and
// then end the process as the signal would have. A signal that was ignored
// when the process started (a command run with nohup) stays ignored.
void remove_temporaries_on_signals();

}  // namespace sorvat::files
