// The kemo program with a schedule source that is not a file: a FIFO nobody
// writes to, or a symlink to /dev/zero. Start-up neither waits on it nor
// reads it without end; the compiled schedule of an earlier start is
// loaded, the source stays where it is, and SIGTERM ends kemo as usual.
#include "tmux_harness.h"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace kemo::e2e;

struct SpecialSource {
    const char* name;
    std::function<void(const fs::path&)> make;
    fs::file_type type;
};

void PrintTo(const SpecialSource& s, std::ostream* os) { *os << s.name; }

class SourceThatIsNotAFile : public KemoInTmux, public ::testing::WithParamInterface<SpecialSource> {
protected:
    pid_t kemo_pid() {
        for (pid_t child : children_of(pane_pid_))
            if (read_text("/proc/" + std::to_string(child) + "/comm") == "kemo\n") return child;
        return 0;
    }
};

TEST_P(SourceThatIsNotAFile, IsLeftAloneAndTheCompiledScheduleIsLoaded) {
    // A first start compiles a good schedule of two jobs.
    const std::string later = start_in(3600);
    write_schedule(job_line(1, later, "H:\\+/bin/true") + job_line(2, later, "H:\\+/bin/true"));
    start_kemo();
    ASSERT_TRUE(wait_for([&] { return row_starts(0, STRIPE); })) << screen();
    ASSERT_TRUE(terminate_at_idle()) << screen();
    const std::string compiled = read_text(home_ / "KEMO.RTS");
    const std::string backup = read_text(home_ / "KEMO.BAK");
    ASSERT_EQ(compiled.size(), 2u * 140);
    end_server();
    fs::remove(home_ / "exit-code");

    // The second start finds the special file as its source.
    const fs::path source = home_ / "KEMO.IUS";
    ASSERT_FALSE(fs::exists(fs::symlink_status(source)));
    GetParam().make(source);
    start_kemo();
    ASSERT_TRUE(wait_for([&] { return row_starts(0, STRIPE); })) << screen();
    EXPECT_FALSE(shows("Cannot create start up schedule.")) << screen();
    const pid_t kemo = kemo_pid();
    ASSERT_GT(kemo, 0);
    ASSERT_EQ(::kill(kemo, SIGTERM), 0);
    ASSERT_TRUE(wait_for([&] { return exited(); })) << screen();
    EXPECT_EQ(read_text(home_ / "exit-code"), "0\n");

    EXPECT_EQ(read_text(home_ / "KEMO.RTS"), compiled);
    EXPECT_EQ(read_text(home_ / "KEMO.BAK"), backup);
    EXPECT_EQ(fs::symlink_status(source).type(), GetParam().type);
    EXPECT_FALSE(fs::exists(home_ / "KEMO.TMP"));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, SourceThatIsNotAFile,
    ::testing::Values(
        SpecialSource{"Fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
                      fs::file_type::fifo},
        SpecialSource{"SymlinkToDevZero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
                      fs::file_type::symlink}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
