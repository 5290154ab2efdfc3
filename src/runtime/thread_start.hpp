#pragma once

// What the platform files share about threads the client starts: the job
// a new thread runs, and the one call that names a thread for the system.

#include <functional>
#include <string>
#include <string_view>

namespace mirtelo::runtime {

struct ThreadStart {
    std::string name;
    std::function<void()> job;
};

// Names the new thread, prepares its overflow reporter, then runs the job.
void run_thread_start(ThreadStart& start);

// Gives the calling thread its name in the operating system's own records
// (debuggers, crash reports). Failure changes nothing.
void set_os_thread_name(std::string_view name);

}
