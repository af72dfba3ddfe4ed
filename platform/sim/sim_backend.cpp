/*
 * Runs registered C++ functions as the programs of DOS's load-and-execute. run_program finds the
 * function by bare file name, keeps its PSP on a stack while it runs, and waits for the end. A
 * terminate request arrives in end_program, which throws a marker that the innermost run_program
 * catches, so nested programs unwind one level at a time.
 */
#include "platform/sim/sim_backend.h"

#include <cstdio>

#include "platform/sim/sim_pc.h"

namespace kemo {

namespace {

// The end of a guest program on its way back to the 4Bh that started it.
// Deliberately not a std::exception, so no ordinary handler takes it.
struct GuestEnd {};

// Both "C:\UTIL\kemo.exe" and "/tmp/x/C/KEMO.EXE" give "KEMO.EXE", so files of the same name in
// different directories share one guest.
std::string key_of(const std::string& path) {
    const size_t slash = path.find_last_of("/\\:");
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    for (char& c : name)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return name;
}

class Running {
public:
    Running(std::vector<uint16_t>& list, uint16_t psp) : list_(list) { list_.push_back(psp); }
    ~Running() { list_.pop_back(); }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

private:
    std::vector<uint16_t>& list_;
};

}  // namespace

void SimBackend::add_guest(const std::string& file_name, GuestProgram program) {
    guests_[key_of(file_name)] = std::move(program);
}

uint16_t SimBackend::check_loadable(const std::string& host_path) {
    return guests_.count(key_of(host_path)) ? uint16_t(DOS_OK) : uint16_t(DOS_BAD_FORMAT);
}

Status SimBackend::run_program(Pc&, const ProgramStart& start) {
    auto it = guests_.find(key_of(start.host_path));
    if (it == guests_.end() || sim_ == nullptr) return Status::failure(DOS_BAD_FORMAT);
    const GuestProgram program = it->second;  // the registration may change while it runs
    Guest guest(*sim_, start);
    Running running(running_, start.psp_seg);
    try {
        program(guest);
        // A plain return becomes a terminate request with code 0. It stays inside the try because
        // it ends in the same throw.
        guest.dos().terminate(0);
    } catch (const GuestEnd&) {
    }
    return Status::success();
}

void SimBackend::end_program(Pc&, uint8_t code, EndKind kind) {
    // With an empty stack no run_program is there to catch the marker.
    if (running_.empty()) {
        char text[96];
        std::snprintf(text, sizeof text, "program ended (code %u, kind %u) with no guest running", unsigned(code),
                      unsigned(kind));
        faults.emplace_back(text);
        std::fprintf(stderr, "kemo sim: %s; run code that ends its program as a guest\n", text);
        return;
    }
    throw GuestEnd{};
}

}  // namespace kemo
