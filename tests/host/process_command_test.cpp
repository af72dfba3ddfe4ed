/*
 * Checks the decisions taken before a host program starts: how a command interpreter's tail turns
 * into shell arguments, which paths count as a shell, and which DOS error a file gives when it
 * can't be loaded. The tail cases use a made-up batch file lookup, while the load cases create
 * real files in a temporary directory.
 */
#include "platform/host/process_command.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/host/process_spawn.h"
#include "platform/types.h"

namespace kemo {
namespace {

namespace fs = std::filesystem;

// runs_nothing is separate from empty args: an empty tail has no arguments yet still starts a
// shell, while " /C" alone starts nothing.
struct InterpreterCase {
    std::string tail;
    bool runs_nothing;
    std::vector<std::string> args;
};

class InterpreterTail : public ::testing::TestWithParam<InterpreterCase> {};

// KEMOAUTO.BAT exists (whatever the case of the word that names it); no
// other batch file does.
std::string find_batch(const std::string& word) {
    std::string upper = word;
    // toupper is undefined for negative values other than EOF, which a plain char can hold, hence
    // the cast.
    for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    return upper == "KEMOAUTO.BAT" ? "/home/me/kemoauto.bat" : "";
}

TEST_P(InterpreterTail, BecomesTheShellsArguments) {
    const InterpreterArguments got = interpreter_arguments(GetParam().tail, find_batch);
    EXPECT_EQ(got.runs_nothing, GetParam().runs_nothing) << GetParam().tail;
    EXPECT_EQ(got.args, GetParam().args) << GetParam().tail;
}

// After /C the rest stays one string for -c, with its quotes and double spaces. If its first word
// names a batch file, the file's path comes first and the rest is split, so "two 2" becomes one
// argument without quotes.
INSTANTIATE_TEST_SUITE_P(
    Cases, InterpreterTail,
    ::testing::Values(
        InterpreterCase{"", false, {}},                                  // the interactive shell
        InterpreterCase{" -l", false, {"-l"}},                           // no /C: split as any program's
        InterpreterCase{" /C", true, {}},                                // /C alone runs nothing
        InterpreterCase{" /c   ", true, {}},
        InterpreterCase{" /C echo \"a  b\"; exit 3", false, {"-c", "echo \"a  b\"; exit 3"}},
        InterpreterCase{" /C KEMOAUTO.BAT", false, {"/home/me/kemoauto.bat"}},
        InterpreterCase{" /C kemoauto.bat one \"two 2\"", false, {"/home/me/kemoauto.bat", "one", "two 2"}},
        InterpreterCase{" /C OTHER.BAT x", false, {"-c", "OTHER.BAT x"}},  // no such file: a command
        InterpreterCase{" /config.sh", false, {"/config.sh"}}));          // a path, not a switch

TEST(ShellNames, AreKnownByTheFileNameAlone) {
    EXPECT_TRUE(is_shell_name("/bin/sh"));
    EXPECT_TRUE(is_shell_name("/usr/bin/bash"));
    EXPECT_FALSE(is_shell_name("/usr/bin/shred"));
    EXPECT_FALSE(is_shell_name("/bin/sh/x"));
}

class LoadCheck : public ::testing::Test {
protected:
    LoadCheck() {
        std::string pattern = (fs::temp_directory_path() / "kemo-load-XXXXXX").string();
        // mkdtemp fills in the X's inside pattern and returns a pointer to it; dir takes a copy.
        dir = ::mkdtemp(pattern.data());
    }
    ~LoadCheck() override { fs::remove_all(dir); }
    std::string file(const std::string& name, const std::string& text, mode_t mode) {
        const std::string path = dir + "/" + name;
        std::ofstream(path) << text;
        ::chmod(path.c_str(), mode);
        return path;
    }
    std::string dir;
};

TEST_F(LoadCheck, TellsWhetherTheHostWouldRunAFile) {
    struct Case {
        std::string path;
        uint16_t error;
    };
    // The file() calls create the files while this table is built. For "orphan" the script exists
    // but its interpreter doesn't, which reports file not found, while an executable text without
    // a #! line is a bad format.
    const Case cases[] = {
        {dir + "/missing", DOS_FILE_NOT_FOUND},
        {dir + "/missing/below", DOS_FILE_NOT_FOUND},
        {dir, DOS_ACCESS_DENIED},
        {file("plain.txt", "text\n", 0644), DOS_ACCESS_DENIED},
        {file("noshebang", "echo hi\n", 0755), DOS_BAD_FORMAT},
        {file("script", "#!/bin/sh\necho hi\n", 0755), DOS_OK},
        {file("orphan", "#! /no/such/shell -e\necho hi\n", 0755), DOS_FILE_NOT_FOUND},
        {"/bin/sh", DOS_OK},
    };
    for (const Case& c : cases) EXPECT_EQ(program_load_error(c.path), c.error) << c.path;
}

}  // namespace
}  // namespace kemo
