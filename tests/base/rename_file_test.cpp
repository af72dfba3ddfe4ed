/*
 * Checks that RENAME_FILE replaces one file by another without losing either when a DOS call
 * fails. It first opens and closes the old file to prove that it is there, clears the aside name,
 * moves the new file aside, gives the old file its name and deletes the aside copy. The tests run
 * on a simulated PC whose fault hooks record these calls or refuse one, then read the files back.
 */
#include "base/rename_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/dos/kernel.h"
#include "platform/sim/sim_pc.h"

namespace kemo {
namespace {

class RenameFileTest : public ::testing::Test {
protected:
    SimPc pc;
    const std::string old_name = "C:\\KEMO.TMP";
    const std::string new_name = "C:\\KEMO.RTS";
    // The aside name is the new name with the last character of its extension replaced by a tilde;
    // RENAME_FILE forms it itself, so the two must stay in step.
    const std::string aside_name = "C:\\KEMO.RT~";

    // The DOS file functions RENAME_FILE reached, in order.
    std::vector<std::string> calls;
    void trace_calls() {
        FileFaults& f = pc.faults();
        // A hook that returns DOS_OK lets the real call go ahead, so tracing does not change the
        // outcome; any other code makes the call fail with it.
        f.on_open = [this](const std::string&, uint8_t access) {
            calls.push_back("open " + std::to_string(access));
            return uint16_t(DOS_OK);
        };
        f.on_close = [this](uint16_t) { calls.push_back("close"); return uint16_t(DOS_OK); };
        f.on_unlink = [this](const std::string&) { calls.push_back("delete"); return uint16_t(DOS_OK); };
        f.on_rename = [this](const std::string&, const std::string&) {
            calls.push_back("rename");
            return uint16_t(DOS_OK);
        };
    }
    int open_files() { return pc.dos().files.open_count(); }
};

TEST_F(RenameFileTest, ExistingNewIsReplaced) {
    pc.write_file(old_name, "fresh");
    pc.write_file(new_name, "stale");
    trace_calls();
    EXPECT_EQ(RENAME_FILE(old_name, new_name), Status::success());
    EXPECT_EQ(pc.read_file(new_name), "fresh");
    EXPECT_FALSE(pc.read_file(old_name).has_value());
    // The first delete clears a leftover aside file, since a DOS rename does not overwrite an
    // existing name; the last one removes the replaced file.
    EXPECT_EQ(calls, (std::vector<std::string>{"open 0", "close", "delete", "rename", "rename", "delete"}));
    EXPECT_FALSE(pc.read_file(aside_name).has_value());
    EXPECT_EQ(open_files(), 0);
}

TEST_F(RenameFileTest, MissingNewIsNoFailure) {
    pc.write_file(old_name, "fresh");
    EXPECT_EQ(RENAME_FILE(old_name, new_name), Status::success());
    EXPECT_EQ(pc.read_file(new_name), "fresh");
}

TEST_F(RenameFileTest, MissingOldFailsAndLeavesNew) {
    pc.write_file(new_name, "keep");
    const Status s = RENAME_FILE(old_name, new_name);
    EXPECT_FALSE(s.ok);
    EXPECT_EQ(s.code, DOS_FILE_NOT_FOUND);
    EXPECT_EQ(pc.read_file(new_name), "keep");
}

TEST_F(RenameFileTest, FailedCloseLeavesNew) {
    pc.write_file(old_name, "fresh");
    pc.write_file(new_name, "keep");
    // The close comes before any rename, so its failure must end the call while both files still
    // have their names.
    pc.faults().on_close = [](uint16_t) { return uint16_t(DOS_INVALID_HANDLE); };
    EXPECT_EQ(RENAME_FILE(old_name, new_name), Status::failure(DOS_INVALID_HANDLE));
    EXPECT_EQ(pc.read_file(new_name), "keep");
    EXPECT_EQ(pc.read_file(old_name), "fresh");
}

// A refused rename, refused either when new moves aside or when old takes
// its name, leaves both files as they were and its status comes back.
TEST_F(RenameFileTest, RefusedRenameLeavesBothFilesAndComesBackUnchanged) {
    for (int refused_call : {1, 2}) {
        SCOPED_TRACE("refused rename " + std::to_string(refused_call));
        pc.write_file(old_name, "fresh");
        pc.write_file(new_name, "stale");
        int renames = 0;
        // Only the call with the chosen number fails. When the second is refused, new has already
        // moved aside, and the third rename, which puts it back, has to succeed.
        pc.faults().on_rename = [&](const std::string&, const std::string&) {
            return uint16_t(++renames == refused_call ? DOS_ACCESS_DENIED : DOS_OK);
        };
        EXPECT_EQ(RENAME_FILE(old_name, new_name), Status::failure(DOS_ACCESS_DENIED));
        // The hook refers to the local counter, so it is removed before the counter goes out of
        // scope.
        pc.faults().on_rename = nullptr;
        EXPECT_EQ(pc.read_file(old_name), "fresh");
        EXPECT_EQ(pc.read_file(new_name), "stale");
        EXPECT_FALSE(pc.read_file(aside_name).has_value());
    }
}

TEST_F(RenameFileTest, LeftoverAsideFileIsReplaced) {
    pc.write_file(old_name, "fresh");
    pc.write_file(new_name, "stale");
    pc.write_file(aside_name, "leftover");
    EXPECT_EQ(RENAME_FILE(old_name, new_name), Status::success());
    EXPECT_EQ(pc.read_file(new_name), "fresh");
    EXPECT_FALSE(pc.read_file(aside_name).has_value());
}

TEST_F(RenameFileTest, FailedDeleteIsIgnored) {
    pc.write_file(old_name, "fresh");
    // Every delete is refused, but neither the new nor the aside name exists here, so nothing
    // blocks the rename.
    pc.faults().on_unlink = [](const std::string&) { return uint16_t(DOS_ACCESS_DENIED); };
    EXPECT_EQ(RENAME_FILE(old_name, new_name), Status::success());
    EXPECT_EQ(pc.read_file(new_name), "fresh");
}

}  // namespace
}  // namespace kemo
