// A plan of one file fault for the sim's file layer, for fault injection at
// every file call of a run.
#pragma once

#include <cstdint>
#include <string>

#include "platform/dos/kernel.h"
#include "platform/sim/sim_pc.h"

namespace kemo::test {

// Counts the file calls and fails the one numbered fail_at (1 = the first;
// 0 = none): a refused open, create, rename, unlink, close or commit, a
// read error, or a write that takes half of its bytes (a full disk).
struct FaultPlan {
    int calls = 0;
    int fail_at = 0;
    std::string failed;  // which call was failed, for the failure message

    bool hit(const std::string& what) {
        if (++calls != fail_at) return false;
        failed = what;
        return true;
    }
    void arm(FileFaults& f) {
        f.on_open = [this](const std::string& p, uint8_t) { return code(hit("open " + p)); };
        f.on_create = [this](const std::string& p) { return code(hit("create " + p)); };
        f.on_rename = [this](const std::string& a, const std::string& b) { return code(hit("rename " + a + " " + b)); };
        f.on_unlink = [this](const std::string& p) { return code(hit("unlink " + p)); };
        f.on_close = [this](uint16_t h) { return code(hit("close " + std::to_string(h))); };
        f.on_commit = [this](uint16_t h) { return code(hit("commit " + std::to_string(h))); };
        f.on_read = [this](uint16_t h, uint16_t) {
            return hit("read " + std::to_string(h)) ? uint16_t(DOS_READ_FAULT) : uint16_t(DOS_OK);
        };
        f.on_write = [this](uint16_t h, uint16_t count) {
            return hit("write " + std::to_string(h)) ? uint16_t(count / 2) : count;
        };
    }
    static void disarm(FileFaults& f) { f = FileFaults{}; }
    static uint16_t code(bool fail) { return fail ? uint16_t(DOS_ACCESS_DENIED) : uint16_t(DOS_OK); }
};

}  // namespace kemo::test
