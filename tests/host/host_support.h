// Test support for the host backend: a PC on the host backend with a fresh
// home directory as drive H: (and the host root as C:), a stand-in for the
// executive's interceptor on vector 21h, a thread that requests attention
// once a condition holds, and the helper programs this test binary runs
// itself (helper_programs.cpp).
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/dos_api.h"
#include "platform/host/host_backend.h"
#include "platform/host/process_tree.h"
#include "platform/pc.h"

namespace kemo::test {

// The path of this test binary, which is also every helper program.
std::string helper_binary();
// The environment string that selects a helper mode.
std::string helper_mode(const std::string& mode);

// Stands where the executive's interceptor would: sees every request, ends
// the next program request with a code once told to (as the gate does for
// a pending abort), refuses every date and time change (FFh) as the guard
// refuses unguarded ones, and passes everything else to DOS.
class StandInInterceptor {
public:
    explicit StandInInterceptor(Pc& pc);

    // The next request (but a load-and-execute) becomes 4Ch with this code.
    void abort_next_request(uint8_t code) { abort_code_ = code; }
    // Runs inside every request before it is passed on.
    void on_request(std::function<void(Regs&)> hook) { hook_ = std::move(hook); }

    struct Seen {
        uint8_t function = 0;
        uint16_t dx = 0;
        uint16_t psp = 0;  // the current program's prefix when it came
    };
    std::vector<Seen> seen() const;
    size_t count(uint8_t function) const;

private:
    Pc& pc_;
    FarPtr dos_;
    std::atomic<int> abort_code_{-1};
    std::function<void(Regs&)> hook_;
    mutable std::mutex mutex_;
    std::vector<Seen> seen_;
};

// Runs an action on a thread of its own as soon as a condition holds
// (checked every few milliseconds, for at most a few seconds). When it
// never holds, every process below the test is killed instead.
class WhenReady {
public:
    WhenReady(std::function<bool()> ready, std::function<void()> action);
    ~WhenReady();
    bool fired() const { return fired_; }

private:
    std::atomic<bool> stop_{false}, fired_{false};
    std::thread thread_;
};

// Processes below the test process (not itself) whose executable's name is
// this, and
// whether a process sits in a sleep system call.
std::vector<pid_t> descendants_named(const std::string& name);
bool blocked_in_sleep(pid_t pid);
// The process tracing pid (its TracerPid), 0 for none.
pid_t tracer_of(pid_t pid);
// Whether a condition holds within a generous deadline (checked every few
// milliseconds).
bool comes_true(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(20));

class HostPcTest : public ::testing::Test {
protected:
    HostPcTest();
    ~HostPcTest() override;
    void SetUp() override;
    void TearDown() override;

    // 4Bh/00h from the root program: path and tail (a space usually leads
    // it). The environment is the root program's, with extra strings added.
    Status run(const std::string& dos_path, const std::string& tail = "",
               const std::vector<std::string>& extra_env = {});
    // 4Dh: the return code of the last program.
    uint8_t return_code() { return uint8_t(dos().return_code()); }
    std::string output() const;
    Dos dos() { return Dos(pc->machine); }
    const std::string& home() const { return home_; }
    void write_home_file(const std::string& name, const std::string& text, bool executable = false);

    // The environment of the root program.
    virtual std::vector<std::string> environment() const;

    std::string home_;
    HostBackend backend;
    std::unique_ptr<Pc> pc;
    uint16_t root_psp = 0;

private:
    mutable std::mutex output_mutex_;
    std::string output_;
};

}  // namespace kemo::test
