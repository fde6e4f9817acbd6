#pragma once
// Child processes measured as a whole: what the benchmark reports of a run is what the
// kernel accounted to the process that did it, and nothing of the benchmark's own.

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "base/unique_fd.hpp"

namespace tamrixisp::bench {

struct Usage {
    double cpu_seconds = 0;  // user and system time
    double peak_mib = 0;     // largest resident set
};

// A running child and the read end of a pipe on which it hands back its result text.
struct Child {
    pid_t pid;
    UniqueFd result;
};

// Forks; the child runs `work`, writes the text it returns and exits without unwinding the
// parent's state. The text must stay short enough to fit in a pipe.
Child fork_child(const std::function<std::string()>& work);
// Starts a program whose standard output is the result text.
Child spawn_child(const std::vector<std::string>& argv);

struct Reaped {
    pid_t pid;
    bool succeeded;  // exited with status 0
    Usage usage;
};

// Waits for the given child, or for any child when pid is -1.
Reaped reap(pid_t pid = -1);
// The result text of a child that has ended; closes the pipe.
std::string take_result(Child& child);

// Runs a program to its end and fails with Error, naming it, unless it succeeds.
void run_command(const std::vector<std::string>& argv);

// Own CPU time so far, for the share of a child's wall time that it computed.
double own_cpu_seconds();
// CPU time of every child that has ended and been waited for, so far.
double children_cpu_seconds();
double wall_seconds();

}  // namespace tamrixisp::bench
