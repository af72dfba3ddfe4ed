// kemo: the executive on the host. Started in a directory, it makes that
// directory its home (drive H:) and runs full screen in the terminal until
// "!" ends it.
#include <algorithm>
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

constexpr char USAGE[] =
    "Usage: kemo [bo]\n"
    "       kemo status [--json] | reload [--force] | stop [N]\n";

void print_help() {
    std::printf(
        "%s"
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
        "  reload         the running copy compiles a waiting KEMO.IUS and builds its\n"
        "                 schedule from it, and says how that went; with nothing\n"
        "                 waiting it changes nothing (--force: build again anyway)\n"
        "  stop [N]       the running copy ends the job that runs, every process of\n"
        "                 it (with N: only if job N is the one running)\n"
        "  -h, --help     show this help and exit\n"
        "  -V, --version  show the version and exit\n"
        "\n"
        "At the idle screen: D the command interpreter, M the menu, ! terminate.\n"
        "%s over a running program opens the break prompt (setting KEMO_BREAK_KEY).\n"
        "Settings: KEMO_INSTANCE, KEMO_BREAK_KEY, KEMO_OVERRUN=program|job,\n"
        "KEMO_DRIVE_X=/path, NO_COLOR. A job's output: see kemo(1), OUTPUT.\n",
        USAGE, MY_VER, break_key_name(DEFAULT_BREAK_KEY).c_str());
}

int usage_error(const std::string& why) {
    std::fprintf(stderr, "kemo: %s\n%sTry 'kemo --help' for more information.\n", why.c_str(), USAGE);
    return 2;
}

const std::vector<std::string> SUBCOMMANDS = {"status", "reload", "stop"};

// Edits (insert, delete, replace, swap of neighbours) from a to b.
size_t edit_distance(const std::string& a, const std::string& b) {
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i)
        for (size_t j = 1; j <= b.size(); ++j) {
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] != b[j - 1])});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

// What the command line asks for.
struct Invocation {
    enum Kind { Run, Ask, Help, Version, Usage } kind = Run;
    std::vector<std::string> request;  // Ask: the request's words
    std::string error;                 // Usage: why
    std::vector<std::string> ignored;  // Run: bare words without meaning
};

Invocation read_command_line(const std::vector<std::string>& args) {
    Invocation inv;
    for (const std::string& a : args) {
        if (a == "--help" || a == "-h") return {Invocation::Help, {}, {}, {}};
        if (a == "--version" || a == "-V") return {Invocation::Version, {}, {}, {}};
    }
    if (!args.empty() && std::find(SUBCOMMANDS.begin(), SUBCOMMANDS.end(), args[0]) != SUBCOMMANDS.end()) {
        const std::string& sub = args[0];
        const std::vector<std::string> rest(args.begin() + 1, args.end());
        auto bad = [&](const std::string& word) {
            return Invocation{Invocation::Usage, {},
                              word.rfind('-', 0) == 0 ? "unknown option '" + word + "' for '" + sub + "'"
                                                      : "unexpected argument '" + word + "' for '" + sub + "'",
                              {}};
        };
        if (sub == "status") {
            if (rest.size() > 1) return bad(rest[1]);
            if (rest.size() == 1 && rest[0] != "--json") return bad(rest[0]);
        } else if (sub == "reload") {
            if (rest.size() > 1) return bad(rest[1]);
            if (rest.size() == 1 && rest[0] != "--force") return bad(rest[0]);
        } else if (sub == "stop") {
            if (rest.size() > 1) return bad(rest[1]);
            if (rest.size() == 1) {
                const std::string& n = rest[0];
                const bool number = !n.empty() && n.size() <= 3 && n[0] != '0' &&
                                    std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; });
                if (n.rfind('-', 0) == 0) return bad(n);
                if (!number || std::stoi(n) > 255)
                    return {Invocation::Usage, {}, "'" + n + "' is not a job number (1 to 255)", {}};
            }
        }
        inv.kind = Invocation::Ask;
        inv.request = args;
        return inv;
    }
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (!a.empty() && a[0] == '-') return {Invocation::Usage, {}, "unknown option '" + a + "'", {}};
        // The first word selects boot mode when it begins with "bo" or "BO";
        // every other word is ignored, as the executive always has.
        if (i == 0 && (a.rfind("bo", 0) == 0 || a.rfind("BO", 0) == 0)) continue;
        inv.ignored.push_back(a);
    }
    return inv;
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
        if (args[0] == "stop") {
            std::fprintf(stderr, "kemo: no copy of kemo runs for this user%s: nothing to stop\n",
                         settings.instance.empty() ? "" : (" and instance " + settings.instance).c_str());
            return 1;
        }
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
    // A stop that found nothing to stop says so on standard error.
    const bool refused = answer->rfind("not stopped", 0) == 0;
    std::fwrite(answer->data(), 1, answer->size(), refused ? stderr : stdout);
    if (answer->rfind("unknown request", 0) == 0) return 2;
    // A reload that was refused, failed, or skipped lines or records of
    // the schedule (one line each after the first) is a failure.
    if (args[0] == "reload") {
        const bool one_line = answer->find('\n') + 1 == answer->size();
        const bool fine = answer->rfind("schedule reloaded", 0) == 0 || answer->rfind("nothing to reload", 0) == 0 ||
                          answer->rfind("reload asked for", 0) == 0;
        return one_line && fine ? 0 : 1;
    }
    return refused ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    const Invocation inv = read_command_line(args);
    switch (inv.kind) {
        case Invocation::Ask: return ask_running_copy(inv.request);
        case Invocation::Help: print_help(); return 0;
        case Invocation::Version: std::printf("kemo %s\n", MY_VER); return 0;
        case Invocation::Usage: return usage_error(inv.error);
        case Invocation::Run: break;
    }
    for (const std::string& word : inv.ignored) {
        std::string hint;
        for (const std::string& sub : SUBCOMMANDS)
            if (word.size() > 2 && edit_distance(word, sub) <= 2) hint = " (did you mean 'kemo " + sub + "'?)";
        std::fprintf(stderr, "kemo: ignoring '%s': not a subcommand nor bo%s\n", word.c_str(), hint.c_str());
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
    options.quiet_without_screen = true;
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
