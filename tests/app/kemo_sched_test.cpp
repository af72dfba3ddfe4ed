// kemo-sched end to end: the built program on files in a temporary
// directory, with its exit codes, its output and its diagnostics.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>

#include "tests/app/sched_tool_fixture.h"
#include "tests/schedule/schedule_test_support.h"
#include "tests/support/layout_literals.h"

#ifdef KEMO_SCHED_BIN

namespace kemo::test {
namespace {

namespace fs = std::filesystem;

// Drives the built kemo-sched as a separate process and judges it by its exit code, its two output
// streams and the files it leaves. Each test writes small schedules with put(), runs one command,
// and compares the result with text worked out by hand. Where the outcome depends on the time,
// --now pins the clock, so the expected dates hold on whatever day the tests run. Code 0 stands
// for success, 1 for an unusable file or a schedule with something to report, and 2 for a wrong
// command line. Plans, help and the version are expected on standard output, diagnostics on
// standard error.
class KemoSchedTest : public SchedToolTest {};

// Held as a std::string so that substr(4) can cut off the four places of the job number. A test
// then puts its own number there, padded to four, as in "2   ", to get the time part of a line
// that gives no time.
const std::string T_BLANK = test::BLANK_TIME_PART;

TEST_F(KemoSchedTest, CompileWritesTheRecordsAndNamesTheSkippedLines) {
    const std::string source =
        "# the nightly jobs\r\n"
        "12 1/2/90,8:5:0 0,0:30:0 0,1:0:0 >C:\\UTIL+BACKUP.EXE\r\n"
        "300 >C:\\+X.EXE\r\n"
        "4 1/x >C:\\+Y.EXE\r\n"
        "2 >C:\\+Z.EXE\r\n";
    put("src.ius", source);
    const ToolRun r = run({"compile", file("src.ius").string(), file("out.rts").string()});
    EXPECT_EQ(r.code, 0) << r.err;
    // A record's place in the file is its job number, so gaps must be filled: one blank for job 1,
    // then job 2, nine blanks for jobs 3 to 11, then job 12, which makes the 12 records of the
    // summary. Job 4 was rejected and leaves a blank like a job never given. The order of the
    // source lines does not matter, since job 12 comes first there. Short fields are padded on the
    // right with "_", so "8:5:0" becomes "8_:5_:0_".
    EXPECT_EQ(get("out.rts"),
              blank_record() + make_record("2   " + T_BLANK.substr(4), "C:\\+Z.EXE") + blanks(9) +
                  make_record("12  1_/2_/90__,8_:5_:0_ 0____,0_:30:0_ 0____,1_:0_:0_      >", "C:\\UTIL+BACKUP.EXE"));
    EXPECT_EQ(get("src.ius"), source);
    const std::string src = file("src.ius").string();
    EXPECT_NE(r.err.find(src + ":1: skipped: not a job line\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(src + ":3: skipped: job number 300 out of range\n"), std::string::npos) << r.err;
    // Columns count from 1 at the start of the line, job number included: in "4 1/x" the "x" is
    // the fifth character.
    EXPECT_NE(r.err.find(src + ":4: skipped: job 4: time part rejected at column 5 on character 'x'\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("2 job line(s) compiled, 3 line(s) skipped, 12 record(s) written"), std::string::npos)
        << r.err;
    // Even the closing summary goes to standard error, so a successful compile leaves standard
    // output empty.
    EXPECT_TRUE(r.out.empty());
}

TEST_F(KemoSchedTest, CompileOfACompiledFileGivesTheSameBytes) {
    // The line ends are mixed on purpose: a lone CR after X, CR LF after Z and a lone LF after A.
    // The odd spaces around the comma in job 7 test that the first pass brings the time part into
    // a form that the second pass reads back unchanged.
    put("src.ius", "5 1/2/90,8 >X\r7 12/25/1990 , 10:00:00 >Z\r\n1 >A\nB\r\n");
    // These two runs use ASSERT because the comparison below means nothing without both files: two
    // missing files would both read as empty and compare equal.
    ASSERT_EQ(run({"compile", file("src.ius").string(), file("a.rts").string()}).code, 0);
    ASSERT_EQ(run({"compile", file("a.rts").string(), file("b.rts").string()}).code, 0);
    // The highest job number is 7, so seven records are written although only jobs 1, 5 and 7 are
    // given. The size check also keeps two empty outputs from passing as the same bytes.
    EXPECT_EQ(get("a.rts").size(), 7u * test::RECORD_BYTES);
    EXPECT_EQ(get("a.rts"), get("b.rts"));
}

TEST_F(KemoSchedTest, CompileTakesLinesEndedByLfAlone) {
    put("lf.ius", "# jobs\n1 >A\n2 1/x >B\n3 >C\n");
    const ToolRun r = run({"compile", file("lf.ius").string(), file("lf.rts").string()});
    EXPECT_EQ(r.code, 0);
    // The rejected job 2 leaves a blank record between its neighbours; without it job 3 would move
    // into the second place.
    EXPECT_EQ(get("lf.rts"), make_record("1   " + T_BLANK.substr(4), "A") + blank_record() +
                                 make_record("3   " + T_BLANK.substr(4), "C"));
    const std::string src = file("lf.ius").string();
    EXPECT_NE(r.err.find(src + ":3: skipped: job 2: time part rejected at column 5 on character 'x'\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
}

TEST_F(KemoSchedTest, LinesAndColumnsFollowEveryKindOfLineEnd) {
    // A lone CR, LF, CR LF and a last line without an end, one after another.
    put("mixed.ius", "# a\r2 1/x >B\n# c\r\n4 1/y >D\r\n\n6 1/2/90,z >F");
    const ToolRun r = run({"compile", file("mixed.ius").string(), file("mixed.rts").string()});
    const std::string src = file("mixed.ius").string();
    EXPECT_NE(r.err.find(src + ":2: skipped: job 2: time part rejected at column 5 on character 'x'\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(src + ":4: skipped: job 4: time part rejected at column 5 on character 'y'\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(src + ":6: skipped: job 6: time part rejected at column 10 on character 'z'\n"),
              std::string::npos)
        << r.err;
}

TEST_F(KemoSchedTest, FileErrorsExitWithOne) {
    put("ok.ius", "1 >A\r\n");
    EXPECT_EQ(run({"compile", file("missing.ius").string(), file("out").string()}).code, 1);
    // A source that cannot be read must not leave an output file behind, not even an empty one.
    EXPECT_FALSE(fs::exists(file("out")));
    EXPECT_EQ(run({"compile", file("ok.ius").string(), file("no/such/dir/out").string()}).code, 1);
    EXPECT_EQ(run({"check", file("missing.ius").string()}).code, 1);
    EXPECT_EQ(run({"plan", file("missing.rts").string()}).code, 1);
    // Here the source path exists but is a directory, which has to end as a file error and not as
    // an empty schedule.
    EXPECT_EQ(run({"compile", dir.string(), file("out").string()}).code, 1);
}

TEST_F(KemoSchedTest, UsageErrorsExitWithTwo) {
    put("ok.ius", "1 >A\r\n");
    const std::string ok = file("ok.ius").string();
    // The source named here exists, so the exit code comes from the arguments alone. The --now
    // cases cover dates that do not exist, such as 02/30/1990, a year out of range, and single
    // digits or a wrong order of the parts. A job line is treated differently: there 02/30 is
    // accepted and counts on into March.
    const std::vector<std::vector<std::string>> bad = {
        {},
        {"frobnicate"},
        {"compile", ok},
        {"compile", ok, "a", "b"},
        {"check"},
        {"plan"},
        {"plan", ok, "--count"},
        {"plan", ok, "--count", "x"},
        {"plan", ok, "--now", "2/30/1990 10:00:00"},
        {"plan", ok, "--now", "02/30/1990 10:00:00"},
        {"plan", ok, "--now", "01/01/2100 00:00:00"},
        {"plan", ok, "--now", "1990-02-30 10:00:00"},
        {"plan", ok, "--now", "1990-1-20 10:00:00"},
        {"plan", ok, "--now", "01-20-1990 10:00:00"},
        {"check", ok, "--bogus"},
    };
    for (const auto& args : bad) {
        // The joined arguments go into the trace, so that a failure in this loop shows which
        // command line caused it.
        std::string shown;
        for (const auto& a : args) shown += a + " ";
        SCOPED_TRACE(shown);
        const ToolRun r = run(args);
        EXPECT_EQ(r.code, 2);
        EXPECT_NE(r.err.find("usage:"), std::string::npos);
    }
}

TEST_F(KemoSchedTest, HelpOnEachCommand) {
    // The empty string stands for --help without a command. Help that was asked for goes to
    // standard output with code 0, while the usage text after a wrong command line goes to
    // standard error with code 2.
    for (const std::string& cmd : std::vector<std::string>{"", "compile", "check", "plan"}) {
        SCOPED_TRACE(cmd);
        const ToolRun r = cmd.empty() ? run({"--help"}) : run({cmd, "--help"});
        EXPECT_EQ(r.code, 0);
        EXPECT_NE(r.out.find("usage: kemo-sched " + cmd), std::string::npos) << r.out;
    }
}

TEST_F(KemoSchedTest, CheckNamesTheRecordsTheLoaderRefuses) {
    put("chk.ius",
        "; check me\r\n"
        "1 13/01/1990,08:00:00 >C:\\+A\r\n"
        "2 01/20/1990,24:00:00 >C:\\+B\r\n"
        "3 01/01/2116,00:00:00 >C:\\+C\r\n"
        "4 01/19/1990,08:00:00 >C:\\+D\r\n"
        "5 01/21/1990,08:00:00 >C:\\+E\r\n"
        "6 00/05/1990,08:00:00 >C:\\+F\r\n");
    const std::string src = file("chk.ius").string();
    const ToolRun r = run({"check", src, "--now", "01/20/1990 09:00:00"});
    EXPECT_EQ(r.code, 1) << r.err;
    for (const std::string& line : std::vector<std::string>{
             src + ": record 1 (job 1, line 2): not scheduled: month 13 above 12\n",
             src + ": record 2 (job 2, line 3): not scheduled: hour 24 above 23\n",
             src + ": record 3 (job 3, line 4): not scheduled: year 2116 above 2115\n",
             src + ": record 4 (job 4, line 5): not scheduled: start 01/19/1990 08:00:00 has passed and there is no period\n",
             src + ": record 6 (job 6, line 7): not scheduled: month 0 with a day or a year\n",
             std::string("1 job(s) would be scheduled, 5 record(s) not; "),
         }) {
        EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n---\n" << r.err;
    }
    // Job 5 is the one good record and must not be named. The check looks for "record 5 " because
    // the summary rightly contains "5 record(s)".
    EXPECT_EQ(r.err.find("record 5 "), std::string::npos);
    // check only reports: it must not leave a compiled schedule beside the source.
    EXPECT_FALSE(fs::exists(file("KEMO.RTS")));
}

TEST_F(KemoSchedTest, CheckWarnsOfRolledDatesRepeatedJobsAByteOrderMarkAndTabs) {
    // The program has to exist, be executable and begin with "#!", or each job line would draw a
    // further warning about it. Drive H: in the lines below stands for the directory of the
    // source.
    put("j.sh", "#!/bin/sh\n");
    fs::permissions(file("j.sh"), fs::perms::owner_all);
    put("d.ius",
        "\xEF\xBB\xBF; heading\n"                             // 1: a byte-order mark
        "1 02/30/2027,08:00:00 0,0:1:0 1,0:0:0 >H:\\+j.sh\n"    // 2: runs on 03/02
        "2 02/29/2028,08:00:00 0,0:1:0 1,0:0:0 >H:\\+j.sh\n"    // 3: a real date
        "3 01/02/2027,08:00:00 0,0:1:0 1,0:0:0 >H:\\+j.sh\n"    // 4
        "3 ,09 >H:\\+j.sh\n"                                    // 5: job 3 again
        "4\t01/02/2027,08:00:00 >H:\\+j.sh\n"                   // 6: a tab
        "# a comment\n");
    const std::string src = file("d.ius").string();
    ToolRun r = run({"check", src, "--now", "01/01/2027 00:00:00"});
    EXPECT_EQ(r.code, 1) << r.err;
    for (const std::string& line : std::vector<std::string>{
             src + ":1: warning: the file begins with a byte-order mark (UTF-8)",
             src + ":2: warning: job 1: 02/30/2027 is no date: the day counts on into the next month, so it runs "
                   "on 03/02/2027\n",
             src + ":5: warning: job 3 is given again (first on line 4); this later line wins",
             src + ":6: warning: a tab on this line",
             src + ":6: skipped: job 40: time part rejected at column 2 on character TAB\n",  // the tab read over
         }) {
        EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n---\n" << r.err;
    }
    EXPECT_EQ(r.err.find(":3: warning"), std::string::npos) << r.err;
    // Comment lines are named only with -v.
    EXPECT_EQ(r.err.find(":7: skipped: not a job line"), std::string::npos) << r.err;
    r = run({"check", "-v", src, "--now", "01/01/2027 00:00:00"});
    EXPECT_NE(r.err.find(src + ":7: skipped: not a job line\n"), std::string::npos) << r.err;
    // A file that cannot be read says why.
    r = run({"check", dir.string()});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("kemo-sched: cannot read " + dir.string() + ": Is a directory\n"), std::string::npos) << r.err;
    r = run({"check", file("missing.ius").string()});
    EXPECT_NE(r.err.find(": No such file or directory\n"), std::string::npos) << r.err;
}

// The warnings of check: a source with LF, CR LF and CR line ends, its
// programs in the source's directory (drive H:) and on the host.
TEST_F(KemoSchedTest, CheckWarnsAboutWhatRunsDifferentlyFromTheLine) {
    put("job.sh", "#!/bin/sh\nexit 0\n");
    fs::permissions(file("job.sh"), fs::perms::owner_all);
    // Each of the next two scripts lacks one thing: plain.sh the execute permission, text.sh the
    // "#!" line. Each can therefore draw only its own warning.
    put("plain.sh", "exit 0\n");  // not executable
    put("text.sh", "no interpreter line\n");
    fs::permissions(file("text.sh"), fs::perms::owner_all);
    // 79 characters, an 80th, and then what reads as a job line of its own.
    const std::string long_cmd = "H:\\+job.sh " + std::string(68, 'a') + "X5 >H:\\+job.sh";
    put("w.ius",
        "# jobs\n"
        "1 ,02:30:00 0,1:0:0 1,0:0:0 >H:\\+job.sh -v\r\n"       // 2: nothing to say
        "2 01/02/2030 08:00:00 >H:\\+job.sh\n"                 // 3: a space before the time
        "3 01/02/2030 0,0:30:0 >H:\\+job.sh\r"                 // 4: a DURATION after the date
        "4 010220300800000000010000000001000000 extra>H:\\+job.sh\n"  // 5: text dropped
        "6 ,1 0,0:0:5 1,0:0:0 >" + long_cmd + "\n"              // 6: cut at 79
        "7 ,1 0,0:0:5 1,0:0:0 >job.sh\n"                        // 7: no '+'
        "8 ,1 0,0:0:5 1,0:0:0 >H:\\+missing.sh\n"               // 8
        "9 ,1 0,0:0:5 1,0:0:0 >H:\\+plain.sh\n"                 // 9
        "10 ,1 0,0:0:5 1,0:0:0 >+text.sh\n"                     // 10
        "11 ,1 0,0:0:5 1,0:0:0 >/no/such/dir+x\n"               // 11
        "12 ,1 0,0:0:5 1,0:0:0 >/bin+sh -c true\n"              // 12: a host path, fine
        "13 ,1 0,0:0:5 1,0:0:0 >C:\\bin+sh\n"                    // 13: C: is the root, fine
        "14 ,1 0,0:0:5 1,0:0:0 >+" + file("job.sh").string());  // 14: no line end at the end, read whole
    const std::string src = file("w.ius").string();
    const ToolRun r = run({"check", src, "--now", "01/01/2025 00:00:00"});
    EXPECT_EQ(r.code, 1) << r.err;
    const std::string host = dir.string();
    const std::vector<std::string> expected = {
        ":3: warning: job 2: the space before \"08:00:00\" moved that time into DURATION or PERIOD",
        ":5: warning: job 4: text after the last place of the time template is dropped: \" extra\"\n",
        ":6: warning: job 6: command cut at 79 characters; \"X\" (its 80th character) is dropped and "
        "\"5 >H:\\+job.sh\" is read as another line\n",
        ": record 5 (job 5, line 6): not scheduled: start 01/01/1980 00:00:00 has passed and there is no period\n",
        ":7: warning: job 7: the command \"job.sh\" has no \"+\" between its directory and its program",
        ":8: warning: job 8: the program \"missing.sh\" (" + host + "/missing.sh) does not exist\n",
        ":9: warning: job 9: the program \"plain.sh\" (" + host + "/plain.sh) is a directory or not executable\n",
        ":10: warning: job 10: the program \"text.sh\" (" + host +
            "/text.sh) is neither a program nor a script beginning with \"#!\"\n",
        ":11: warning: job 11: the directory \"/no/such/dir\" does not exist on this machine\n",
        "14 job line(s) compiled, 1 line(s) skipped; 13 job(s) would be scheduled, 1 record(s) not; 8 warning(s)\n",
    };
    for (const std::string& line : expected) {
        EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n---\n" << r.err;
    }
    for (const char* quiet : {":2: warning", ":4: warning", ":12: warning", ":13: warning", ":14: warning"}) {
        EXPECT_EQ(r.err.find(quiet), std::string::npos) << quiet << "\n---\n" << r.err;
    }
}

TEST_F(KemoSchedTest, CheckExitsWithZeroOnlyWhenThereIsNothingToReport) {
    put("job.sh", "#!/bin/sh\nexit 0\n");
    fs::permissions(file("job.sh"), fs::perms::owner_all);
    put("clean.ius", "# daily\n1 ,02:30:00 0,1:0:0 1,0:0:0 >H:\\+job.sh\n");
    // The skipped comment line does not spoil the result: a comment is neither a warning nor a
    // rejected job line.
    ToolRun r = run({"check", file("clean.ius").string(), "--now", "01/01/2025 00:00:00"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("1 job(s) would be scheduled, 0 record(s) not; 0 warning(s)\n"), std::string::npos) << r.err;
    // Nothing would be scheduled: a one-shot start in the past.
    put("past.ius", "1 01/01/1990,08:00:00 >H:\\+job.sh\n");
    r = run({"check", file("past.ius").string(), "--now", "01/01/2025 00:00:00"});
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find("schedules no job"), std::string::npos) << r.err;
    // A job line whose time part is rejected.
    put("bad.ius", "1 ,02:30:00 0,1:0:0 1,0:0:0 >H:\\+job.sh\n2 1/x >H:\\+job.sh\n");
    // Job 1 is good and would be scheduled, yet the rejected job 2 alone is enough for code 1.
    EXPECT_EQ(run({"check", file("bad.ius").string(), "--now", "01/01/2025 00:00:00"}).code, 1);
    put("empty.ius", "");
    // An empty source has no line to complain about, but it schedules no job either, so it also
    // ends with 1.
    EXPECT_EQ(run({"check", file("empty.ius").string()}).code, 1);
}

TEST_F(KemoSchedTest, PlanExitsWithOneWhenNothingIsScheduled) {
    put("past.ius", "1 01/01/1990,08:00:00 >C:\\+A.EXE\n");
    const ToolRun r = run({"plan", file("past.ius").string(), "--now", "01/01/2025 00:00:00"});
    EXPECT_EQ(r.code, 1);
    // The reason goes to standard error only, so a script reading the plan never takes the message
    // for a due instant.
    EXPECT_TRUE(r.out.empty());
    EXPECT_NE(r.err.find("schedules no job"), std::string::npos) << r.err;
}

TEST_F(KemoSchedTest, VersionPrintsTheVersion) {
    for (const char* option : {"--version", "-V"}) {
        const ToolRun r = run({option});
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.out, "kemo-sched 0.90\n");
    }
}

// Job 1 starts every 30 seconds, job 2 once, at the instant of job 1's second start, and job 3
// daily at the instant of job 1's first. Job 4 has passed with no period and must not appear in
// the plan.
const std::string PLAN_SOURCE =
    "1 01/20/1990,09:00:10 0,0:0:5 0,0:0:30 >C:\\+A.EXE\r\n"
    "2 01/20/1990,09:00:40 >C:\\+B.EXE\r\n"
    "3 ,09:00:10 0,0:0:5 1,0:0:0 >C:\\+C.EXE\r\n"
    "4 01/19/1990,08:00:00 >C:\\+OLD.EXE\r\n";

TEST_F(KemoSchedTest, PlanListsTheDueInstantsInReleaseOrder) {
    put("plan.IuS", PLAN_SOURCE);
    const ToolRun r = run({"plan", file("plan.IuS").string(), "--now", "01/20/1990 09:00:00", "--count", "7"});
    EXPECT_EQ(r.code, 0) << r.err;
    // Jobs due at the same instant are not simply sorted by number: at 09:00:10 job 1 comes before
    // job 3, but at 09:00:40 the waiting job 2 comes before the repeated job 1. Job 3 is next due
    // a day later, so job 1 fills the rest of the seven lines.
    EXPECT_EQ(r.out,
              "01/20/1990 09:00:10 job 1\n"
              "01/20/1990 09:00:10 job 3\n"
              "01/20/1990 09:00:40 job 2\n"
              "01/20/1990 09:00:40 job 1\n"
              "01/20/1990 09:01:10 job 1\n"
              "01/20/1990 09:01:40 job 1\n"
              "01/20/1990 09:02:10 job 1\n");
    EXPECT_EQ(get("plan.IuS"), PLAN_SOURCE);
}

TEST_F(KemoSchedTest, PlanOfACompiledScheduleAcrossMonthsAndYears) {
    put("src.ius",
        "9 12/31/1999,23:59:59 0,0:0:1 00001,00:00:00 >C:\\+Y2K.EXE\r\n"
        "8 02/28/2096,12:00:00 0,0:0:1 00001,00:00:00 >C:\\+LEAP.EXE\r\n");
    ASSERT_EQ(run({"compile", file("src.ius").string(), file("sched.rts").string()}).code, 0);
    ToolRun r = run({"plan", file("sched.rts").string(), "--now", "12/31/1999 12:00:00", "--count", "3"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out,
              "12/31/1999 23:59:59 job 9\n"
              "01/01/2000 23:59:59 job 9\n"
              "01/02/2000 23:59:59 job 9\n");
    r = run({"plan", file("sched.rts").string(), "--now", "02/28/2096 13:00:00", "--count", "3"});
    // Job 9 began in 1999 and still keeps its time of day after 96 years. Job 8's start at 12:00
    // is an hour past, so its next one is a day on, which is 02/29 because 2096 is a leap year.
    EXPECT_EQ(r.out,
              "02/28/2096 23:59:59 job 9\n"
              "02/29/2096 12:00:00 job 8\n"
              "02/29/2096 23:59:59 job 9\n");
}

TEST_F(KemoSchedTest, PlanDefaultsToTwentyAndStopsWhenNothingIsLeft) {
    put("daily.ius", "1 ,06:00:00 0,0:0:1 1,0:0:0 >C:\\+A.EXE\r\n");
    ToolRun r = run({"plan", file("daily.ius").string(), "--now", "03/01/1990 07:00:00"});
    EXPECT_EQ(r.code, 0);
    std::istringstream lines(r.out);
    std::vector<std::string> listed;
    for (std::string line; std::getline(lines, line);) listed.push_back(line);
    // An ASSERT, since front() and back() need a list that is not empty. At 07:00 the 06:00 start
    // of 03/01 is over, so twenty daily starts run from 03/02 to 03/21.
    ASSERT_EQ(listed.size(), 20u);
    EXPECT_EQ(listed.front(), "03/02/1990 06:00:00 job 1");
    EXPECT_EQ(listed.back(), "03/21/1990 06:00:00 job 1");

    put("once.ius", "1 03/01/1990,08:00:00 >C:\\+A.EXE\r\n");
    r = run({"plan", file("once.ius").string(), "--now", "03/01/1990 07:00:00", "--count", "5"});
    // Fewer instants than --count asks for is still a success; only a plan with none at all ends
    // with 1.
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "03/01/1990 08:00:00 job 1\n");
}


TEST_F(KemoSchedTest, PlanTakesIsoDatesAndInstantsFarAhead) {
    put("p.ius",
        "1 ,00:00:10 0,0:0:1 0,0:0:30 >C:\\+A.EXE\r\n"
        "2 01/01/2060,00:00:00 0,0:0:1 >C:\\+B.EXE\r\n");
    // Job 1 gives no date, so its 30-second steps count from 00:00:10 and meet the pinned time at
    // 09:00:10. This output is the reference for both ISO spellings below.
    const ToolRun dos = run({"plan", file("p.ius").string(), "--now", "01/20/1990 09:00:00", "--count", "2"});
    EXPECT_EQ(dos.code, 0) << dos.err;
    EXPECT_EQ(dos.out, "01/20/1990 09:00:10 job 1\n01/20/1990 09:00:40 job 1\n");
    for (const char* iso : {"1990-01-20 09:00:00", "1990-01-20T09:00:00"}) {
        SCOPED_TRACE(iso);
        const ToolRun r = run({"plan", file("p.ius").string(), "--now", iso, "--count", "2"});
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out, dos.out);
    }
    // 70 years ahead is more than 2^31 seconds.
    put("far.ius", "2 01/01/2060,00:00:00 0,0:0:1 >C:\\+B.EXE\r\n");
    const ToolRun far = run({"plan", file("far.ius").string(), "--now", "1990-01-01 00:00:00"});
    EXPECT_EQ(far.code, 0) << far.err;
    EXPECT_EQ(far.out, "01/01/2060 00:00:00 job 2\n");
    put("far2.ius", "3 01/01/2100,12:00:00 0,0:0:1 36500,0:0:0 >C:\\+B.EXE\r\n");
    const ToolRun after = run({"plan", file("far2.ius").string(), "--now", "1980-01-01 00:00:00", "--count", "3"});
    EXPECT_EQ(after.code, 0) << after.err;
    // Three instants are asked for and one is listed: 36500 days after the first start lies in
    // December 2199, past the last year a schedule can hold, 2115.
    EXPECT_EQ(after.out, "01/01/2100 12:00:00 job 3\n");
}


TEST_F(KemoSchedTest, PlanFollowsTheLocalClockAcrossItsChanges) {
    // The expected lists hold only if the system's zone data has both changes; without them the
    // program would run as if on a plain clock, so the test is skipped, not failed.
    if (!zone_changes("Europe/Berlin", "2027-03-28 01:00:00", "2027-03-28 04:00:00") ||
        !zone_changes("Europe/Berlin", "2027-10-31 01:00:00", "2027-10-31 04:00:00"))
        GTEST_SKIP() << "the zone database here has no clock changes for Europe/Berlin in 2027";
    put("dst.ius",
        "1 ,02:30:00 0,0:0:5 1,0:0:0 >C:\\+A.EXE\r\n"
        "2 ,00:00:00 0,0:0:5 0,0:20:0 >C:\\+B.EXE\r\n"
        "3 10/31/2027,02:10:00 0,0:0:5 >C:\\+C.EXE\r\n"
        "4 03/28/2027,02:10:00 0,0:0:5 >C:\\+D.EXE\r\n");
    // Clocks go forward at 02:00: the hour from 02:00 is skipped.
    ToolRun r = run({"plan", file("dst.ius").string(), "--now", "2027-03-28 01:30:00", "--count", "5"},
                    "TZ=Europe/Berlin");
    EXPECT_EQ(r.code, 0) << r.err;
    // Job 2 steps from 01:40 to 03:00, which is 20 minutes of real time. Jobs 1 and 4 are due at
    // 02:30 and 02:10, times that do not occur on this day, so neither is listed.
    EXPECT_EQ(r.out,
              "03/28/2027 01:40:00 job 2\n"
              "03/28/2027 03:00:00 job 2\n"
              "03/28/2027 03:20:00 job 2\n"
              "03/28/2027 03:40:00 job 2\n"
              "03/28/2027 04:00:00 job 2\n");
    // Clocks go back at 03:00: the hour from 02:00 comes twice.
    r = run({"plan", file("dst.ius").string(), "--now", "2027-10-31 01:30:00", "--count", "12"}, "TZ=Europe/Berlin");
    // Both passes through the hour are listed in full, and even job 3, which has no period,
    // appears twice. The count of 12 is one line before the hour, five for each pass and one at
    // 03:00.
    EXPECT_EQ(r.out,
              "10/31/2027 01:40:00 job 2\n"
              "10/31/2027 02:00:00 job 2\n"
              "10/31/2027 02:10:00 job 3\n"
              "10/31/2027 02:20:00 job 2\n"
              "10/31/2027 02:30:00 job 1\n"
              "10/31/2027 02:40:00 job 2\n"
              "10/31/2027 02:00:00 job 2\n"
              "10/31/2027 02:10:00 job 3\n"
              "10/31/2027 02:20:00 job 2\n"
              "10/31/2027 02:30:00 job 1\n"
              "10/31/2027 02:40:00 job 2\n"
              "10/31/2027 03:00:00 job 2\n");
    // Without a change the plan is the plain count.
    r = run({"plan", file("dst.ius").string(), "--now", "2027-10-31 01:30:00", "--count", "3"}, "TZ=UTC");
    EXPECT_EQ(r.out, "10/31/2027 01:40:00 job 2\n10/31/2027 02:00:00 job 2\n10/31/2027 02:10:00 job 3\n");
}

}  // namespace
}  // namespace kemo::test

#endif  // KEMO_SCHED_BIN
