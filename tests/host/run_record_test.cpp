// The run log's lines and what "kemo status" tells, from the events the
// backend and the executive report.
#include "platform/host/run_record.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/host/home_files.h"
#include "tests/support/temp_dir.h"

namespace kemo {
namespace {

namespace fs = std::filesystem;

class RunRecordTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string pattern = test::make_temp_dir("kemo-runlog");
        ASSERT_FALSE(pattern.empty());
        home_ = pattern;
        // Record 2 of a compiled schedule: its command part.
        std::string rts(280, ' ');
        const std::string cmd = "H:\\+/usr/bin/rsync -a x y";
        rts.replace(140 + 60, cmd.size(), cmd);
        rts[279] = '\r';
        test::write_text(home_ / "KEMO.RTS", rts);
    }
    void TearDown() override { fs::remove_all(home_); }
    RunRecord record() {
        return RunRecord(home_.string(), [](int64_t s) { return "2027-01-02 03:04:" + std::to_string(5 + s); }, false);
    }
    std::string log() { return test::read_text(home_ / "KEMO.LOG"); }
    fs::path home_;
};

TEST_F(RunRecordTest, EventsBecomeTheseLines) {
    RunRecord r = record();
    r.schedule_built(true, 5, "KEMO.RTS");
    r.job_started(2, 1234);
    r.job_ended(2, "exit 3", 4.06);
    r.job_ended(2, "exit 1", 3.14, EndFigures{1, std::nullopt}, "run time used up at 3.0 s");
    r.resident_left(2, 5678);
    r.resident_ended(5678);
    r.resident_ended(5678);  // once only
    r.schedule_built(true, 1, "KEMO.RTS");
    r.schedule_built(false, 0, "");
    r.kemo_ended("SIGTERM");
    EXPECT_EQ(log(),
              "2027-01-02 03:04:5 kemo started, schedule KEMO.RTS, 5 jobs\n"
              "2027-01-02 03:04:5 job 2 started, pid 1234: H:\\+/usr/bin/rsync -a x y\n"
              "2027-01-02 03:04:5 job 2 ended, exit 3 after 4.1 s\n"
              "2027-01-02 03:04:5 job 2 ended, exit 1 after 3.1 s, run time used up at 3.0 s\n"
              "2027-01-02 03:04:5 job 2 left process 5678 running (resident)\n"
              "2027-01-02 03:04:5 resident 5678 ended\n"
              "2027-01-02 03:04:5 schedule reloaded, 1 job\n"
              "2027-01-02 03:04:5 schedule not loaded: neither KEMO.IUS nor KEMO.RTS can be used\n"
              "2027-01-02 03:04:5 kemo ended (SIGTERM)\n");
}

// A run that did not exit 0 has the last lines of its output under its end
// line; one that did, and a job's next run, start afresh.
TEST_F(RunRecordTest, AFailedRunsOutputFollowsItsEndLine) {
    RunRecord r = record();
    r.job_started(2, 1234);
    r.job_output("\x1b[31mrsync: connection refused\x1b[0m\r\n\r\nrsync error: ");
    r.job_output("code 10\r\n");
    r.job_ended(2, "exit 10", 0.5, EndFigures{10, std::nullopt});
    r.job_started(2, 1235);
    r.job_output("all well\r\n");
    r.job_ended(2, "exit 0", 0.5, EndFigures{0, std::nullopt});
    r.job_started(2, 1236);
    r.job_output("hung\r\n");
    r.job_ended(2, "signal 9", 0.5, EndFigures{std::nullopt, 9});
    EXPECT_EQ(log(),
              "2027-01-02 03:04:5 job 2 started, pid 1234: H:\\+/usr/bin/rsync -a x y\n"
              "2027-01-02 03:04:5 job 2 ended, exit 10 after 0.5 s\n"
              "    rsync: connection refused\n"
              "    \n"
              "    rsync error: code 10\n"
              "2027-01-02 03:04:5 job 2 started, pid 1235: H:\\+/usr/bin/rsync -a x y\n"
              "2027-01-02 03:04:5 job 2 ended, exit 0 after 0.5 s\n"
              "2027-01-02 03:04:5 job 2 started, pid 1236: H:\\+/usr/bin/rsync -a x y\n"
              "2027-01-02 03:04:5 job 2 ended, signal 9 after 0.5 s\n"
              "    hung\n");
}

TEST_F(RunRecordTest, ACopyThatNeverBuiltItsScheduleRecordsNothing) {
    record().kemo_ended("\"!\"");
    EXPECT_FALSE(fs::exists(home_ / "KEMO.LOG"));
}

TEST_F(RunRecordTest, AJobThatKeepsFailingGetsOneLineAndACountWhenItStarts) {
    RunRecord r = record();
    // A program that cannot exist on any machine: in the test's own directory.
    const std::string missing = (home_ / "no-such-program").string();
    for (int i = 0; i < 37; ++i) r.job_not_started(2, 2, missing);
    r.job_started(2, 99);
    EXPECT_EQ(log(),
              "2027-01-02 03:04:5 job 2 not started: file not found (2), " + missing +
                  ": No such file or directory: H:\\+/usr/bin/rsync -a x y\n"
                  "2027-01-02 03:04:5 job 2 started after 37 failed attempts\n"
                  "2027-01-02 03:04:5 job 2 started, pid 99: H:\\+/usr/bin/rsync -a x y\n");
}

TEST_F(RunRecordTest, PastOneMebibyteTheLogMovesToKemoOld) {
    test::write_text(home_ / "KEMO.LOG", std::string(RunRecord::LOG_LIMIT - 10, 'x'));
    RunRecord r = record();
    r.schedule_built(true, 0, "KEMO.RTS");
    EXPECT_EQ(fs::file_size(home_ / "KEMO.OLD"), RunRecord::LOG_LIMIT - 10);
    EXPECT_EQ(log(), "2027-01-02 03:04:5 kemo started, schedule KEMO.RTS, 0 jobs\n");
}

TEST_F(RunRecordTest, StatusAsJsonHasEveryKey) {
    RunRecord r = record();
    r.job_ended(1, "exit 0", 1, EndFigures{0, std::nullopt});
    r.resident_left(1, 4321);
    r.job_started(2, 1234);
    ExecutiveView v;
    v.job_queue = {3, 4};
    v.cycle_queue = {5};
    v.next = {{1, 1483326255}, {6, 1483326265}};  // due second counts, since 1980
    v.running_limit_s = 300;
    TickSource::Lateness ticks;
    ticks.delivered = 1820;
    ticks.median_us = 60;
    ticks.p95_us = 80;
    ticks.p99_us = 90;
    ticks.max_us = 1200;
    EXPECT_EQ(r.status(v, true, ticks),
              "{\"running\":{\"job\":2,\"pid\":1234,\"command\":\"H:\\\\+/usr/bin/rsync -a x y\","
              "\"started\":\"2027-01-02 03:04:5\",\"limit_s\":300,\"over_limit\":false},"
              "\"job_queue\":[3,4],\"cycle_queue\":[5],"
              "\"next\":[{\"job\":1,\"due\":\"2027-01-02 03:04:15\"},{\"job\":6,\"due\":\"2027-01-02 03:04:25\"}],"
              "\"residents\":[{\"pid\":4321,\"job\":1}],"
              "\"last\":[{\"job\":1,\"status\":\"exit 0\",\"at\":\"2027-01-02 03:04:5\",\"exit_code\":0,"
              "\"signal\":null,\"seconds\":1.0}],"
              "\"ticks\":{\"delivered\":1820,\"late_us\":{\"median\":60,\"p95\":80,\"p99\":90,\"max\":1200}}}\n");
    EXPECT_NE(r.status(v, false, ticks).find("ticks: 1820 delivered, late by median 60 us, p95 80 us, p99 90 us, max "
                                             "1200 us\n"),
              std::string::npos);
    v.running_over_limit = true;
    EXPECT_NE(r.status(v, false).find("run time allowed 300 s, over it: H:"), std::string::npos);
    EXPECT_NE(r.status(v, true).find("\"over_limit\":true"), std::string::npos);
    r.job_ended(2, "signal 9", 2.34, EndFigures{std::nullopt, 9});
    r.job_not_started(3, 2, (home_ / "no-such-program").string());
    const std::string json = r.status(ExecutiveView{}, true);
    EXPECT_EQ(json.rfind("{\"running\":null,", 0), 0u);
    // The numbers agree with the text and the log line (2.3 s).
    EXPECT_NE(json.find("{\"job\":2,\"status\":\"signal 9\",\"at\":\"2027-01-02 03:04:5\",\"exit_code\":null,"
                        "\"signal\":9,\"seconds\":2.3}"),
              std::string::npos) << json;
    EXPECT_NE(json.find("\"exit_code\":null,\"signal\":null,\"seconds\":null}"), std::string::npos) << json;
}

TEST_F(RunRecordTest, ALogThatIsNotAFileIsNeverWritten) {
    ASSERT_EQ(::mkfifo((home_ / "KEMO.LOG").c_str(), 0600), 0);
    RunRecord r = record();
    r.schedule_built(true, 0, "KEMO.RTS");  // neither blocks nor writes
    EXPECT_TRUE(fs::is_fifo(home_ / "KEMO.LOG"));
}

}  // namespace
}  // namespace kemo
