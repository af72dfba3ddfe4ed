#include "platform/sim/sim_executive.h"

#include <filesystem>

namespace kemo {

namespace {
constexpr char FIRST_PROGRAM[] = "C:\\COMMAND.COM";

// The directory a DOS path's file lies in, created on the host if missing.
void make_parent_directory(SimPc& sim, const std::string& dos_path) {
    const size_t slash = dos_path.find_last_of('\\');
    if (slash == std::string::npos || slash < 3) return;
    std::string dir = dos_path.substr(0, slash);
    // Resolve the part that exists, then create the rest under its drive root.
    const std::string root = sim.host_path(dir.substr(0, 3));
    if (root.empty()) return;
    std::string below = dir.substr(3);
    for (char& c : below)
        if (c == '\\') c = '/';
    std::filesystem::create_directories(root + "/" + below);
}
}  // namespace

ExecutiveEnd run_executive(SimPc& sim, const ExecutiveLaunch& launch, const std::function<void()>& entry) {
    Dos dos = sim.api();
    if (dos.get_psp() == 0) sim.create_root_program(launch.env, FIRST_PROGRAM, "");

    make_parent_directory(sim, launch.own_path);
    sim.install_guest(launch.own_path, [entry](Guest&) { entry(); });

    if (launch.home.size() >= 2 && launch.home[1] == ':') {
        const char d = launch.home[0];
        dos.select_disk(uint8_t((d >= 'a' ? d - 'a' : d - 'A')));
    }
    dos.set_directory(launch.home);

    ExecutiveEnd end;
    end.started = bool(sim.run(launch.own_path, launch.tail));
    const uint16_t code = dos.return_code();
    end.exit_code = uint8_t(code);
    end.how = EndKind(code >> 8);
    return end;
}

}  // namespace kemo
