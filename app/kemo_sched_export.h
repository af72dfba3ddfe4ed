// kemo-sched export: a schedule, as the executive's own compiler and loader
// read it, turned into the units of an engine built for many machines
// (systemd timers, Kubernetes CronJobs). This header holds what the two
// writers share: the description of one loaded job, the host mapping of its
// command, and the verdict per job that the command reports.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/kemo_sched_tool.h"

namespace kemo::sched_tool {

// `kemo-sched export ...` without the word "export"; exit code as run().
int run_export(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

extern const char EXPORT_USAGE[];
extern const char HELP_EXPORT[];

// The host directories of the DOS drives, as kemo maps them: H: the home
// directory (the schedule's directory), C: "/", others from KEMO_DRIVE_X.
struct DriveMap {
    std::map<char, std::string> roots;  // upper-case letter -> host directory
};
DriveMap drive_map(const std::string& home, const std::vector<std::string>& environment);

// A job's command as kemo starts it on the host.
struct HostJobCommand {
    bool ok = false;
    std::string why;                // when not ok: why it cannot be mapped
    std::string directory;          // the host directory of the job's directory
    std::vector<std::string> argv;  // argv[0] is the program's host path
};

// Maps the 80-byte command part of a compiled record: the text up to the
// first space or CR is "DIRECTORY+PROGRAM", the rest up to the CR the
// command tail. `environment` is the one the job would get (for COMSPEC and
// SHELL, which name the command interpreter whose "/C text" becomes
// "-c text").
HostJobCommand map_command(const uint8_t* command_part, const DriveMap& drives,
                           const std::vector<std::string>& environment);

// One job the loader scheduled.
struct ExportJob {
    uint8_t number = 0;
    uint32_t start = 0;      // second count of START
    uint32_t period = 0;     // seconds; 0 = once
    uint32_t duration = 0;   // seconds
    uint32_t first_due = 0;  // second count of its first due instant, as plan lists it
    HostJobCommand command;
};

// A record the loader did not schedule.
struct RefusedJob {
    uint16_t number = 0;
    std::string why;
};

// The zone the schedule's local times belong to, by the name both engines
// take (a file of the zoneinfo database); `why` says why there is none.
struct ZoneName {
    std::string name;
    std::string why;
};
// The zone of this machine from the environment's TZ, else /etc/timezone,
// else the target of /etc/localtime.
ZoneName machine_zone(const std::vector<std::string>& environment);
// Why the API server (and systemd) would refuse `name` as a time zone, or ""
// when it names a zone of the zoneinfo database.
std::string zone_name_problem(const std::string& name);

// Who the exported jobs run as: kemo's user unless told otherwise.
struct RunAs {
    uint32_t uid = 0, gid = 0;
    std::string user, group;
};

struct ExportSchedule {
    uint32_t now = 0;  // second count of the moment of the load
    std::vector<ExportJob> jobs;       // by job number
    std::vector<RefusedJob> refused;   // in file order
    // The environment of every job as kemo would give it: the whole boot
    // environment with --environment, else COMSPEC, HOME, PATH, TZ, LANG
    // and LC_* of kemo's environment.
    std::vector<std::string> environment;
    ZoneName zone;
    std::string instance;  // KEMO_INSTANCE or --instance; "" the default instance
    std::optional<RunAs> run_as;
};

// The name of job n's units or CronJob: "kemo-job-N", or
// "kemo-INSTANCE-job-N" for another instance.
std::string job_name(const std::string& instance, unsigned number);

enum class Verdict { Exact, Inexact, NotExported };

struct JobVerdict {
    uint16_t number = 0;
    Verdict verdict = Verdict::Exact;
    std::string why;  // for Inexact and NotExported
};

// The calendar fields of a second count with its weekday (0 Sunday).
struct Civil {
    int year = 1980, month = 1, day = 1, hour = 0, minute = 0, second = 0, weekday = 2;
};
Civil civil(uint32_t seconds);

// Days in a month of a year, as the executive's calendar counts them.
int month_days(int year, int month);

// "N s", "15 min", "1 h 30 min", "7 days" for messages and comments.
std::string describe_seconds(uint32_t seconds);

// The environment strings of a KEMO.IBE file, as the executive reads it in
// boot mode: at most 1024 bytes, Ctrl-Z ends the data, each line ends with
// CR (the byte after it is dropped), an empty line ends the environment.
std::vector<std::string> boot_environment(const std::string& bytes);

// --- the writers --------------------------------------------------------------

struct SystemdOptions {
    std::string directory;
    bool user = false;
};

// The ExecCondition= script of a job on a grid finer than its period: true
// exactly when the second it runs in, read as a local time of `zone` (the
// machine's when empty), lies START + k * PERIOD in kemo's count.
std::string due_condition_script(const ExportJob& job, const std::string& zone);

// Writes kemo-job-N.service and kemo-job-N.timer for each job that can be
// exported; adds a verdict per job. False when a file could not be written
// (named on err).
bool export_systemd(const ExportSchedule& s, const SystemdOptions& o, std::vector<JobVerdict>& verdicts,
                    std::ostream& err);

// The OnCalendar= expressions whose union is exactly the job's due
// instants, or nothing when no short list of them can say it.
std::optional<std::vector<std::string>> calendar_expressions(const ExportJob& job, uint32_t now);

struct KubernetesOptions {
    std::string file;
    std::string image;
    std::string name_space;
    bool allow_inexact = false;
};

// Why the API server refuses `name` as an environment variable name, as a
// namespace (an RFC 1123 label) or as a CronJob's name (an RFC 1123
// subdomain of at most 52 characters), or "".
std::string k8s_env_name_problem(const std::string& name);
std::string k8s_label_problem(const std::string& name);
std::string k8s_cronjob_name_problem(const std::string& name);

bool export_kubernetes(const ExportSchedule& s, const KubernetesOptions& o, std::vector<JobVerdict>& verdicts,
                       std::ostream& err);

}  // namespace kemo::sched_tool
