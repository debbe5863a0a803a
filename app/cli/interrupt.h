// Ctrl-C, SIGTERM and SIGHUP: the handler only records the signal; the threads
// that wait (the main loop, a prompt reading the terminal) look at it.
#pragma once

namespace kavrix::cli {

// Installs the handler for SIGINT, SIGTERM and SIGHUP (POSIX). A second signal of the same
// kind ends the process the default way, so a stuck shutdown can still be
// interrupted. Also ignores SIGPIPE: a reader of stdout that goes away must
// not end a transfer halfway (the writes then just fail).
void InstallInterruptHandler();

// True once one of those signals arrived after InstallInterruptHandler.
bool Interrupted();

// The number of the signal that arrived (0 if none).
int InterruptSignal();

}  // namespace kavrix::cli
