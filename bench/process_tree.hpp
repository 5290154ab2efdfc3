#pragma once

// One program's processes as /proc shows them at one moment: the program
// itself and everything it started (for the client, the engine's web and
// network processes), and what the kernel counts for each.

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace mirtelo::bench {

// `root` and its descendants.
inline std::vector<pid_t> process_tree(pid_t root)
{
    std::map<pid_t, pid_t> parent;
    if (DIR* proc = opendir("/proc")) {
        while (auto* entry = readdir(proc)) {
            char* end = nullptr;
            long const pid = std::strtol(entry->d_name, &end, 10);
            if (*end != '\0' || pid <= 0)
                continue;
            std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
            std::string line;
            if (!std::getline(stat, line))
                continue;
            // The command name in parentheses may hold anything; the fields
            // after the last ')' do not.
            auto const close = line.rfind(')');
            char state = 0;
            int ppid = 0;
            if (close != std::string::npos && std::sscanf(line.c_str() + close + 2, "%c %d", &state, &ppid) == 2)
                parent[static_cast<pid_t>(pid)] = ppid;
        }
        closedir(proc);
    }
    std::vector<pid_t> tree;
    for (auto const& [pid, ppid] : parent) {
        for (pid_t p = pid; p > 1;) {
            if (p == root) {
                tree.push_back(pid);
                break;
            }
            auto const it = parent.find(p);
            if (it == parent.end())
                break;
            p = it->second;
        }
    }
    return tree;
}

// Nanoseconds on a CPU of every thread of one process, from the
// scheduler's accounting: the work, which other load on the machine
// disturbs far less than the time.
inline double cpu_ns(pid_t pid)
{
    double total = 0;
    std::string const tasks = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* dir = opendir(tasks.c_str())) {
        while (auto* entry = readdir(dir)) {
            if (entry->d_name[0] == '.')
                continue;
            std::ifstream stat(tasks + "/" + entry->d_name + "/schedstat");
            double ns = 0;
            if (stat >> ns)
                total += ns;
        }
        closedir(dir);
    }
    return total;
}

inline long resident_kib(pid_t pid)
{
    std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// The process's share of the pages it maps, each shared page divided
// among the processes that map it.
inline long pss_kib(pid_t pid)
{
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(rollup, line))
        if (line.starts_with("Pss:"))
            return std::atol(line.c_str() + 4);
    return 0;
}

}
