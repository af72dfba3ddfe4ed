#include "platform/host/clock_filter.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/timex.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/host/process_tree.h"

namespace kemo {

namespace {

#if defined(__x86_64__)
constexpr uint32_t NATIVE_ARCH = AUDIT_ARCH_X86_64;
// x32 programs report the same architecture as x86-64 ones and differ by this bit in the call
// number, so the filter and classify must both strip it: 0x400000E3 becomes 227 again.
constexpr uint32_t X32_BIT = 0x40000000;
// The 32-bit system calls a 64-bit kernel also takes (int 80h).
constexpr uint32_t I386_STIME = 25, I386_SETTIMEOFDAY = 79, I386_ADJTIMEX = 124, I386_CLOCK_SETTIME = 264,
                   I386_CLOCK_ADJTIME = 343, I386_CLOCK_SETTIME64 = 404, I386_CLOCK_ADJTIME64 = 405;
#elif defined(__aarch64__)
constexpr uint32_t NATIVE_ARCH = AUDIT_ARCH_AARCH64;
#else
#error "the clock filter knows the system calls of x86-64 and aarch64 only"
#endif

// Read-only adjtimex modes: no change of the clock, no privilege needed.
bool modes_read_only(uint32_t modes) { return modes == 0 || modes == ADJ_OFFSET_SS_READ; }

// The kernel takes a clock id as an int: only the low 32 bits of the
// register count, so the decision must look at no more than those.
bool names_real_time(uint64_t clock_arg) { return int32_t(uint32_t(clock_arg)) == CLOCK_REALTIME; }

// Version 3 of the capability interface spreads each set over two 32-bit words: capability 25 is
// bit 25 of word 0. A failed query counts as not having the capability.
bool capability_effective(int cap) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    return (data[cap / 32].effective & (1u << (cap % 32))) != 0;
}

bool read_child_bytes(pid_t tid, uint64_t address, void* out, size_t size) {
    if (address == 0) return false;
    iovec local{out, size};
    iovec remote{reinterpret_cast<void*>(address), size};
    return ::process_vm_readv(tid, &local, 1, &remote, 1, 0) == ssize_t(size);
}

template <class T>
bool read_child(pid_t tid, uint64_t address, T& out) {
    return read_child_bytes(tid, address, &out, sizeof out);
}

bool write_child_bytes(pid_t tid, uint64_t address, const void* in, size_t size) {
    if (address == 0) return false;
    iovec local{const_cast<void*>(in), size};
    iovec remote{reinterpret_cast<void*>(address), size};
    return ::process_vm_writev(tid, &local, 1, &remote, 1, 0) == ssize_t(size);
}

// struct timex of the 32-bit system calls with 32-bit time (adjtimex and
// the first clock_adjtime of i386): every field 32 bits wide.
struct CompatTimex {
    uint32_t modes;
    int32_t offset, freq, maxerror, esterror, status, constant, precision, tolerance;
    int32_t time_sec, time_usec;
    int32_t tick, ppsfreq, jitter, shift, stabil, jitcnt, calcnt, errcnt, stbcnt, tai;
    int32_t pad[11];
};
static_assert(sizeof(CompatTimex) == 128, "the kernel's 32-bit timex is 128 bytes");

CompatTimex to_compat(const timex& t) {
    CompatTimex c{};
    c.modes = t.modes;
    c.offset = int32_t(t.offset);
    c.freq = int32_t(t.freq);
    c.maxerror = int32_t(t.maxerror);
    c.esterror = int32_t(t.esterror);
    c.status = t.status;
    c.constant = int32_t(t.constant);
    c.precision = int32_t(t.precision);
    c.tolerance = int32_t(t.tolerance);
    c.time_sec = int32_t(t.time.tv_sec);
    c.time_usec = int32_t(t.time.tv_usec);
    c.tick = int32_t(t.tick);
    c.ppsfreq = int32_t(t.ppsfreq);
    c.jitter = int32_t(t.jitter);
    c.shift = t.shift;
    c.stabil = int32_t(t.stabil);
    c.jitcnt = int32_t(t.jitcnt);
    c.calcnt = int32_t(t.calcnt);
    c.errcnt = int32_t(t.errcnt);
    c.stbcnt = int32_t(t.stbcnt);
    c.tai = t.tai;
    return c;
}

// What a trapped call means. The caller's memory may change under us at any
// time (another thread of it), so nothing read from it is ever handed back
// to the kernel to act on: a call that may go through (CONTINUE) is decided
// from its registers alone, an adjtimex or clock_adjtime of the real-time
// clock is carried out by the executive from the copy it read, and a change
// of the clock is answered by the executive.
ClockCall classify(const seccomp_notif& n) {
    ClockCall call;
    call.id = n.id;
    call.tid = pid_t(n.pid);
    const seccomp_data& d = n.data;
    auto sets = [&](std::optional<time_t> when = std::nullopt) {
        call.kind = ClockCall::Kind::SetsClock;
        call.requested = when;
    };
    auto adjusts = [&](uint64_t timex_address, ClockCall::Layout layout, bool by_clock_id) {
        call.address = timex_address;
        call.layout = layout;
        call.by_clock_id = by_clock_id;
        uint32_t modes = 0;  // the first field of struct timex, in both layouts
        if (!read_child(call.tid, timex_address, modes)) {
            call.kind = ClockCall::Kind::Faulty;
            return;
        }
        call.modes = modes;
        if (modes_read_only(modes)) call.kind = ClockCall::Kind::ReadsClock;
        else sets();
    };

    if (d.arch == NATIVE_ARCH) {
        long nr = d.nr;
#if defined(__x86_64__)
        nr &= ~long(X32_BIT);
#endif
        if (nr == __NR_clock_settime) {
            if (!names_real_time(d.args[0])) return call;
            timespec ts{};
            sets(read_child(call.tid, d.args[1], ts) ? std::optional<time_t>(ts.tv_sec) : std::nullopt);
        } else if (nr == __NR_settimeofday) {
            if (d.args[0] == 0 && d.args[1] == 0) return call;
            timeval tv{};
            sets(read_child(call.tid, d.args[0], tv) ? std::optional<time_t>(tv.tv_sec) : std::nullopt);
        } else if (nr == __NR_adjtimex) {
            adjusts(d.args[0], ClockCall::Layout::Native, false);
        } else if (nr == __NR_clock_adjtime) {
            if (names_real_time(d.args[0])) adjusts(d.args[1], ClockCall::Layout::Native, true);
        } else {
            sets();  // stime and the 64-bit-time variants of 32-bit systems
        }
        return call;
    }
#if defined(__x86_64__)
    if (d.arch == AUDIT_ARCH_I386) {
        switch (d.nr) {
            case I386_ADJTIMEX: adjusts(d.args[0], ClockCall::Layout::Compat32, false); break;
            case I386_CLOCK_ADJTIME:
                if (names_real_time(d.args[0])) adjusts(d.args[1], ClockCall::Layout::Compat32, true);
                break;
            case I386_CLOCK_ADJTIME64:
                if (names_real_time(d.args[0])) adjusts(d.args[1], ClockCall::Layout::Native, true);
                break;
            case I386_CLOCK_SETTIME:
            case I386_CLOCK_SETTIME64:
                if (names_real_time(d.args[0])) sets();
                break;
            default: sets(); break;
        }
        return call;
    }
#endif
    return call;
}

// Assembles the program in order: the sections by architecture, then finish. Jump offsets count
// from the instruction after the jump and have eight bits, so no distance may exceed 255.
struct FilterBuilder {
    std::vector<sock_filter> code;
    std::vector<size_t> to_notify;  // jumps whose true branch goes to the final notify

    void stmt(uint16_t op, uint32_t k) { code.push_back(sock_filter{op, 0, 0, k}); }
    void jump(uint16_t op, uint32_t k, uint8_t jt, uint8_t jf) { code.push_back(sock_filter{op, jt, jf, k}); }

    // if arch matches: trap the listed numbers (after masking), allow the rest
    void section(uint32_t arch, const std::vector<uint32_t>& numbers, uint32_t mask_off) {
        // Instructions to step over when the architecture differs: load the number, the optional
        // mask, one comparison per number, and the final allow. Four numbers with a mask give 1 +
        // 1 + 4 + 1 = 7, which lands on the next section's first load.
        const size_t body = 1 + (mask_off ? 1 : 0) + numbers.size() + 1;
        stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch));
        jump(BPF_JMP | BPF_JEQ | BPF_K, arch, 0, uint8_t(body));
        stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr));
        if (mask_off) stmt(BPF_ALU | BPF_AND | BPF_K, ~mask_off);
        for (uint32_t nr : numbers) {
            to_notify.push_back(code.size());
            jump(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 0);
        }
        stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    }

    void finish() {
        stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);  // any other architecture
        const size_t notify = code.size();
        stmt(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF);
        // With four native numbers on x86-64 the two sections take 9 and 11 instructions, so the
        // last allow is at 20 and notify at 21. The first comparison, at 4, gets 21 - 4 - 1 = 16.
        for (size_t at : to_notify) code[at].jt = uint8_t(notify - at - 1);
    }
};

}  // namespace

bool executive_may_set_clock() { return capability_effective(CAP_SYS_TIME); }
bool executive_may_filter_freely() { return capability_effective(CAP_SYS_ADMIN); }

bool give_up_clock_right() {
    if (::prctl(PR_CAPBSET_DROP, CAP_SYS_TIME, 0, 0, 0) != 0 && errno != EINVAL) return false;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    const unsigned bit = 1u << (CAP_SYS_TIME % 32);
    data[CAP_SYS_TIME / 32].effective &= ~bit;
    // Without this the thread could raise the right again from its permitted set. The effective
    // bit has to go along, as the kernel refuses an effective set that exceeds the permitted one.
    data[CAP_SYS_TIME / 32].permitted &= ~bit;
    data[CAP_SYS_TIME / 32].inheritable &= ~bit;
    return ::syscall(SYS_capset, &header, data) == 0;
}

ClockFilter::ClockFilter() {
    FilterBuilder b;
    std::vector<uint32_t> native{__NR_clock_settime, __NR_settimeofday, __NR_adjtimex, __NR_clock_adjtime};
#ifdef __NR_stime
    native.push_back(__NR_stime);
#endif
#ifdef __NR_clock_settime64
    native.push_back(__NR_clock_settime64);
#endif
#ifdef __NR_clock_adjtime64
    native.push_back(__NR_clock_adjtime64);
#endif
#if defined(__x86_64__)
    b.section(NATIVE_ARCH, native, X32_BIT);
    b.section(AUDIT_ARCH_I386,
              {I386_STIME, I386_SETTIMEOFDAY, I386_ADJTIMEX, I386_CLOCK_SETTIME, I386_CLOCK_ADJTIME,
               I386_CLOCK_SETTIME64, I386_CLOCK_ADJTIME64},
              0);
#else
    b.section(NATIVE_ARCH, native, 0);
#endif
    b.finish();
    code_ = std::move(b.code);
    program_.len = uint16_t(code_.size());
    // program_ points into the buffer of code_, so code_ must not change afterwards, and a copied
    // object would point into the other one's buffer.
    program_.filter = code_.data();
}

int ClockFilter::install_on_this_process(bool set_no_new_privs) const {
    if (set_no_new_privs && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -errno;
    // Every thread gets it; a thread that cannot is an error of its own
    // (ESRCH) rather than the listener's descriptor in its place.
    const unsigned flags = SECCOMP_FILTER_FLAG_NEW_LISTENER | SECCOMP_FILTER_FLAG_TSYNC | SECCOMP_FILTER_FLAG_TSYNC_ESRCH;
    const long fd = ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &program_);
    if (fd < 0) return -errno;
    ::fcntl(int(fd), F_SETFD, FD_CLOEXEC);
    return int(fd);
}

std::optional<ClockCall> receive_clock_call(int listener) {
    seccomp_notif_sizes sizes{};
    if (::syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0) return std::nullopt;
    // The kernel's notification may be larger than the one we know.
    std::vector<unsigned char> buffer(std::max<size_t>(sizes.seccomp_notif, sizeof(seccomp_notif)), 0);
    auto* n = reinterpret_cast<seccomp_notif*>(buffer.data());
    // The kernel demands a zeroed buffer here, which the vector's initial value provides.
    if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, n) != 0) return std::nullopt;
    const ClockCall call = classify(*n);
    // The memory read above belongs to this call only while it waits.
    uint64_t id = n->id;
    // Asked after classify and not before: had the thread ended in between, its id could belong to
    // another process and the time read would be a stranger's.
    if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &id) != 0) return std::nullopt;
    return call;
}

namespace {
void send_response(int listener, uint64_t id, int error, uint32_t flags, int64_t value = 0) {
    seccomp_notif_sizes sizes{};
    if (::syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0) return;
    std::vector<unsigned char> buffer(std::max<size_t>(sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp)), 0);
    auto* r = reinterpret_cast<seccomp_notif_resp*>(buffer.data());
    r->id = id;
    r->val = value;
    r->error = error ? -error : 0;
    r->flags = flags;
    ::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, r);  // ENOENT: the caller is gone
}
}  // namespace

void answer_clock_call(int listener, uint64_t id, int error) { send_response(listener, id, error, 0); }

void let_clock_call_through(int listener, uint64_t id) {
    send_response(listener, id, 0, SECCOMP_USER_NOTIF_FLAG_CONTINUE);
}

void carry_out_clock_read(int listener, const ClockCall& call) {
    if (call.kind != ClockCall::Kind::ReadsClock) return answer_clock_call(listener, call.id, EPERM);
    // Only the mode read once is used: whatever the caller's memory holds
    // by now, the kernel is asked for nothing but a reading.
    timex state{};
    state.modes = call.modes;
    const int result = call.by_clock_id ? ::clock_adjtime(CLOCK_REALTIME, &state) : ::adjtimex(&state);
    if (result < 0) return answer_clock_call(listener, call.id, errno);
    // The caller is still in its call (so the tid is still its thread)
    // right before its memory is written.
    uint64_t id = call.id;
    if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &id) != 0) return;
    bool written;
    if (call.layout == ClockCall::Layout::Compat32) {
        const CompatTimex compat = to_compat(state);
        written = write_child_bytes(call.tid, call.address, &compat, sizeof compat);
    } else {
        written = write_child_bytes(call.tid, call.address, &state, sizeof state);
    }
    if (!written) return answer_clock_call(listener, call.id, EFAULT);
    send_response(listener, call.id, 0, 0, result);
}

// --- the guard ------------------------------------------------------------------

ClockGuard* ClockGuard::of_this_process(bool set_no_new_privs, int* error) {
    static std::mutex made;
    static ClockGuard* guard = nullptr;
    static int failure = 0;
    std::lock_guard<std::mutex> lock(made);
    // A failure is remembered like a success, so the installation is tried once and
    // set_no_new_privs matters on the first call alone.
    if (!guard && !failure) {
        const int listener = ClockFilter().install_on_this_process(set_no_new_privs);
        if (listener < 0) failure = -listener;
        // Never destroyed: the filter stays on the process, so its listener
        // must stay served.
        else guard = new ClockGuard(listener);
    }
    if (!guard && error) *error = failure;
    return guard;
}

ClockGuard::ClockGuard(int listener) : listener_(listener) {
    std::thread([this] { read_for_callers(); }).detach();
    {
        // The reader's own calls must be known before any of them is trapped.
        std::unique_lock<std::mutex> lock(reads_mutex_);
        reads_ready_.wait(lock, [this] { return reader_tid_.load() != 0; });
    }
    std::thread([this] { run(); }).detach();
}

void ClockGuard::read_for_callers() {
    ::prctl(PR_SET_NAME, "kemo-clock-read", 0UL, 0UL, 0UL);
    {
        std::lock_guard<std::mutex> lock(reads_mutex_);
        reader_tid_ = pid_t(::syscall(SYS_gettid));
    }
    reads_ready_.notify_all();
    while (true) {
        ClockCall call;
        {
            std::unique_lock<std::mutex> lock(reads_mutex_);
            reads_ready_.wait(lock, [this] { return !reads_.empty(); });
            call = reads_.front();
            reads_.pop_front();
        }
        // This thread's adjtimex is trapped too: the guard's loop lets the
        // reader's own calls through (its memory is the executive's).
        carry_out_clock_read(listener_, call);
    }
}

// Must come before the process is created, and has to be balanced by one serve or start_failed;
// otherwise calls without an owner stay held unanswered.
void ClockGuard::starting() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++starting_;
}

void ClockGuard::start_failed() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (starting_ > 0) --starting_;
    route_held();
}

int ClockGuard::serve(pid_t root) {
    std::lock_guard<std::mutex> lock(mutex_);
    Served& s = served_[root];
    if (s.ready < 0) s.ready = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // The entry exists and the count is lowered before the held calls are routed: owner_of finds
    // the new root, and a call without an owner is refused unless another start is pending.
    if (starting_ > 0) --starting_;
    // What came meanwhile is routed again, now that the program is known.
    route_held();
    return s.ready;
}

void ClockGuard::route_held() {
    std::vector<ClockCall> held;
    // route may put a call back into unowned_, so the loop runs over a list of its own.
    held.swap(unowned_);
    for (const ClockCall& call : held) route(call);
}

std::optional<ClockCall> ClockGuard::take(pid_t root) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = served_.find(root);
    if (it == served_.end()) return std::nullopt;
    Served& s = it->second;
    // The eventfd stays readable until a take finds the queue empty: with two calls waiting, the
    // third take clears it. route adds under the same mutex, so no call slips in between the test
    // and the read.
    if (s.waiting.empty()) {
        uint64_t count;
        [[maybe_unused]] const ssize_t n = ::read(s.ready, &count, sizeof count);
        return std::nullopt;
    }
    const ClockCall call = s.waiting.front();
    s.waiting.erase(s.waiting.begin());
    return call;
}

void ClockGuard::stop_serving(pid_t root) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = served_.find(root);
    if (it == served_.end()) return;
    for (const ClockCall& call : it->second.waiting) answer_clock_call(listener_, call.id, EPERM);
    ::close(it->second.ready);
    served_.erase(it);
}

namespace {
// The session and the parent of a process from /proc; false when gone.
bool session_and_parent(pid_t pid, pid_t& session, pid_t& parent) {
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return false;
    buf[n] = '\0';
    // "pid (comm) state ppid pgrp session ...": comm may hold anything.
    const char* after = std::strrchr(buf, ')');
    if (!after) return false;
    char state = 0;
    int ppid = 0, pgrp = 0, sid = 0;
    // In "42 (a) b) S 7 42 42" the last closing parenthesis is the one before S, which gives
    // parent 7 and session 42.
    if (std::sscanf(after + 1, " %c %d %d %d", &state, &ppid, &pgrp, &sid) != 4) return false;
    session = pid_t(sid);
    parent = pid_t(ppid);
    return true;
}
}  // namespace

// Climbs from the process through its parents, so the nearest served program wins. Say 100 is
// served, and 130 is a child of 120, both in session 120, and 120 is a child of 100: 130 and 120
// match nothing, then 100 does.
pid_t ClockGuard::owner_of(pid_t process) const {
    const pid_t self = ::getpid();
    for (int depth = 0; process > 1 && process != self && depth < 4096; ++depth) {
        pid_t session = 0, parent = 0;
        if (!session_and_parent(process, session, parent)) return 0;
        // Tested before the parent is followed, so a process orphaned within the program's session
        // is still found after its parents have gone.
        if (served_.count(session)) return session;
        if (served_.count(process)) return process;
        process = parent;
    }
    return 0;
}

void ClockGuard::route(const ClockCall& call) {
    const pid_t process = process_of_thread(call.tid);
    if (const pid_t owner = process ? owner_of(process) : 0) {
        Served& s = served_[owner];
        s.waiting.push_back(call);
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(s.ready, &one, sizeof one);
    } else if (process && starting_ > 0) {
        unowned_.push_back(call);  // perhaps the new program's: asked again once it is known
    } else {
        // A resident's, or nobody's that is still running: refused, as the
        // executive's guard refuses every change it does not carry out.
        answer_clock_call(listener_, call.id, EPERM);
    }
}

void ClockGuard::run() {
    ::prctl(PR_SET_NAME, "kemo-clock", 0UL, 0UL, 0UL);
    while (true) {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (!(p.revents & POLLIN)) {
            // No process uses the filter at the moment: nothing to read until
            // one does, which poll does not tell; look again shortly.
            ::usleep(100000);
            continue;
        }
        const std::optional<ClockCall> call = receive_clock_call(listener_);
        if (!call) continue;
        if (call->kind == ClockCall::Kind::Harmless || call->tid == reader_tid_.load()) {
            let_clock_call_through(listener_, call->id);
            continue;
        }
        if (call->kind == ClockCall::Kind::Faulty) {
            answer_clock_call(listener_, call->id, EFAULT);
            continue;
        }
        if (call->kind == ClockCall::Kind::ReadsClock) {
            {
                std::lock_guard<std::mutex> lock(reads_mutex_);
                reads_.push_back(*call);
            }
            reads_ready_.notify_all();
            continue;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        route(*call);
    }
}

}  // namespace kemo
