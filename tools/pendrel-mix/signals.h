// SIGINT, SIGTERM and SIGHUP end the tool cleanly: they are caught, the work stops
// at the next block, temporary files are removed and the exit code is 128 plus the
// signal's number.
#pragma once

namespace mix {

// Installs the handlers, without SA_RESTART so that a blocking read ends too, and
// ignores SIGXFSZ so that a file size limit fails a write with a message.
void CatchSignals();
// The signal caught, 0 for none.
int CaughtSignal();
// The exit code of a run that signal ended: 128 + its number.
inline int InterruptedExitCode() { return 128 + CaughtSignal(); }

}  // namespace mix
