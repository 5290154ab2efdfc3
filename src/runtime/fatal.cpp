#include "fatal.hpp"

#include "thread.hpp"

#include <cstdio>
#include <string>

namespace mirtelo::runtime {

void fatal(std::string_view message, std::source_location where)
{
    // One write, so that the report reaches a redirected stream whole even
    // when another thread is printing too.
    std::string report = "Mirtelo: fatal error on thread '";
    report += current_thread_name();
    report += "' at ";
    report += where.file_name();
    report += ':';
    report += std::to_string(where.line());
    report += ": ";
    report += message;
    report += '\n';
    std::fwrite(report.data(), 1, report.size(), stderr);
    std::fflush(stderr);
    fail_fast();
}

}
