// The scheduling core's hot paths as curves over the number of jobs n
// (1, 32, 64, 128, 255): one delay-manager run over a delay list of n jobs
// (none due, and all due), an insertion at the tail of a list of n, the
// compile of an n-job schedule source and the load of the compiled n-job
// schedule, both on the simulated PC.
#include <benchmark/benchmark.h>

#include <string>

#include "base/delay_list.h"
#include "base/state.h"
#include "base/storage.h"
#include "platform/sim/sim_pc.h"
#include "schedule/compiler.h"
#include "schedule/loader.h"
#include "schedule/record_file.h"
#include "schedule/source_reader.h"
#include "supervisor/data_area.h"
#include "supervisor/launcher.h"

namespace kemo {
namespace {

constexpr uint32_t BASE_TIME = 331'000'000;

// The job counts of every curve.
void job_counts(benchmark::internal::Benchmark* b) {
    for (int n : {1, 32, 64, 128, 255}) b->Arg(n);
}

void fresh_state() {
    reset_state();
    tb_clear(TB_DLYBUSY);
    STATE.DOSTIME = BASE_TIME;
}

// Puts job j with j * spacing seconds to go into the delay list, as the
// loader does.
void list_jobs(int count, uint32_t spacing) {
    for (int j = 1; j <= count; ++j) {
        tb_set(TB_DLYBUSY);
        STATE.JOB[j].DELAY = uint32_t(j) * spacing;
        STATE.JOB[j].DLINK = 0;
        INSERT_DELAY(uint8_t(j));
        tb_clear(TB_DLYBUSY);
    }
}

// One delay-manager run entered as the tick handler does after `elapsed`
// seconds.
void run_delay_mgr(uint32_t elapsed) {
    const uint64_t wanted = (uint64_t(STATE.DOSTIME) + elapsed) * TICKS_PER_SEC_NUM;
    STATE.REALTIME = (wanted + TICKS_PER_SEC_DEN - 1) / TICKS_PER_SEC_DEN;
    tb_set(TB_DLYBUSY);
    DELAY_MGR();
}

// n listed jobs, one second passes, none falls due: the common run.
void BM_DelayMgrNoneDue(benchmark::State& state) {
    const int n = int(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        fresh_state();
        list_jobs(n, 1000);
        state.ResumeTiming();
        run_delay_mgr(1);
        benchmark::DoNotOptimize(STATE.DLYHEAD);
    }
}
// The set-up outside the timing costs far more than the run, so the
// iteration count is fixed rather than found by time.
BENCHMARK(BM_DelayMgrNoneDue)->Apply(job_counts)->Iterations(20000);

// n listed jobs that all fall due in the same run: the longest run.
void BM_DelayMgrAllDue(benchmark::State& state) {
    const int n = int(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        fresh_state();
        list_jobs(n, 0);
        state.ResumeTiming();
        run_delay_mgr(1);
        benchmark::DoNotOptimize(STATE.JOBTAIL);
    }
}
BENCHMARK(BM_DelayMgrAllDue)->Apply(job_counts)->Iterations(20000);

// An insertion behind n - 1 listed jobs (the list then holds n): the
// longest walk of a list of n.
void BM_InsertDelayAtTail(benchmark::State& state) {
    const int n = int(state.range(0));
    fresh_state();
    list_jobs(n - 1, 10);
    for (auto _ : state) {
        tb_set(TB_DLYBUSY);
        STATE.JOB[255].DELAY = 100000;
        STATE.JOB[255].DLINK = 0;
        INSERT_DELAY(255);
        benchmark::DoNotOptimize(STATE.DLYHEAD);
        // Unlink it again: it is the last record.
        if (STATE.DLYHEAD == 255) {
            STATE.DLYHEAD = 0;
        } else {
            uint8_t j = STATE.DLYHEAD;
            while (STATE.JOB[j].DLINK != 255) j = STATE.JOB[j].DLINK;
            STATE.JOB[j].DLINK = 0;
        }
        tb_clear(TB_DLYBUSY);
    }
}
BENCHMARK(BM_InsertDelayAtTail)->Apply(job_counts);

// A source with jobs 1..n, each with start, run time and period.
std::string source_of(int n) {
    std::string s = "# JOB START DURATION PERIOD COMMAND\r\n";
    for (int j = 1; j <= n; ++j)
        s += std::to_string(j) + " 1/2/90,8:" + std::to_string(j % 60) +
             ":0 0,0:0:30 0,0:1:0 >C:\\UTIL+JOB" + std::to_string(j) + ".EXE /q " + std::to_string(j) +
             "\r\n";
    return s;
}

// A simulated PC with the executive's state at its load values and the
// data area made.
bool fresh_pc() {
    reset_state();
    reset_storage();
    return bool(init_data_area());
}

// Compiles the source in INP_FILE into a fresh TMP_FILE.
Status compile(SimPc& sim) {
    INP_POINTER = INP_COUNT = 0;
    FILE_POINTER = 0;
    INP_HANDLE = sim.api().open(INP_FILE, OPEN_READ).value;
    FILE_HANDLE = sim.api().create(TMP_FILE).value;
    const Status st = SCHED_COMPILER();
    sim.api().close(INP_HANDLE);
    sim.api().close(FILE_HANDLE);
    return st;
}

void BM_Compile(benchmark::State& state) {
    SimPc sim;
    if (!fresh_pc()) return state.SkipWithError("no data area");
    const std::string source = source_of(int(state.range(0)));
    sim.write_file(INP_FILE, source);
    for (auto _ : state) {
        if (!compile(sim)) {
            state.SkipWithError("compile failed");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(source.size()));
}
BENCHMARK(BM_Compile)->Apply(job_counts)->Unit(benchmark::kMicrosecond);

int listed_jobs() {
    int count = 0;
    for (uint8_t j = STATE.DLYHEAD; j != 0; j = STATE.JOB[j].DLINK) ++count;
    return count;
}

// The load of the compiled n-job schedule (SCH_FILE) into an empty job
// table and delay list, as the schedule build does after a compile.
void BM_Load(benchmark::State& state) {
    SimPc sim;
    if (!fresh_pc()) return state.SkipWithError("no data area");
    sim.write_file(INP_FILE, source_of(int(state.range(0))));
    if (!compile(sim)) return state.SkipWithError("compile failed");
    sim.write_file(SCH_FILE, sim.read_file(TMP_FILE).value_or(""));
    for (auto _ : state) {
        state.PauseTiming();
        reset_state();
        STATE.DOSTIME = BASE_TIME;
        STATE.REMAIN = 0;
        FILE_HANDLE = sim.api().open(SCH_FILE, OPEN_READ).value;
        state.ResumeTiming();
        const Status st = SCHED_UPDATE();
        state.PauseTiming();
        sim.api().close(FILE_HANDLE);
        state.ResumeTiming();
        if (!st || listed_jobs() != state.range(0)) {
            state.SkipWithError("load failed");
            break;
        }
    }
}
BENCHMARK(BM_Load)->Apply(job_counts)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kemo

BENCHMARK_MAIN();
