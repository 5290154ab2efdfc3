#pragma once

// Threads the client creates itself, and the names that fatal-error and
// stack-overflow reports print. One implementation per platform:
// thread_posix.cpp and thread_win32.cpp.

#include <cstddef>
#include <functional>
#include <string_view>

namespace mirtelo::runtime {

inline constexpr std::string_view MAIN_THREAD_NAME = "main";
inline constexpr std::string_view CONTEXT_THREAD_NAME = "app-context";

// Reserved, not committed: the operating system maps pages as they are used.
inline constexpr std::size_t CONTEXT_THREAD_STACK_SIZE = 8 * 1024 * 1024;

// Names the calling thread for the operating system (POSIX names are cut to
// 15 bytes) and for this process's own reports. Called first thing on every
// thread the client owns.
void set_current_thread_name(std::string_view name);

// The name given to the calling thread, or "<unnamed>". Safe to call from a
// signal handler.
char const* current_thread_name();

// Runs job on a new thread that carries the given name, a stack reservation
// of stack_size bytes and the stack-overflow reporter, and waits for it
// without a time limit. A thread that cannot be created or joined is a
// fatal error ("unable to create thread with 8MiB stack: ...", "failed to
// join on thread: ..."), so this returns only after job has run.
void run_on_named_thread(std::string_view name, std::size_t stack_size, std::function<void()> job);

}
