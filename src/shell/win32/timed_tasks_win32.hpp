#pragma once

// Tasks that run on the message-loop thread after a delay, each under the
// object that asked for it, which cancels them when it goes.

#include <chrono>
#include <functional>

namespace mirtelo::shell::win32 {

void run_later(void const* owner, std::chrono::milliseconds delay, std::function<void()> task);
void cancel_timed_tasks(void const* owner);

}
