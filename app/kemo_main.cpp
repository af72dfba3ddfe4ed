// kemo: the executive on the host. Started in a directory, it makes that
// directory its home (drive H:) and runs full screen in the terminal until
// "!" ends it.
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "app/kemo_host_hooks.h"
#include "platform/host/host_pc.h"
#include "platform/host/host_settings.h"
#include "platform/host/control_channel.h"
#include "platform/host/key_decoder.h"
#include "platform/host/process_registry.h"
#include "platform/host/residency.h"
#include "platform/host/signals.h"
#include "supervisor/data_area.h"
#include "core/start_up.h"

namespace {

using namespace kemo;

void print_help() {
    std::printf(
        "Usage: kemo [bo]\n"
        "       kemo status [--json] | reload\n"
        "\n"
        "KEMO %s, a real-time job executive. Started in a directory, kemo makes it\n"
        "the home directory (drive H:), builds the schedule from KEMO.IUS or KEMO.RTS\n"
        "there and runs full screen in this terminal, starting due jobs one at a time.\n"
        "\n"
        "  bo             boot mode: the environment comes from KEMO.IBE in the home\n"
        "                 directory, and KEMOAUTO.BAT there runs at start\n"
        "  status         what the running copy knows: the running job, the queues,\n"
        "                 the next releases, the residents, each job's last end\n"
        "                 (--json: as one JSON object)\n"
        "  reload         the running copy builds its schedule again (a waiting\n"
        "                 KEMO.IUS is compiled) and says how that went\n"
        "  -h, --help     show this help and exit\n"
        "  -V, --version  show the version and exit\n"
        "\n"
        "At the idle screen: D the command interpreter, M the menu, ! terminate.\n"
        "%s over a running program opens the break prompt (setting KEMO_BREAK_KEY).\n"
        "Settings: KEMO_INSTANCE, KEMO_BREAK_KEY, KEMO_OVERRUN=program|job,\n"
        "KEMO_DRIVE_X=/path. See kemo(1).\n",
        MY_VER, break_key_name(DEFAULT_BREAK_KEY).c_str());
}

// "kemo status [--json]" and "kemo reload": asks the copy of this user and
// instance that runs, over its control channel. 0 with its answer, 1 when
// none runs.
int ask_running_copy(const std::vector<std::string>& args) {
    const HostSettings settings = read_settings(process_environment());
    std::string request = args[0];
    for (size_t i = 1; i < args.size(); ++i) request += " " + args[i];
    const std::string path = Residency::control_path_of(settings.instance);
    // A reload waits for the copy's next idle pass, ten seconds at most.
    const std::optional<std::string> answer = ControlChannel::ask(path, request, std::chrono::seconds(15));
    if (!answer) {
        std::fprintf(stderr, "kemo: no copy of kemo runs for this user%s (nothing answers at %s)\n",
                     settings.instance.empty() ? "" : (" and instance " + settings.instance).c_str(), path.c_str());
        return 1;
    }
    if (answer->empty()) {
        // Someone listens there but gave no answer in time: a copy that is
        // stopped, stuck or flooded, not a missing one.
        std::fprintf(stderr, "kemo: the copy of kemo at %s does not answer\n", path.c_str());
        return 1;
    }
    std::fwrite(answer->data(), 1, answer->size(), stdout);
    return answer->rfind("unknown request", 0) == 0 ? 2 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && (args == std::vector<std::string>{"status"} || args == std::vector<std::string>{"status", "--json"} ||
                          args == std::vector<std::string>{"reload"}))
        return ask_running_copy(args);
    for (const std::string& a : args) {
        if (a == "--help" || a == "-h") {
            print_help();
            return 0;
        }
        if (a == "--version" || a == "-V") {
            std::printf("kemo %s\n", MY_VER);
            return 0;
        }
    }

    // Before anything else: the warden must not be a child of the
    // executive's tree, and no thread may run yet.
    if (!start_warden()) std::fprintf(stderr, "kemo: no warden process; after a SIGKILL the next start ends what was left\n");
    if (!make_executive_undumpable())
        std::fprintf(stderr, "kemo: cannot make itself undumpable; a job of the same user can reach its terminal\n");
    std::setlocale(LC_ALL, "");
    const std::vector<std::string> env = process_environment();
    const HostSettings settings = read_settings(env);
    for (const std::string& w : settings.warnings) std::fprintf(stderr, "kemo: %s\n", w.c_str());

    std::error_code ec;
    const std::filesystem::path home = std::filesystem::current_path(ec);
    if (ec) {
        std::fprintf(stderr, "kemo: the current directory cannot be read: %s\n", ec.message().c_str());
        return 0;
    }

    HostPcOptions options;
    options.home = home.string();
    options.drives = settings.drives;
    options.program_dir = program_directory();
    options.instance = settings.instance;
    options.break_byte = settings.break_byte;
    host_hooks::connect(options);
    options.exit = [](int code) {
        SignalWatch::stop();
        std::exit(code);
    };

    HostPc pc(options);
    host_hooks::connect_backend(pc.host_backend(), settings.overrun_ends_job);
    auto on_end = [&pc](int sig) { host_hooks::request_end(pc, SignalWatch::end_reason(sig)); };
    // A fatal signal from another process: what kemo started ends first.
    auto on_fatal = [&pc](int) {
        if (!pc.host_backend().registry_path().empty()) ProcessRegistry::end_recorded(pc.host_backend().registry_path(), ProcessRegistry::GRACE, true);
    };
    if (!SignalWatch::start(on_end, on_fatal))
        std::fprintf(stderr, "kemo: signals cannot be watched; SIGTERM ends kemo at once\n");
    std::fflush(stdout);
    std::fflush(stderr);
    pc.run_executive(executive_environment(env), tail_from_arguments(args), [] { START_UP(); });
}
