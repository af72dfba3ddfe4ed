// The run log's lines and what "kemo status" tells, from the events the
// backend and the executive report.
#include "platform/host/run_record.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <filesystem>
#include <string>

#include "tests/host/home_files.h"
#include "tests/support/temp_dir.h"

namespace kemo {
namespace {

namespace fs = std::filesystem;

// Feeds job, schedule and resident events to a RunRecord in a temporary home directory and
// compares the resulting KEMO.LOG and status text exactly. The fixture writes a schedule file from
// which job 2's command is taken, and supplies a clock that makes the stamps predictable. Log
// lines and status come from the same object, so the order of events matters: output counts for
// the run in progress, and an end clears the running job. Later tests make the log's name or its
// disk unusable and check that lines are neither written elsewhere nor lost without being counted.
class RunRecordTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string pattern = test::make_temp_dir("kemo-runlog");
        ASSERT_FALSE(pattern.empty());
        home_ = pattern;
        // Record 2 of a compiled schedule: its command part.
        std::string rts(280, ' ');
        // Records are 140 bytes, so record 2 starts at 140 and its command field at 140 + 60 =
        // 200. These 25 characters fill 200 to 224; the spaces after them, up to the carriage
        // return at 279, must not show in the log.
        const std::string cmd = "H:\\+/usr/bin/rsync -a x y";
        rts.replace(140 + 60, cmd.size(), cmd);
        rts[279] = '\r';
        test::write_text(home_ / "KEMO.RTS", rts);
    }
    void TearDown() override { fs::remove_all(home_); }
    RunRecord record() {
        // The argument is an offset in seconds from the fixed time, added without padding: 0 gives
        // "03:04:5" and 10 gives "03:04:15". The expected texts rely on this form.
        return RunRecord(home_.string(), [](int64_t s) { return "2027-01-02 03:04:" + std::to_string(5 + s); }, false);
    }
    std::string log() { return test::read_text(home_ / "KEMO.LOG"); }
    fs::path home_;
};

TEST_F(RunRecordTest, EventsBecomeTheseLines) {
    RunRecord r = record();
    // The first schedule that loads is logged as the start of kemo; a later one on the same object
    // becomes "reloaded".
    r.schedule_built(true, 5, "KEMO.RTS");
    r.job_started(2, 1234);
    // Times are rounded to one decimal: 4.06 is logged as 4.1 s, and 3.14 in the next call as 3.1
    // s.
    r.job_ended(2, "exit 3", 4.06);
    // A failed run without collected output gets its end line alone; the reason given last is
    // added after a comma.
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
    // The colour sequences are removed and the empty line is kept as a bare indent. "rsync error:
    // " has no line end yet, so it waits for the next piece and is logged joined as "rsync error:
    // code 10".
    r.job_output("\x1b[31mrsync: connection refused\x1b[0m\r\n\r\nrsync error: ");
    r.job_output("code 10\r\n");
    r.job_ended(2, "exit 10", 0.5, EndFigures{10, std::nullopt});
    r.job_started(2, 1235);
    r.job_output("all well\r\n");
    r.job_ended(2, "exit 0", 0.5, EndFigures{0, std::nullopt});
    r.job_started(2, 1236);
    r.job_output("hung\r\n");
    // A run ended by a signal has no exit code; that counts as not having exited 0, so its output
    // is logged too.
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
    // The end is the first event this object gets, with no schedule_built before it, so not even
    // an empty log may appear.
    record().kemo_ended("\"!\"");
    EXPECT_FALSE(fs::exists(home_ / "KEMO.LOG"));
}

// The log holds what failed jobs printed: only its owner may read it.
TEST_F(RunRecordTest, TheLogIsMadeForItsOwnerOnly) {
    RunRecord r = record();
    r.schedule_built(true, 5, "KEMO.RTS");
    struct stat st {};
    ASSERT_EQ(::stat((home_ / "KEMO.LOG").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(RunRecordTest, AJobThatKeepsFailingGetsOneLineAndACountWhenItStarts) {
    RunRecord r = record();
    // A program that cannot exist on any machine: in the test's own directory.
    const std::string missing = (home_ / "no-such-program").string();
    // The first 2 is the job, the second the DOS error code. The first attempt writes the line;
    // the other 36 only raise the count, which job_started reports before its own line and which
    // includes the first: 37.
    for (int i = 0; i < 37; ++i) r.job_not_started(2, 2, missing);
    r.job_started(2, 99);
    EXPECT_EQ(log(),
              "2027-01-02 03:04:5 job 2 not started: file not found (2), " + missing +
                  ": No such file or directory: H:\\+/usr/bin/rsync -a x y\n"
                  "2027-01-02 03:04:5 job 2 started after 37 failed attempts\n"
                  "2027-01-02 03:04:5 job 2 started, pid 99: H:\\+/usr/bin/rsync -a x y\n");
}

TEST_F(RunRecordTest, PastOneMebibyteTheLogMovesToKemoOld) {
    // Ten bytes are left below the limit and the next line is longer. The old text is moved before
    // the write, so KEMO.OLD keeps exactly LOG_LIMIT - 10 bytes and the new log holds just the new
    // line.
    test::write_text(home_ / "KEMO.LOG", std::string(RunRecord::LOG_LIMIT - 10, 'x'));
    RunRecord r = record();
    r.schedule_built(true, 0, "KEMO.RTS");
    EXPECT_EQ(fs::file_size(home_ / "KEMO.OLD"), RunRecord::LOG_LIMIT - 10);
    EXPECT_EQ(log(), "2027-01-02 03:04:5 kemo started, schedule KEMO.RTS, 0 jobs\n");
}

TEST_F(RunRecordTest, ALogThatCannotBeRotatedGrowsRatherThanLosingLines) {
    test::write_text(home_ / "KEMO.LOG", std::string(RunRecord::LOG_LIMIT - 10, 'x') + "\n");
    // A file cannot be renamed over a directory, so this makes the rotation fail.
    fs::create_directory(home_ / "KEMO.OLD");
    RunRecord r = record();
    r.line("past the limit");
    // The x's and their newline are LOG_LIMIT - 9 bytes, so the text from there on is exactly what
    // was appended.
    EXPECT_EQ(log().substr(RunRecord::LOG_LIMIT - 9), "2027-01-02 03:04:5 past the limit\n");
    EXPECT_EQ(r.status(ExecutiveView{}, false).find("run log:"), std::string::npos);
}

TEST_F(RunRecordTest, StatusAsJsonHasEveryKey) {
    RunRecord r = record();
    r.job_ended(1, "exit 0", 1, EndFigures{0, std::nullopt});
    r.resident_left(1, 4321);
    r.job_started(2, 1234);
    ExecutiveView v;
    v.job_queue = {3, 4};
    v.cycle_queue = {5};
    // 1483326245 is 2027-01-02 03:04:05 counted from 1980, so these are due 10 and 20 seconds
    // later; the fixture's clock prints them as 5 + 10 = 15 and 5 + 20 = 25.
    v.next = {{1, 1483326255}, {6, 1483326265}};  // due second counts, since 1980
    v.running_limit_s = 300;
    TickSource::Lateness ticks;
    ticks.delivered = 1820;
    ticks.median_us = 60;
    ticks.p95_us = 80;
    ticks.p99_us = 90;
    ticks.max_us = 1200;
    // The whole string is compared, so the order of the keys is fixed as well. The backslash of
    // the command has to come out doubled, as JSON requires.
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
    // The limit and whether it is passed come from the view handed in, while pid and command come
    // from the record, so changing the view is enough here.
    v.running_over_limit = true;
    EXPECT_NE(r.status(v, false).find("run time allowed 300 s, over it: H:"), std::string::npos);
    EXPECT_NE(r.status(v, true).find("\"over_limit\":true"), std::string::npos);
    r.job_ended(2, "signal 9", 2.34, EndFigures{std::nullopt, 9});
    // Job 3 never ran, so its entry has null for exit code, signal and seconds alike.
    r.job_not_started(3, 2, (home_ / "no-such-program").string());
    const std::string json = r.status(ExecutiveView{}, true);
    // Searching backwards from position 0 can match only there, which makes this a test of how the
    // text begins.
    EXPECT_EQ(json.rfind("{\"running\":null,", 0), 0u);
    // The numbers agree with the text and the log line (2.3 s).
    EXPECT_NE(json.find("{\"job\":2,\"status\":\"signal 9\",\"at\":\"2027-01-02 03:04:5\",\"exit_code\":null,"
                        "\"signal\":9,\"seconds\":2.3}"),
              std::string::npos) << json;
    EXPECT_NE(json.find("\"exit_code\":null,\"signal\":null,\"seconds\":null}"), std::string::npos) << json;
}

TEST_F(RunRecordTest, ALogThatIsNotAFileIsNeverWritten) {
    // Opening a FIFO for writing normally waits for a reader, and there is none, so a log opened
    // without regard to the file's type would hang the test here.
    ASSERT_EQ(::mkfifo((home_ / "KEMO.LOG").c_str(), 0600), 0);
    RunRecord r = record();
    r.schedule_built(true, 0, "KEMO.RTS");  // neither blocks nor writes
    EXPECT_TRUE(fs::is_fifo(home_ / "KEMO.LOG"));
}

// The log stays open between lines, but the name counts: a log moved away
// is begun again, a replaced one taken up.
TEST_F(RunRecordTest, ALogMovedAwayOrReplacedIsBegunAgain) {
    RunRecord r = record();
    r.line("one");
    // An open descriptor follows the file to its new name; a record that went by the descriptor
    // alone would add "two" to "moved".
    fs::rename(home_ / "KEMO.LOG", home_ / "moved");
    r.line("two");
    test::write_text(home_ / "replaced", "");
    // The rename puts an empty file over the log that held "two", so only "three" is expected in
    // the end.
    fs::rename(home_ / "replaced", home_ / "KEMO.LOG");
    r.line("three");
    EXPECT_EQ(test::read_text(home_ / "moved"), "2027-01-02 03:04:5 one\n");
    EXPECT_EQ(log(), "2027-01-02 03:04:5 three\n");
}

// A symbolic link as KEMO.LOG is never written through (nor rotated
// through); what is lost meanwhile is said in the status and on the first
// line written once the link is gone.
TEST_F(RunRecordTest, ALinkAsTheLogIsNeverWrittenThroughAndTheLossIsSaid) {
    test::write_text(home_ / "victim", "precious\n");
    // The link leads to an existing file, so an ordinary append would succeed and show as a change
    // to "precious".
    fs::create_symlink(home_ / "victim", home_ / "KEMO.LOG");
    RunRecord r = record();
    r.line("one");
    r.line("two");
    EXPECT_EQ(test::read_text(home_ / "victim"), "precious\n");
    EXPECT_NE(r.status(ExecutiveView{}, false)
                  .find("run log: 2 lines not written (KEMO.LOG is a symbolic link, which is never written through), 2 "
                        "of them since 2027-01-02 03:04:5, not yet said in KEMO.LOG\n"),
              std::string::npos)
        << r.status(ExecutiveView{}, false);
    fs::remove(home_ / "KEMO.LOG");
    r.line("three");
    EXPECT_EQ(log(),
              "2027-01-02 03:04:5 run log: 2 lines not written since 2027-01-02 03:04:5 (KEMO.LOG is a symbolic link, "
              "which is never written through)\n"
              "2027-01-02 03:04:5 three\n");
    // Once the loss is said in the log, the total stays at 2 and only the unreported count falls
    // to 0.
    EXPECT_NE(r.status(ExecutiveView{}, true).find(",\"log_lost\":{\"lines\":2,\"unreported\":0,"), std::string::npos);
}

// A full disk: the lines that do not fit are lost whole (no half line
// stays), counted, and said once there is room again. On a small tmpfs of
// the test's own.
TEST_F(RunRecordTest, AFullDiskLosesWholeLinesAndSaysSoOnceThereIsRoom) {
    const fs::path small = home_ / "small";
    fs::create_directory(small);
    if (::mount("tmpfs", small.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k") != 0)
        GTEST_SKIP() << "no tmpfs can be mounted here: " << std::strerror(errno);
    // Runs when the body is left, also by a failed ASSERT, so the file system is unmounted before
    // TearDown removes the directory. The record is declared later and therefore destroyed first.
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{small};
    RunRecord r(small.string(), [](int64_t) { return std::string("2027-01-02 03:04:05"); }, false);
    // Creates the log while there is still room, so the text read in the loop below is never
    // empty.
    r.line("before");
    {
        // Fill the file system to the last byte.
        const int fd = ::open((small / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const std::string block(512, 'f');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        while (::write(fd, "f", 1) > 0) {
        }
        ::close(fd);
    }
    int lost = 0;
    // tmpfs hands out whole pages, so the log's first page still takes some lines after the disk
    // is full. 200 lines of about 131 bytes, some 26 KB, go well past a page of 4 KB.
    for (int i = 0; i < 200; ++i) {
        r.line("during " + std::to_string(i) + " " + std::string(100, 'x'));
        const std::string text = test::read_text(small / "KEMO.LOG");
        ASSERT_EQ(text.back(), '\n') << "a half line stayed";
        // The space after the number keeps "during 1 " from being found in "during 10 ". The
        // losses are counted here from the file itself, to be compared with the record's own
        // count.
        if (text.find("during " + std::to_string(i) + " ") == std::string::npos) ++lost;
    }
    ASSERT_GT(lost, 0) << "the file system never filled";
    fs::remove(small / "filler");
    r.line("after");
    const std::string text = test::read_text(small / "KEMO.LOG");
    const std::string said = "2027-01-02 03:04:05 run log: " + std::to_string(lost) +
                             " lines not written since 2027-01-02 03:04:05 (No space left on device)\n"
                             "2027-01-02 03:04:05 after\n";
    // Without this the unsigned subtraction below would wrap around if the log were shorter than
    // the expected ending.
    ASSERT_GE(text.size(), said.size());
    EXPECT_EQ(text.substr(text.size() - said.size()), said) << text.substr(text.size() > 600 ? text.size() - 600 : 0);
    // Every line is whole: a stamp, then text.
    size_t at = 0;
    // 20 is the 19 characters of the stamp and the space after it. A remnant of a lost line would
    // put other text at the start of a line or in front of a stamp.
    for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
        EXPECT_EQ(text.compare(at, 20, "2027-01-02 03:04:05 "), 0) << text.substr(at, nl - at);
    EXPECT_NE(r.status(ExecutiveView{}, false)
                  .find("run log: " + std::to_string(lost) + " lines not written (No space left on device), each loss "
                        "said in KEMO.LOG\n"),
              std::string::npos);
}

}  // namespace
}  // namespace kemo
