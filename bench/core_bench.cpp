// The scheduling core's hot paths: one delay-manager run over a full delay
// list, an insertion at the list's tail, and the compile of a full
// 255-job schedule source on the simulated PC.
#include <benchmark/benchmark.h>

#include <string>

#include "base/delay_list.h"
#include "base/state.h"
#include "platform/sim/sim_pc.h"
#include "schedule/compiler.h"
#include "schedule/record_file.h"
#include "schedule/source_reader.h"
#include "supervisor/data_area.h"
#include "supervisor/launcher.h"

namespace kemo {
namespace {

constexpr uint32_t BASE_TIME = 331'000'000;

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
    const uint64_t need = wanted > STATE.FRAC_SEC ? wanted - STATE.FRAC_SEC : 0;
    STATE.REALTIME = (need + TICKS_PER_SEC_DEN - 1) / TICKS_PER_SEC_DEN;
    tb_set(TB_DLYBUSY);
    DELAY_MGR();
}

// 255 listed jobs, one second passes, none falls due: the common run.
void BM_DelayMgr255ListedNoneDue(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        fresh_state();
        list_jobs(255, 1000);
        state.ResumeTiming();
        run_delay_mgr(1);
        benchmark::DoNotOptimize(STATE.DLYHEAD);
    }
}
// The set-up outside the timing costs far more than the run, so the
// iteration count is fixed rather than found by time.
BENCHMARK(BM_DelayMgr255ListedNoneDue)->Iterations(20000);

// 255 listed jobs that all fall due in the same run: the longest run.
void BM_DelayMgr255ListedAllDue(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        fresh_state();
        list_jobs(255, 0);
        state.ResumeTiming();
        run_delay_mgr(1);
        benchmark::DoNotOptimize(STATE.JOBTAIL);
    }
}
BENCHMARK(BM_DelayMgr255ListedAllDue)->Iterations(20000);

// An insertion behind 254 listed jobs: the longest walk of the list.
void BM_InsertDelayAtTail(benchmark::State& state) {
    fresh_state();
    list_jobs(254, 10);
    for (auto _ : state) {
        tb_set(TB_DLYBUSY);
        STATE.JOB[255].DELAY = 100000;
        STATE.JOB[255].DLINK = 0;
        INSERT_DELAY(255);
        benchmark::DoNotOptimize(STATE.DLYHEAD);
        // Unlink it again: it is the last record.
        uint8_t j = STATE.DLYHEAD;
        while (STATE.JOB[j].DLINK != 255) j = STATE.JOB[j].DLINK;
        STATE.JOB[j].DLINK = 0;
        tb_clear(TB_DLYBUSY);
    }
}
BENCHMARK(BM_InsertDelayAtTail);

// A source with every job 1..255, each with start, run time and period.
std::string full_source() {
    std::string s = "# JOB START DURATION PERIOD COMMAND\r\n";
    for (int j = 1; j <= 255; ++j)
        s += std::to_string(j) + " 1/2/90,8:" + std::to_string(j % 60) +
             ":0 0,0:0:30 0,0:1:0 >C:\\UTIL+JOB" + std::to_string(j) + ".EXE /q " + std::to_string(j) +
             "\r\n";
    return s;
}

void BM_CompileFull255JobSource(benchmark::State& state) {
    SimPc sim;
    reset_state();
    reset_storage();
    if (!init_data_area()) {
        state.SkipWithError("no data area");
        return;
    }
    const std::string source = full_source();
    sim.write_file(INP_FILE, source);
    for (auto _ : state) {
        INP_POINTER = INP_COUNT = 0;
        FILE_POINTER = 0;
        INP_HANDLE = sim.api().open(INP_FILE, OPEN_READ).value;
        FILE_HANDLE = sim.api().create(TMP_FILE).value;
        const Status st = SCHED_COMPILER();
        sim.api().close(INP_HANDLE);
        sim.api().close(FILE_HANDLE);
        if (!st) {
            state.SkipWithError("compile failed");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(source.size()));
}
BENCHMARK(BM_CompileFull255JobSource)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kemo

BENCHMARK_MAIN();
