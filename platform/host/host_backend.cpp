#include "platform/host/host_backend.h"

#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/dos/clock.h"
#include "platform/host/process_command.h"
#include "platform/host/process_spawn.h"
#include "platform/host/process_tree.h"
#include "platform/host/child_reaper.h"
#include "platform/host/job_wait.h"
#include "platform/pc.h"

namespace kemo {

HostBackend::HostBackend() {
    become_child_subreaper();
    raise_descriptor_limit();
    attention_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    executive_end_ = [](uint8_t code) { std::exit(code); };
    // Without the right to set the clock a program cannot set it either, and
    // no filter is needed. Where the filter cannot be installed (a kernel
    // without it, or a filter with a listener already above this process)
    // the right goes, so that no program can ever change the clock.
    if (executive_may_set_clock()) {
        int error = 0;
        clock_guard_ = ClockGuard::of_this_process(!executive_may_filter_freely(), &error);
        if (!clock_guard_ && !give_up_clock_right())
            std::fprintf(stderr, "kemo: programs could set the clock: the clock filter failed (%s) and the right to set it cannot be given up\n",
                         std::strerror(error));
    }
}

HostBackend::~HostBackend() {
    if (attention_fd_ >= 0) ::close(attention_fd_);
    if (stop_fd_ >= 0) ::close(stop_fd_);
}

LocalMicros HostBackend::now() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    tm local{};
    ::localtime_r(&ts.tv_sec, &local);
    CivilTime c;
    c.year = uint16_t(local.tm_year + 1900);
    c.month = uint8_t(local.tm_mon + 1);
    c.day = uint8_t(local.tm_mday);
    c.hour = uint8_t(local.tm_hour);
    c.minute = uint8_t(local.tm_min);
    c.second = uint8_t(std::min(local.tm_sec, 59));  // a leap second reads as :59
    return micros_from_civil(c) + ts.tv_nsec / 1000;
}

LocalMicros HostBackend::steady_now() {
    timespec ts{};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    return LocalMicros(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

uint16_t HostBackend::check_loadable(const std::string& host_path) { return program_load_error(host_path); }

void HostBackend::attach(Pc& pc) {
    if (attached_ == &pc.machine) return;
    attached_ = &pc.machine;
    const int fd = attention_fd_;
    pc.machine.set_attention_hook([fd] {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
    });
    pc.machine.set_resident_ended_hook([this](uint16_t psp) { return resident_ended(psp); });
}

bool HostBackend::resident_ended(uint16_t psp) {
    if (!residents_.has(psp)) return false;
    const uint64_t events = ChildWatch::events();
    if (auto seen = resident_checks_.find(psp); seen != resident_checks_.end() && seen->second == events)
        return false;  // no child has ended since it was found running
    if (residents_.running(psp).empty()) {
        // Its recorded processes have ended; what they started is the
        // executive's child now, and is the prefix's from here on.
        for (pid_t child : running_children_of(::getpid()))
            if (!is_launch_root(child) && residents_.prefix_of_session(::getsid(child)) == psp)
                record_resident(psp, child, 0);
    }
    if (!residents_.running(psp).empty()) {
        resident_checks_[psp] = events;
        return false;
    }
    resident_checks_.erase(psp);
    for (pid_t pid : residents_.pids(psp)) {
        registry_.remove(pid);
        if (record_) record_->resident_ended(pid);
    }
    return true;
}

Status HostBackend::run_program(Pc& pc, const ProgramStart& start) {
    attach(pc);
    const Result<HostCommand> command = host_command(pc, start);
    if (!command) return command.status;

    Launch launch;
    launch.psp = start.psp_seg;
    launch.env_seg = start.env_seg;
    if (command.value.runs_nothing) {
        // The command interpreter with nothing to do ends at once.
        Regs end;
        end.ax = 0x4C00;
        raise_request(pc, launch, 0, end);
        return Status::success();
    }

    ChildWatch watch;  // from the fork on, this launch reaps
    SpawnPlan plan;
    plan.path = command.value.path;
    plan.argv = command.value.argv;
    plan.envp = command.value.envp;
    plan.directory = command.value.directory;
    // Ctrl-Z for the user's shells (from the idle screen or the break
    // prompt), never for a scheduled job: nothing would continue it.
    const bool job = launches_.empty() && current_job_ && current_job_() != 0;
    plan.suspend_key = command.value.interactive_shell && !job;
    bool forked = false;
    if (clock_guard_) clock_guard_->starting();
    const Result<SpawnedProgram> child = spawn_on_pty(plan, forked);
    if (forked) ++processes_started_;
    if (!child) {
        if (clock_guard_) clock_guard_->start_failed();
        return child.status;
    }

    launch.root = child.value.pid;
    if (clock_guard_) launch.clock_calls = clock_guard_->serve(launch.root);
    registry_.add(launch.root);
    launch.started = std::chrono::steady_clock::now();
    // A job is a program the idle loop starts, not one inside another.
    if (record_ && launches_.empty() && current_job_) launch.job = current_job_();
    if (launch.job) record_->job_started(launch.job, launch.root);
    launch.pty_master = child.value.pty_master;
    launch.start_modes = child.value.start_modes;
    launch.start_modes_known = child.value.start_modes_known;
    launches_.push_back(&launch);
    if (pty_hooks_.opened) pty_hooks_.opened(launch.pty_master);
    supervise(pc, launch);
    finish(pc, launch);
    launches_.pop_back();
    if (launches_.empty()) {
        // An attention that came after the end was for a program now gone.
        uint64_t count;
        [[maybe_unused]] const ssize_t n = ::read(attention_fd_, &count, sizeof count);
    }
    return Status::success();
}

void HostBackend::end_program(Pc&, uint8_t code, EndKind kind) {
    if (requests_.empty()) {
        // Whatever stayed resident unrecorded, or could not be released,
        // does not outlive the executive.
        for (uint16_t psp : residents_.prefixes()) release_program_block(psp);
        residents_.end_all();
        end_everything_below();
        registry_.clear();
        if (record_) record_->kemo_ended(end_reason_);
        executive_end_(code);
        return;
    }
    Request& r = *requests_.back();
    r.ended = true;
    r.code = code;
    r.kind = kind;
}

// Every process still below the executive: the subreaper receives every
// orphan of its programs' trees, so this is whatever they left that was not
// recorded (a job that left more than could be recorded, say).
void HostBackend::end_everything_below() {
    std::vector<pid_t> pids;
    for (pid_t child : children_of(::getpid()))
        for (pid_t p : process_tree(child)) pids.push_back(p);
    end_processes_found_now(pids, ResidentPrograms::GRACE);
}

Status HostBackend::release_program_block(uint16_t seg) {
    const std::vector<pid_t> before = residents_.pids(seg);
    const Status ended = residents_.end(seg);
    for (pid_t pid : before) {
        if (residents_.recorded(pid)) continue;  // could not be ended
        registry_.remove(pid);
        if (record_) record_->resident_ended(pid);
    }
    return ended;
}

bool HostBackend::is_launch_root(pid_t pid) const {
    for (const Launch* l : launches_)
        if (l->root == pid) return true;
    return false;
}

void HostBackend::record_resident(uint16_t psp, pid_t pid, uint8_t job) {
    if (residents_.recorded(pid)) return;
    residents_.record(psp, pid);
    registry_.add(pid);
    if (record_ && job) record_->resident_left(job, pid);
}

std::optional<pid_t> HostBackend::stop_job(uint8_t job, std::chrono::milliseconds patience) {
    std::unique_lock<std::mutex> lock(stop_mutex_);
    stop_wanted_ = job;
    stop_answer_.reset();
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(stop_fd_, &one, sizeof one);
    const bool answered = stop_answered_.wait_for(lock, patience, [this] { return stop_answer_.has_value(); });
    stop_wanted_ = 0;
    if (!answered) return std::nullopt;
    return stop_answer_;
}

void HostBackend::serve_stop_request() {
    uint64_t count;
    [[maybe_unused]] const ssize_t n = ::read(stop_fd_, &count, sizeof count);
    std::lock_guard<std::mutex> lock(stop_mutex_);
    if (stop_wanted_ == 0) return;
    // The job is the outermost launch; programs inside it (the break
    // prompt's shell) are not jobs.
    Launch* job = launches_.empty() ? nullptr : launches_.front();
    pid_t stopped = 0;
    if (job && job->job == stop_wanted_ && !job->root_ended) {
        job->stopped = true;
        begin_ending(*job, STOPPED_CODE);
        stopped = job->root;
    }
    stop_wanted_ = 0;
    stop_answer_ = stopped;
    stop_answered_.notify_all();
}

void HostBackend::use_registry(const std::string& path) {
    ProcessRegistry::end_recorded(path);
    registry_.open(path);
    tell_warden(path);
}

}  // namespace kemo
