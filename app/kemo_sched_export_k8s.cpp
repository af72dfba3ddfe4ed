// kemo-sched export --kubernetes: one CronJob per job whose due instants a
// cron schedule can say, all in one YAML file.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <sstream>

#include "app/kemo_sched_export.h"

namespace kemo::sched_tool {

namespace fs = std::filesystem;

namespace {

// A cron schedule, or why there is none; `inexact` when it holds only with
// --allow-inexact.
struct Cron {
    // Empty means the job gets no CronJob; export_kubernetes tests this field, not a flag.
    std::string schedule;
    // Serves both outcomes: the refusal when schedule is empty, else the note on what is inexact,
    // empty for an exact schedule.
    std::string why;
    bool inexact = false;
};

// The values of one cron field that lie on the grid through `first`: `first % step` steps back to
// the smallest one, then the loop climbs to below `count`. list(50, 15, 60) gives "5,20,35,50".
// `step` must be above 0 and divide `count`, or the gap at the wrap to the next hour or day would
// differ from the others. With `step` equal to `count` a single value remains.
std::string list(int first, int step, int count) {
    if (step == 1) return "*";
    std::string t;
    for (int v = first % step; v < count; v += step) t += (t.empty() ? "" : ",") + std::to_string(v);
    return t;
}

// Decides in a fixed order: first whether the period fits a cron field, then whether the start
// does. A misfit of the period is final, while a misfit of the start can be accepted with
// allow_inexact and is then recorded in `why`.
Cron cron_of(const ExportJob& job, uint32_t now, bool allow_inexact) {
    Cron c;
    const uint32_t p = job.period;
    // Must come before the tests below, which divide by the period.
    if (p == 0) {
        c.why = "it runs once, and a cron schedule says no year";
        return c;
    }
    if (p % 60 != 0) {
        c.why = "its period of " + describe_seconds(p) + " is no whole number of minutes";
        return c;
    }
    // A period of 3600 satisfies both hourly and daily; the hourly form is taken first and gives
    // one minute with every hour. 5400 satisfies none: it goes 16 times into a day, but its minute
    // changes from run to run, which one minute field and one hour field cannot express.
    const bool hourly = 3600 % p == 0;
    const bool daily = p % 3600 == 0 && 86400 % p == 0;
    const bool weekly = p == 604800;
    if (!hourly && !daily && !weekly) {
        c.why = "a cron schedule cannot say a period of " + describe_seconds(p) +
                " (it must divide an hour or a day, or be a week)";
        return c;
    }
    uint32_t start = job.start;
    std::string inexact;
    if (start % 60 != 0) {
        if (!allow_inexact) {
            c.why = "its start " + format_instant(start) + " has seconds (--allow-inexact: to the nearest minute)";
            return c;
        }
        // Half a minute rounds up: a start 90 seconds into the count becomes 120, one at 89
        // becomes 60. All later steps use the rounded start.
        start = (start + 30) / 60 * 60;
        inexact = "its start " + format_instant(job.start) + " is taken to the nearest minute, " +
                  format_instant(start).substr(11);
    }
    // Cron fires on every matching minute from now on, so the start may be at most one period
    // away. With now 6000 and period 600, a start of 6300 passes, since the grid instant before
    // it, 5700, is over. A start of 6900 does not: cron would already fire at 6300.
    if (start > now && start - p > now) {
        if (!allow_inexact) {
            c.why = "its first start " + format_instant(start) +
                    " lies more than a period ahead, and a cron schedule cannot wait for it "
                    "(--allow-inexact: start at the next matching minute)";
            return c;
        }
        inexact += std::string(inexact.empty() ? "" : "; ") + "it starts at the next matching minute, not at " +
                   format_instant(start);
    }
    // Taken after the rounding, which can carry into the next hour, day or weekday: 23:59:30
    // becomes 00:00 of the following day.
    const Civil s = civil(start);
    if (hourly) {
        c.schedule = list(s.minute, int(p / 60), 60) + " * * * *";
    } else if (daily) {
        // A start at 14:30 with a period of 6 hours gives "30 2,8,14,20 * * *": the hours are
        // those of the grid through 14, not counted from midnight.
        c.schedule = std::to_string(s.minute) + " " + list(s.hour, int(p / 3600), 24) + " * * *";
    } else {
        // Civil counts weekdays from 0 for Sunday, as cron does, so the number goes in unchanged.
        c.schedule = std::to_string(s.minute) + " " + std::to_string(s.hour) + " * * " + std::to_string(s.weekday);
    }
    c.inexact = !inexact.empty();
    c.why = inexact;
    return c;
}

// A YAML double-quoted scalar.
std::string yq(const std::string& s) {
    std::string q = "\"";
    for (const char c : s) {
        // The range test below needs the unsigned value: where char is signed, bytes from 0x80 up
        // would be negative and be escaped as control characters. As it is they pass through
        // unchanged, which keeps UTF-8 text intact.
        const unsigned char u = static_cast<unsigned char>(c);
        switch (c) {
            case '"': q += "\\\""; break;
            case '\\': q += "\\\\"; break;
            case '\t': q += "\\t"; break;
            default:
                if (u < 0x20 || u == 0x7F) {
                    char hex[8];
                    std::snprintf(hex, sizeof hex, "\\x%02x", u);
                    q += hex;
                } else {
                    q += c;
                }
        }
    }
    return q + "\"";
}

// Kubernetes expands "$(VAR)" and turns "$$" into "$" in a container's
// command and in env values: every "$" is written "$$" to mean itself.
std::string dollars(const std::string& s) {
    std::string t;
    for (const char c : s) t += c == '$' ? std::string("$$") : std::string(1, c);
    return t;
}

bool lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

std::string readme_text(const ExportSchedule& s, const KubernetesOptions& o, size_t jobs) {
    std::error_code ec;
    const std::string file = fs::absolute(o.file, ec).lexically_normal().string();
    const std::string ns = o.name_space.empty() ? std::string() : " -n " + o.name_space;
    // These labels must stay equal to the ones export_kubernetes writes on the CronJobs and on
    // their job template, or the commands below would find nothing.
    const std::string selector = s.instance.empty() ? "app.kubernetes.io/managed-by=kemo-sched"
                                                    : "app.kubernetes.io/managed-by=kemo-sched,kemo-instance=" +
                                                          s.instance;
    std::ostringstream r;
    r << "KEMO jobs as Kubernetes CronJobs, written by kemo-sched export.\n\n";
    if (jobs == 0) {
        r << "No job was exported.\n";
        return r.str();
    }
    r << "Check and install (the image must hold the programs at the paths named):\n"
      << "  kubectl apply" << ns << " --dry-run=server -f " << file << "\n"
      << "  kubectl apply" << ns << " -f " << file << "\n\n"
      << "Verify:\n"
      << "  kubectl get cronjobs" << ns << " -l " << selector << "\n"
      << "  kubectl get jobs" << ns << " -l " << selector << "\n\n"
      << "Remove (also CronJobs of jobs a later export no longer writes):\n"
      << "  kubectl delete cronjobs" << ns << " -l " << selector << "\n";
    return r.str();
}

}  // namespace

std::string k8s_env_name_problem(const std::string& name) {
    // [-._a-zA-Z][-._a-zA-Z0-9]*
    const std::string first = "-._abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    // The test for an empty name comes first because name[0] is read next.
    if (name.empty() || first.find(name[0]) == std::string::npos ||
        name.find_first_not_of(first + "0123456789") != std::string::npos)
        return "the API server refuses the environment variable name \"" + name +
               "\" (letters, digits, \"-\", \".\" and \"_\", not first a digit)";
    return {};
}

std::string k8s_label_problem(const std::string& name) {
    // Also keeps front() and back() below from being called on an empty string.
    if (name.empty() || name.size() > 63) return "an RFC 1123 label has 1 to 63 characters";
    if (!lower_alnum(name.front()) || !lower_alnum(name.back()) ||
        name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") != std::string::npos)
        return "an RFC 1123 label is lower-case letters, digits and \"-\", with a letter or digit at each end";
    return {};
}

std::string k8s_cronjob_name_problem(const std::string& name) {
    if (name.size() > 52) return "the API server refuses the CronJob name \"" + name + "\": at most 52 characters";
    size_t at = 0;
    // `<=` gives the empty label after a trailing dot its turn: for "a." the second round starts
    // at 2, the size, and refuses "". An empty name is refused the same way. The min() above all
    // ends the loop: without it `dot + 1` would wrap from npos to 0 and start over.
    while (at <= name.size()) {
        const size_t dot = std::min(name.find('.', at), name.size());
        if (!k8s_label_problem(name.substr(at, dot - at)).empty()) {
            return "the API server refuses the CronJob name \"" + name +
                   "\": lower-case letters, digits, \"-\" and \".\" (an RFC 1123 subdomain)";
        }
        at = dot + 1;
    }
    return {};
}

// Appends one verdict per job, in job order, and builds the whole YAML text in memory before
// writing it. Verdicts are added before the files are written, so they are there even when the
// result is false.
bool export_kubernetes(const ExportSchedule& s, const KubernetesOptions& o, std::vector<JobVerdict>& verdicts,
                       std::ostream& err) {
    std::string env_problem;
    // Keeps the first bad name. All jobs share this environment, so one such name keeps every job
    // from being exported. A string without "=" is checked as a name in full.
    for (const std::string& e : s.environment)
        if (env_problem.empty()) env_problem = k8s_env_name_problem(e.substr(0, e.find('=')));
    // A CronJob's pods run as a user other than root.
    uint32_t uid = s.run_as ? s.run_as->uid : 65534, gid = s.run_as ? s.run_as->gid : 65534;
    std::string user_note;
    // The pod spec below sets runAsNonRoot, with which Kubernetes refuses to start a container as
    // uid 0. The group is replaced together with the user.
    if (uid == 0) {
        user_note = "kemo's user is root, and the CronJob runs as the unprivileged uid 65534 (--run-as names another)";
        uid = gid = 65534;
    }
    std::ostringstream y;
    y << "# KEMO jobs as Kubernetes CronJobs, written by kemo-sched export.\n";
    size_t exported = 0;
    for (const ExportJob& job : s.jobs) {
        if (!job.command.ok) {
            verdicts.push_back({job.number, Verdict::NotExported, job.command.why});
            continue;
        }
        const std::string name = job_name(s.instance, job.number);
        if (const std::string why = k8s_cronjob_name_problem(name); !why.empty()) {
            verdicts.push_back({job.number, Verdict::NotExported, why + " (give another --instance)"});
            continue;
        }
        if (!env_problem.empty()) {
            verdicts.push_back({job.number, Verdict::NotExported, env_problem});
            continue;
        }
        const Cron cron = cron_of(job, s.now, o.allow_inexact);
        // Past this point cron.why can no longer be a refusal, so it is reused as the first of the
        // notes joined by "; ".
        if (cron.schedule.empty()) {
            verdicts.push_back({job.number, Verdict::NotExported, cron.why});
            continue;
        }
        std::string inexact = cron.why;
        // A missing zone or a replaced user makes the verdict Inexact but does not hold the job
        // back; allow_inexact governs the start alone.
        if (s.zone.name.empty()) {
            inexact += std::string(inexact.empty() ? "" : "; ") + s.zone.why +
                       ": the CronJob gets no timeZone and runs in the zone of the cluster's controller";
        }
        if (!user_note.empty()) inexact += std::string(inexact.empty() ? "" : "; ") + user_note;
        verdicts.push_back({job.number, inexact.empty() ? Verdict::Exact : Verdict::Inexact, inexact});
        ++exported;
        y << "---\n# Every " << describe_seconds(job.period) << " from " << format_instant(job.start) << ".\n"
          << "apiVersion: batch/v1\nkind: CronJob\nmetadata:\n  name: " << name << "\n";
        if (!o.name_space.empty()) y << "  namespace: " << yq(o.name_space) << "\n";
        y << "  labels:\n    app.kubernetes.io/managed-by: kemo-sched\n";
        if (!s.instance.empty()) y << "    kemo-instance: " << yq(s.instance) << "\n";
        // The job number is quoted because label values must be strings, and a bare 7 would be
        // read as a YAML integer.
        y << "    kemo-job: " << yq(std::to_string(job.number)) << "\nspec:\n"
          << "  schedule: " << yq(cron.schedule) << "\n";
        if (!s.zone.name.empty()) y << "  timeZone: " << yq(s.zone.name) << "\n";
        y << "  # Never twice: no new run while one still runs, as KEMO never queues a job twice.\n"
          << "  concurrencyPolicy: Forbid\n"
          << "  # A start later than a period would meet the next due instant.\n"
          << "  startingDeadlineSeconds: " << job.period << "\n"
          << "  successfulJobsHistoryLimit: 3\n  failedJobsHistoryLimit: 3\n"
          << "  jobTemplate:\n    metadata:\n      labels:\n        app.kubernetes.io/managed-by: kemo-sched\n";
        // The labels are repeated on the job template so that the Jobs it creates carry them too
        // and the README's "get jobs" selector finds them.
        if (!s.instance.empty()) y << "        kemo-instance: " << yq(s.instance) << "\n";
        // activeDeadlineSeconds must be positive, so a duration of 0 is written as 1. backoffLimit
        // 0 together with restartPolicy Never keeps a failed run from being repeated before its
        // next due instant.
        y << "        kemo-job: " << yq(std::to_string(job.number)) << "\n"
          << "    spec:\n"
          << "      # The run-time limit (" << describe_seconds(job.duration) << ") ends the whole job.\n"
          << "      activeDeadlineSeconds: " << std::max<uint32_t>(job.duration, 1) << "\n"
          << "      backoffLimit: 0\n"
          << "      # Finished Jobs go after a day (and beyond the history limits).\n"
          << "      ttlSecondsAfterFinished: 86400\n"
          << "      template:\n        spec:\n          restartPolicy: Never\n"
          << "          securityContext:\n            runAsNonRoot: true\n            runAsUser: " << uid
          << "\n            runAsGroup: " << gid << "\n"
          << "          containers:\n"
          << "            - name: job\n              image: " << yq(o.image) << "\n"
          << "              securityContext:\n                allowPrivilegeEscalation: false\n"
          << "                capabilities:\n                  drop: [\"ALL\"]\n"
          << "              command:\n";
        // Each argument is its own list item and no shell splits it again. dollars() goes first
        // and yq() around it, since Kubernetes sees the text after the YAML quoting is undone.
        for (const std::string& a : job.command.argv) y << "                - " << yq(dollars(a)) << "\n";
        // Written without dollars(): Kubernetes expands no variables in workingDir, so a doubled
        // "$" would stay doubled.
        y << "              workingDir: " << yq(job.command.directory) << "\n";
        if (!s.environment.empty()) {
            y << "              env:\n";
            for (const std::string& e : s.environment) {
                // Splits at the first "=", so "A=b=c" becomes the name A with the value "b=c"; a
                // string without "=" gets an empty value. Names need no dollars(), as the check at
                // the top admits no "$".
                const size_t eq = e.find('=');
                y << "                - name: " << yq(e.substr(0, eq)) << "\n                  value: "
                  << yq(dollars(eq == std::string::npos ? std::string() : e.substr(eq + 1))) << "\n";
            }
        }
    }
    if (!write_file(o.file, y.str())) {
        err << "kemo-sched: cannot write " << o.file << "\n";
        return false;
    }
    // Written second, so when this fails the YAML file is already in place although the result is
    // false.
    if (!write_file(o.file + ".README", readme_text(s, o, exported))) {
        err << "kemo-sched: cannot write " << o.file << ".README\n";
        return false;
    }
    return true;
}

}  // namespace kemo::sched_tool
