#ifndef CORVANE_TESTS_SUPPORT_PROCESS_READS_H
#define CORVANE_TESTS_SUPPORT_PROCESS_READS_H

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>

namespace corvane::test {

// What this process has read through read calls so far, as the system counts it; reading the
// counts adds a few hundred bytes and a call or two.
struct ProcessReads {
    int64_t bytes = 0;
    int64_t calls = 0;
};

// Nothing where the system does not say (no /proc/self/io).
inline std::optional<ProcessReads> process_reads() {
    std::ifstream io("/proc/self/io");
    std::string key;
    int64_t value = 0;
    ProcessReads reads;
    int found = 0;
    while (io >> key >> value) {
        if (key == "rchar:") {
            reads.bytes = value;
            ++found;
        } else if (key == "syscr:") {
            reads.calls = value;
            ++found;
        }
    }
    return found == 2 ? std::optional<ProcessReads>(reads) : std::nullopt;
}

}  // namespace corvane::test

#endif
