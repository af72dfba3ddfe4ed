// The built kemo-sched run on files in a temporary directory of the test's
// own: its exit code and what it wrote to standard output and error.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#ifdef KEMO_SCHED_BIN

namespace kemo::test {

struct ToolRun {
    int code = -1;
    std::string out, err;
};

// A word for the shell, in single quotes.
inline std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

class SchedToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        dir = std::filesystem::temp_directory_path() /
              ("kemo-sched-test-" + std::to_string(rd()) + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    std::filesystem::path file(const std::string& name) const { return dir / name; }
    void put(const std::string& name, const std::string& bytes) const {
        std::filesystem::create_directories(file(name).parent_path());
        std::ofstream(file(name), std::ios::binary) << bytes;
    }
    static std::string read(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    std::string get(const std::string& name) const { return read(file(name)); }

    // A shell command line with its output in files; `env` goes before it.
    ToolRun shell(const std::string& command, const std::string& env = "") const {
        const std::string cmd = env + " " + command + " >" + quote(file("stdout").string()) + " 2>" +
                                quote(file("stderr").string());
        const int status = std::system(cmd.c_str());
        ToolRun r;
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = get("stdout");
        r.err = get("stderr");
        return r;
    }
    ToolRun run(const std::vector<std::string>& args, const std::string& env = "") const {
        std::string cmd = quote(KEMO_SCHED_BIN);
        for (const std::string& a : args) cmd += " " + quote(a);
        return shell(cmd, env);
    }

    // Whether the zone's offset differs between two of its local times (its
    // clocks change between them), so that a test can rely on the change.
    bool zone_changes(const std::string& zone, const std::string& before, const std::string& after) const {
        const ToolRun a = shell("date -d " + quote(before) + " +%z", "TZ=" + quote(zone));
        const ToolRun b = shell("date -d " + quote(after) + " +%z", "TZ=" + quote(zone));
        return a.code == 0 && b.code == 0 && !a.out.empty() && a.out != b.out;
    }

    std::filesystem::path dir;
};

}  // namespace kemo::test

#endif
