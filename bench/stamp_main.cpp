// The job the release benchmark starts: appends its own start instant
// (CLOCK_REALTIME, taken first thing in main) and how long it had waited
// for a CPU since its fork (ms, from /proc/self/schedstat) to FILE.
// Linked statically and with nothing but system calls, so that the time
// from exec to its first instruction is as short as a program's can be.
//
//   kemo_bench_stamp stamp FILE
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    if (argc < 3) return 2;
    double waited_ms = 0;
    char text[128] = {};
    const int sched = ::open("/proc/self/schedstat", O_RDONLY | O_CLOEXEC);
    if (sched >= 0) {
        const ssize_t n = ::read(sched, text, sizeof text - 1);
        ::close(sched);
        if (n > 0) {
            char* rest = nullptr;
            std::strtoll(text, &rest, 10);  // time on a CPU
            waited_ms = double(std::strtoll(rest, nullptr, 10)) / 1e6;
        }
    }
    const int fd = ::open(argv[2], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return 1;
    char line[64];
    const int n = std::snprintf(line, sizeof line, "%lld.%09ld %.4f\n", (long long)now.tv_sec, now.tv_nsec, waited_ms);
    const bool ok = ::write(fd, line, size_t(n)) == n;
    ::close(fd);
    return ok ? 0 : 1;
}
