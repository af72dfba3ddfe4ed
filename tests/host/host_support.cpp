/*
 * Gives each test a PC on the host backend and ways to watch what its programs do. The fixture
 * makes a temporary home directory, then SetUp() builds the PC over it and a root program, and
 * run() starts further programs from there. StandInInterceptor sits on vector 21h in front of DOS
 * and records requests before they go on. The remaining helpers read /proc or poll a condition,
 * since the programs run as real Linux processes whose progress a test can only observe from
 * outside. Output and recorded requests are shared under mutexes, so they are read through copies.
 */
#include "host_support.h"

#include <fcntl.h>
#include <signal.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/dos/kernel.h"
#include "platform/host/process_tree.h"

namespace kemo::test {

namespace fs = std::filesystem;

namespace {
// Where run() lays out the parameter block, tail and path of a 4Bh: below
// the scratch space, where nothing else lives.
constexpr FarPtr LAUNCH_AREA(0x00C0, 0x0000);
constexpr FarPtr ENV_AREA(0x00E0, 0x0000);  // up to the scratch space at 0100:0000
// From segment 00E0h to 0100h are 20h paragraphs of 16 bytes, which makes these 512 bytes.
constexpr size_t ENV_ROOM = 0x200;
constexpr uint16_t STAND_IN_SEG = 0x0090;
}  // namespace

std::string helper_binary() {
    char buf[PATH_MAX];
    // readlink() writes no terminating zero, so the string is built from the returned length; a
    // failure gives an empty string.
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

std::string helper_mode(const std::string& mode) { return "KEMO_HOST_HELPER=" + mode; }

// --- the stand-in interceptor --------------------------------------------------

StandInInterceptor::StandInInterceptor(Pc& pc) : pc_(pc), dos_(pc.machine.vector(0x21)) {
    const FarPtr at = pc.machine.add_code(STAND_IN_SEG, "stand-in interceptor", [this](Regs& r) {
        {
            // The lock ends with this block, before the hook runs, so a hook may call seen() or
            // count() without deadlocking.
            std::lock_guard<std::mutex> lock(mutex_);
            seen_.push_back(Seen{r.ah(), r.dx, pc_.dos().process.current_psp()});
        }
        if (hook_) hook_(r);
        // Answered here without reaching DOS, and ahead of the abort check, so a pending abort
        // code stays for a later request.
        if (r.ah() == 0x2B || r.ah() == 0x2D) {
            r.set_al(0xFF);
            return;
        }
        if (r.ah() != 0x4B) {
            // The exchange takes the code and clears it in one step, so one call aborts one
            // request. -1 means none, which keeps 0 usable as a code; code 3 turns AX into 4C03h.
            const int code = abort_code_.exchange(-1);
            if (code >= 0) r.ax = uint16_t(0x4C00 | code);
        }
        pc_.machine.far_jump(dos_, r);
    });
    pc.machine.set_vector(0x21, at);
}

std::vector<StandInInterceptor::Seen> StandInInterceptor::seen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
}

size_t StandInInterceptor::count(uint8_t function) const {
    size_t n = 0;
    for (const Seen& s : seen()) n += s.function == function;
    return n;
}

// --- waiting for a condition ---------------------------------------------------

WhenReady::WhenReady(std::function<bool()> ready, std::function<void()> action)
    : thread_([this, ready = std::move(ready), action = std::move(action)] {
          const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
          while (!stop_ && std::chrono::steady_clock::now() < deadline) {
              if (ready()) {
                  action();
                  // Set after the action returns, so fired() being true means the action is
                  // complete.
                  fired_ = true;
                  return;
              }
              std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
          // The condition never came: end what the test started, so that it
          // fails at once instead of waiting for a long sleep.
          if (!stop_)
              for (pid_t p : process_tree(::getpid()))
                  if (p != ::getpid()) ::kill(p, SIGKILL);
      }) {}

WhenReady::~WhenReady() {
    // The thread must see the flag before the join, or the destructor would wait out the deadline
    // and the processes would be killed.
    stop_ = true;
    thread_.join();
}

std::vector<pid_t> descendants_named(const std::string& name) {
    std::vector<pid_t> out;
    for (pid_t p : process_tree(::getpid())) {
        if (p == ::getpid()) continue;
        const std::string exe = executable_of(p);
        // The slash makes the whole file name match: "sleep" fits /usr/bin/sleep but not
        // /bin/nosleep. The size check comes first because the unsigned subtraction would wrap on
        // a shorter path.
        if (exe.size() >= name.size() + 1 && exe.compare(exe.size() - name.size() - 1, std::string::npos, "/" + name) == 0)
            out.push_back(p);
    }
    return out;
}

pid_t tracer_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("TracerPid:", 0) == 0) return pid_t(std::atol(line.c_str() + 10));
    return 0;
}

bool comes_true(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the clock, so even a limit of zero gives it one try.
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

bool blocked_in_sleep(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    long nr = -1;
    in >> nr;
#if defined(__x86_64__)
    return nr == 35 || nr == 230;  // nanosleep, clock_nanosleep
#else
    return nr == 101 || nr == 115;
#endif
}

// --- the fixture -----------------------------------------------------------------

HostPcTest::HostPcTest() {
    std::string pattern = (fs::temp_directory_path() / "kemo-host-XXXXXX").string();
    // mkdtemp() replaces the X's in place. On failure home_ stays empty, which SetUp() turns into
    // a test failure and the destructor takes as nothing to remove.
    if (::mkdtemp(pattern.data())) home_ = pattern;
}

HostPcTest::~HostPcTest() {
    // The PC goes first, while the directory behind its drive H: still exists.
    pc.reset();
    std::error_code ec;
    if (!home_.empty()) fs::remove_all(home_, ec);
}

void HostPcTest::SetUp() {
    ASSERT_FALSE(home_.empty());
    PcConfig config;
    config.drives = {{'H', home_}, {'C', "/"}};
    pc = std::make_unique<Pc>(backend, config);
    backend.attach(*pc);
    backend.set_output_sink([this](std::string_view text) {
        std::lock_guard<std::mutex> lock(output_mutex_);
        output_.append(text);
    });
    root_psp = pc->create_root_program(environment(), "H:\\KEMO.EXE", "");
    ASSERT_NE(root_psp, 0);
}

void HostPcTest::TearDown() {
    // Every process a test started has ended and been reaped.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!children_of(::getpid()).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(children_of(::getpid()).empty()) << "a child was left behind";
}

std::vector<std::string> HostPcTest::environment() const {
    return {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "KEMO_T=hello world", "LC_ALL=C"};
}

Status HostPcTest::run(const std::string& dos_path, const std::string& tail,
                       const std::vector<std::string>& extra_env) {
    Memory& mem = pc->machine.mem;
    uint16_t env_seg = 0;
    if (!extra_env.empty()) {
        std::vector<std::string> env = environment();
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        uint16_t at = 0;
        for (const std::string& s : env) {
            mem.write_string(ENV_AREA + at, s);
            // One byte more than the text, for the string's zero: "A=1" and "B=2" land at offsets
            // 0 and 4, and the zero closing the block at 8.
            at = uint16_t(at + s.size() + 1);
        }
        mem.write8(ENV_AREA + at, 0);
        EXPECT_LT(at + 1u, ENV_ROOM);
        env_seg = ENV_AREA.seg;
    }
    return dos().exec_with_tail(LAUNCH_AREA, dos_path, tail, env_seg);
}

std::string HostPcTest::output() const {
    std::lock_guard<std::mutex> lock(output_mutex_);
    return output_;
}

void HostPcTest::write_home_file(const std::string& name, const std::string& text, bool executable) {
    const std::string path = home_ + "/" + name;
    // The temporary stream closes at the end of this statement, so the text is written out before
    // the mode changes.
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), executable ? 0755 : 0644);
}

}  // namespace kemo::test
