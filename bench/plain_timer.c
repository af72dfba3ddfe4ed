/* The anchor of the idle figures: a plain C program that wakes at the PC's
 * tick rate (37287/2048 per second) and does nothing else; one thread,
 * absolute sleeps on CLOCK_MONOTONIC. Prints {"ready": true} once it runs,
 * then sleeps through SECONDS and prints its own figures as one JSON line,
 * as kemo_bench_host idle-timer does. */
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>

static long long now_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static double cpu_s(const struct rusage* r) {
    return (double)(r->ru_utime.tv_sec + r->ru_stime.tv_sec) +
           (double)(r->ru_utime.tv_usec + r->ru_stime.tv_usec) / 1e6;
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s SECONDS\n", argv[0]);
        return 2;
    }
    const double seconds = atof(argv[1]);
    const long long start = now_ns();
    const long long end = start + (long long)(seconds * 1e9) + 200000000LL;
    struct rusage before, after;
    long long ticks = 0;
    int ready = 0;
    getrusage(RUSAGE_SELF, &before);
    for (;;) {
        ++ticks;
        /* tick n at start + n * 2048 s / 37287, in whole nanoseconds */
        const long long due = start + ticks * 2048LL * 1000000000LL / 37287LL;
        struct timespec ts = {(time_t)(due / 1000000000LL), (long)(due % 1000000000LL)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, NULL) != 0) {
        }
        if (!ready && ticks >= 3) {
            ready = 1;
            printf("{\"ready\": true}\n");
            fflush(stdout);
            getrusage(RUSAGE_SELF, &before);
        }
        if (due >= end) break;
    }
    getrusage(RUSAGE_SELF, &after);
    const double wall = (double)(now_ns() - start) / 1e9;
    const long wakeups = (after.ru_nvcsw + after.ru_nivcsw) - (before.ru_nvcsw + before.ru_nivcsw);
    printf("{\"seconds\": %.3f, \"cpu_percent\": %.4f, \"wakeups_per_s\": %.1f}\n", wall,
           100.0 * (cpu_s(&after) - cpu_s(&before)) / wall, (double)wakeups / wall);
    return 0;
}
