#include "timed_tasks_win32.hpp"

#include "com_support.hpp"

#include <map>
#include <utility>

namespace mirtelo::shell::win32 {

namespace {

// Tasks that run on this thread after a delay. A thread timer's message
// carries nothing but its id, so the tasks wait here under it.
struct TimedTask {
    void const* owner;
    std::function<void()> task;
};

std::map<UINT_PTR, TimedTask>& timed_tasks()
{
    static std::map<UINT_PTR, TimedTask> tasks;
    return tasks;
}

void CALLBACK run_timed_task(HWND, UINT, UINT_PTR id, DWORD) noexcept
{
    KillTimer(nullptr, id);
    auto node = timed_tasks().extract(id);
    if (!node.empty())
        guarded_callback("a timed task", [&] { node.mapped().task(); });
}

}

void run_later(void const* owner, std::chrono::milliseconds delay, std::function<void()> task)
{
    if (UINT_PTR const id = SetTimer(nullptr, 0, static_cast<UINT>(delay.count()), run_timed_task))
        timed_tasks()[id] = TimedTask { owner, std::move(task) };
}

void cancel_timed_tasks(void const* owner)
{
    std::erase_if(timed_tasks(), [&](auto const& entry) {
        if (entry.second.owner != owner)
            return false;
        KillTimer(nullptr, entry.first);
        return true;
    });
}

}
