// Programs under test as child processes: standard output and standard
// error apart, a deadline after which the child is killed.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <sys/types.h>

namespace vexa::test {

struct Result {
    bool ended = false;  // false: killed at the deadline
    int status = -1;     // exit status
    std::string out, err;
};

class Child {
public:
    explicit Child(const std::vector<std::string>& args);
    ~Child();  // kills a child that still runs
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Collects output until the child ends or `timeout` passes; true when
    // it ended.
    bool wait(std::chrono::milliseconds timeout);
    // Collects output until standard output holds a whole first line.
    std::string first_line(std::chrono::milliseconds timeout);
    void signal(int sig);
    pid_t pid() const { return pid_; }
    const Result& result() const { return r_; }

private:
    bool pump(int timeout_ms);
    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    Result r_;
};

// Runs `args` to its end (killed after `timeout`).
Result run(const std::vector<std::string>& args, std::chrono::milliseconds timeout = std::chrono::milliseconds(20000));

}  // namespace vexa::test
