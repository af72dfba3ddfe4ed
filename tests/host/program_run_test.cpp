// Programs started by DOS load-and-execute as host processes.
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/dos/clock.h"

#include "host_support.h"

namespace kemo::test {
namespace {

using Programs = HostPcTest;

// Runs a helper binary, shells and a few bad paths through the fixture's run() and checks what DOS
// is left with: the return code, the terminal output, the current PSP and the count of host
// processes started. That count tells a load refused beforehand (0) from one the kernel refused
// after a process was made (1). Return code and output belong to the run just made, so they are
// read after it. The clock test at the end needs no program and uses a backend of its own.
TEST_F(Programs, GetArgumentsEnvironmentDirectoryAndATerminalOfTheirOwn) {
    std::filesystem::create_directory(home() + "/Work");
    ASSERT_TRUE(dos().set_directory("H:\\WORK"));
    // The tail is split into arguments as a command line: quotes keep "two three" together, and a
    // backslash before a quote makes the quote part of the text, so 4\"5 arrives as 4"5.
    ASSERT_TRUE(run(helper_binary(), " one \"two three\" 4\\\"5", {helper_mode("report")}));
    EXPECT_EQ(return_code(), 0);
    const std::string out = output();
    EXPECT_NE(out.find("arg:[one]\r\narg:[two three]\r\narg:[4\"5]\r\nenv:[hello world]"), std::string::npos) << out;
    EXPECT_NE(out.find("cwd:[" + home() + "/Work]"), std::string::npos) << out;
    EXPECT_NE(out.find("size:25x80"), std::string::npos) << out;
    EXPECT_NE(out.find("session leader:1\r\ncontrolling:1\r\nfd3:closed\r\nsuspend:off"), std::string::npos) << out;
    EXPECT_EQ(backend.processes_started(), 1u);
}

TEST_F(Programs, SeeTheirTerminalAs25RowsOf80) {
    ASSERT_TRUE(run("/bin/sh", " /C stty size"));
    EXPECT_NE(output().find("25 80"), std::string::npos) << output();
}

TEST_F(Programs, EndWithTheirExitStatusOr128PlusTheirSignal) {
    struct Case {
        std::string command;
        uint8_t code;
    };
    // $$ is the shell's own pid, so the third command ends the shell itself by SIGTERM, number 15:
    // 128 + 15 = 143.
    for (const Case& c : {Case{" /C exit 3", 3}, Case{" /C true", 0}, Case{" /C kill -TERM $$", 128 + 15}}) {
        ASSERT_TRUE(run("/bin/sh", c.command)) << c.command;
        EXPECT_EQ(return_code(), c.code) << c.command;
    }
}

TEST_F(Programs, AreEndedThroughDosSoTheTerminatePathSeesEveryEnd) {
    StandInInterceptor interceptor(*pc);
    ASSERT_TRUE(run("/bin/sh", " /C exit 7"));
    // Must stay an ASSERT: seen.back() below needs at least one recorded request.
    ASSERT_EQ(interceptor.count(0x4C), 1u);
    const auto seen = interceptor.seen();
    EXPECT_NE(seen.back().psp, root_psp);  // raised as the program's own request
    EXPECT_EQ(dos().get_psp(), root_psp);
}

TEST_F(Programs, CommandInterpreterWithSlashCAloneRunsNothing) {
    ASSERT_TRUE(run("/bin/sh", " /C"));
    EXPECT_EQ(return_code(), 0);
    EXPECT_EQ(backend.processes_started(), 0u);
}

TEST_F(Programs, CommandInterpreterRunsABatchFileAsAShellScript) {
    write_home_file("KemoAuto.bat", "echo \"batch:$1:$2\"\n");
    // The upper-case name has to find KemoAuto.bat, and the quoted "two 2" has to reach the script
    // as the single argument $2.
    ASSERT_TRUE(run("/bin/sh", " /C KEMOAUTO.BAT one \"two 2\""));
    EXPECT_NE(output().find("batch:one:two 2"), std::string::npos) << output();
}

TEST_F(Programs, ThatCannotBeLoadedFailBeforeAnyProcessIsMade) {
    std::filesystem::create_directory(home() + "/dir");
    write_home_file("notes.txt", "text\n");
    write_home_file("noshebang", "echo hi\n", true);
    struct Case {
        std::string path;
        uint16_t error;
    };
    const Case cases[] = {{"H:\\MISSING", DOS_FILE_NOT_FOUND}, {"H:\\DIR", DOS_ACCESS_DENIED},
                          {"H:\\NOTES.TXT", DOS_ACCESS_DENIED}, {"H:\\NOSHEBANG", DOS_BAD_FORMAT},
                          // No search of PATH, no default extension.
                          {"sh", DOS_FILE_NOT_FOUND}, {"/bin/s", DOS_FILE_NOT_FOUND}};
    for (const Case& c : cases) {
        const Status s = run(c.path, "");
        EXPECT_FALSE(s.ok) << c.path;
        EXPECT_EQ(s.code, c.error) << c.path;
    }
    EXPECT_EQ(backend.processes_started(), 0u);
    EXPECT_TRUE(children_of(::getpid()).empty());
}

TEST_F(Programs, ThatTheKernelRefusesAfterAllFailWithItsReason) {
    // An interpreter named relative to the directory is left to the kernel.
    write_home_file("relative", "#!no-such-interpreter\n", true);
    const Status s = run("H:\\RELATIVE", "");
    EXPECT_FALSE(s.ok);
    EXPECT_EQ(s.code, DOS_FILE_NOT_FOUND);
    // Unlike the cases above, the failure shows only when the new process tries to execute the
    // file, so one start is counted.
    EXPECT_EQ(backend.processes_started(), 1u);
    EXPECT_EQ(dos().get_psp(), root_psp);
}

TEST_F(Programs, HandTheirTerminalToTheConsoleAndBack) {
    // -1 is no descriptor, so the checks below fail if a hook is never called.
    int opened = -1, closed = -1;
    std::string left;
    backend.set_pty_hooks({[&](int fd) { opened = fd; },
                           [&](int fd) {
                               // The descriptor is still readable in this hook; what the program
                               // wrote before ending is drained here until read() gives 0 or an
                               // error.
                               closed = fd;
                               char buf[256];
                               ssize_t n;
                               while ((n = ::read(fd, buf, sizeof buf)) > 0) left.append(buf, size_t(n));
                           },
                           {},
                           {}});
    ASSERT_TRUE(run("/bin/sh", " /C echo for the console"));
    EXPECT_GE(opened, 0);
    EXPECT_EQ(closed, opened);
    EXPECT_NE(left.find("for the console"), std::string::npos) << left;
    EXPECT_TRUE(output().empty());  // the console read it, not the backend
}

TEST(HostClock, ReadsTheLocalTime) {
    HostBackend backend;
    const time_t t = ::time(nullptr);
    tm local{};
    ::localtime_r(&t, &local);
    CivilTime expected;
    // tm_year counts from 1900 and tm_mon from 0, so January 2027 comes as 127 and 0.
    expected.year = uint16_t(local.tm_year + 1900);
    expected.month = uint8_t(local.tm_mon + 1);
    expected.day = uint8_t(local.tm_mday);
    expected.hour = uint8_t(local.tm_hour);
    expected.minute = uint8_t(local.tm_min);
    expected.second = uint8_t(local.tm_sec);
    // The expected time has whole seconds and was taken first, so a correct clock may be almost 1
    // s ahead; the limit of 2,000,000 microseconds leaves room for a slow step between the two
    // readings.
    EXPECT_LT(std::llabs(backend.now() - micros_from_civil(expected)), 2'000'000);
}

}  // namespace
}  // namespace kemo::test
