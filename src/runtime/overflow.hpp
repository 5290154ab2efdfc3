#pragma once

// The stack-overflow reporter. A thread that runs off the end of its stack
// cannot report anything on that stack, so each thread gets room of its own
// for the report (an alternate signal stack on POSIX, a stack guarantee on
// Windows). The report is one line naming the thread; then the process ends.

namespace mirtelo::runtime {

// Installs the process-wide handler once and prepares the calling thread.
// run_on_named_thread calls it for the threads it creates; the process entry
// calls it for the main thread.
void install_stack_overflow_reporter();

}
