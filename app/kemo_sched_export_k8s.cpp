// kemo-sched export --kubernetes: one CronJob per job whose due instants a
// cron schedule can say, all in one YAML file.
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "app/kemo_sched_export.h"

namespace kemo::sched_tool {

namespace fs = std::filesystem;

namespace {

// A cron schedule, or why there is none; `inexact` when it holds only with
// --allow-inexact.
struct Cron {
    // Stays empty when the job has no cron schedule; export_kubernetes tests this alone to decide
    // whether to write a CronJob.
    std::string schedule;
    // The refusal when schedule is empty, otherwise the deviations that --allow-inexact let
    // through; empty for an exact schedule.
    std::string why;
    bool inexact = false;
};

// Spells a cron minute or hour field as the values below count that equal first modulo step. A
// minute of 50 with step 15 and count 60 begins at 50 % 15 = 5 and gives "5,20,35,50". The step
// must divide count, because cron begins the field afresh each hour or day and the gap across that
// border would otherwise differ; cron_of checks this before it calls.
std::string list(int first, int step, int count) {
    if (step == 1) return "*";
    std::string t;
    for (int v = first % step; v < count; v += step) t += (t.empty() ? "" : ",") + std::to_string(v);
    return t;
}

Cron cron_of(const ExportJob& job, uint32_t now, bool allow_inexact) {
    Cron c;
    const uint32_t p = job.period;
    if (p == 0) {
        c.why = "it runs once, and a cron schedule says no year";
        return c;
    }
    if (p % 60 != 0) {
        c.why = "its period of " + describe_seconds(p) + " is no whole number of minutes";
        return c;
    }
    // A period of 3600 is both hourly and daily; the hourly branch comes first and writes one
    // minute with "*" for the hour. 5400 divides a day but is neither a part of an hour nor whole
    // hours, so it is refused.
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
        // Seconds 0 to 29 go down and 30 to 59 go up: 89 becomes 60, 90 becomes 120. The test and
        // the fields below use this rounded copy, so a carry into the next hour or day reaches
        // them too.
        start = (start + 30) / 60 * 60;
        inexact = "its start " + format_instant(job.start) + " is taken to the nearest minute, " +
                  format_instant(start).substr(11);
    }
    // Cron has no start date, so it would also fire at any matching instant between now and start.
    // With now 1000 and a period of 600, a start of 1500 is fine (900 is past), but 1740 is not,
    // since cron would already run at 1140.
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
    const Civil s = civil(start);
    if (hourly) {
        c.schedule = list(s.minute, int(p / 60), 60) + " * * * *";
    } else if (daily) {
        c.schedule = std::to_string(s.minute) + " " + list(s.hour, int(p / 3600), 24) + " * * *";
    } else {
        // Civil counts weekdays from 0 for Sunday, as cron does, so the number needs no
        // conversion.
        c.schedule = std::to_string(s.minute) + " " + std::to_string(s.hour) + " * * " + std::to_string(s.weekday);
    }
    c.inexact = !inexact.empty();
    c.why = inexact;
    return c;
}

// A YAML double-quoted scalar.
std::string yq(const std::string& s) {
    // An unescaped quote or backslash would end or change the scalar. Tab is the only control byte
    // that map_command lets through in a command.
    std::string q = "\"";
    for (const char c : s) {
        switch (c) {
            case '"': q += "\\\""; break;
            case '\\': q += "\\\\"; break;
            case '\t': q += "\\t"; break;
            default: q += c;
        }
    }
    return q + "\"";
}

// The machine's time zone by name: TZ, else /etc/timezone, else the target
// of /etc/localtime below a zoneinfo directory; empty when unknown.
std::string machine_zone() {
    // The 9 skips "zoneinfo/" itself, so ".../zoneinfo/Europe/Paris" gives "Europe/Paris".
    auto from_path = [](const std::string& path) -> std::string {
        const size_t at = path.find("zoneinfo/");
        return at == std::string::npos ? std::string() : path.substr(at + 9);
    };
    // A non-empty TZ settles the matter: when it yields no name, the result is empty and the files
    // under /etc are not asked, as they could name a different zone.
    if (const char* tz = std::getenv("TZ"); tz && *tz) {
        std::string z = tz[0] == ':' ? tz + 1 : tz;
        if (!z.empty() && z[0] == '/') return from_path(z);
        // A POSIX rule such as "CET-1CEST" is no zone name.
        if (z.find_first_of("0123456789,") != std::string::npos && z.find('/') == std::string::npos) return {};
        // A name with a slash gets here in spite of its digits, as "Etc/GMT+5" does.
        return z;
    }
    if (const auto text = read_file("/etc/timezone")) {
        std::string z = text->substr(0, text->find('\n'));
        if (!z.empty()) return z;
    }
    // When /etc/localtime is a plain file or absent, read_symlink sets ec and the zone stays
    // unknown.
    std::error_code ec;
    const fs::path link = fs::read_symlink("/etc/localtime", ec);
    return ec ? std::string() : from_path(link.string());
}

}  // namespace

bool export_kubernetes(const ExportSchedule& s, const KubernetesOptions& o, std::vector<JobVerdict>& verdicts,
                       std::ostream& err) {
    const std::string zone = machine_zone();
    if (zone.empty()) {
        err << "kemo-sched: warning: the machine's time zone has no name here; the CronJobs get no timeZone and "
               "run in the zone of the cluster\n";
    }
    std::ostringstream y;
    y << "# KEMO jobs as Kubernetes CronJobs, written by kemo-sched export.\n";
    // Each job gets one verdict, and a refused job leaves nothing in the YAML because both
    // refusals come before its first line is written.
    for (const ExportJob& job : s.jobs) {
        if (!job.command.ok) {
            verdicts.push_back({job.number, Verdict::NotExported, job.command.why});
            continue;
        }
        const Cron cron = cron_of(job, s.now, o.allow_inexact);
        if (cron.schedule.empty()) {
            verdicts.push_back({job.number, Verdict::NotExported, cron.why});
            continue;
        }
        verdicts.push_back({job.number, cron.inexact ? Verdict::Inexact : Verdict::Exact, cron.why});
        const std::string name = "kemo-job-" + std::to_string(job.number);
        // "---" begins a new YAML document, which lets one file hold all the CronJobs.
        y << "---\n# Every " << describe_seconds(job.period) << " from " << format_instant(job.start) << ".\n"
          << "apiVersion: batch/v1\nkind: CronJob\nmetadata:\n  name: " << name << "\n";
        if (!o.name_space.empty()) y << "  namespace: " << yq(o.name_space) << "\n";
        y << "  labels:\n    kemo-job: " << yq(std::to_string(job.number)) << "\nspec:\n"
          << "  schedule: " << yq(cron.schedule) << "\n";
        if (!zone.empty()) y << "  timeZone: " << yq(zone) << "\n";
        // backoffLimit 0 with restartPolicy Never keeps a failed run from being tried again before
        // the next due instant. A duration of 0 is written as a limit of one second.
        y << "  # Never twice: no new run while one still runs, as KEMO never queues a job twice.\n"
          << "  concurrencyPolicy: Forbid\n"
          << "  # A start later than a period would meet the next due instant.\n"
          << "  startingDeadlineSeconds: " << job.period << "\n"
          << "  jobTemplate:\n    spec:\n"
          << "      # The run-time limit (" << describe_seconds(job.duration) << ") ends the whole job.\n"
          << "      activeDeadlineSeconds: " << std::max<uint32_t>(job.duration, 1) << "\n"
          << "      backoffLimit: 0\n"
          << "      template:\n        spec:\n          restartPolicy: Never\n          containers:\n"
          << "            - name: job\n              image: " << yq(o.image) << "\n              command:\n";
        // The whole argv goes under command, which replaces the image's entrypoint. Its first word
        // is a host path, so the image must hold the program at that same path.
        for (const std::string& a : job.command.argv) y << "                - " << yq(a) << "\n";
        y << "              workingDir: " << yq(job.command.directory) << "\n";
        if (!s.environment.empty()) {
            y << "              env:\n";
            for (const std::string& e : s.environment) {
                // Splits at the first "=", so a value may hold more of them; a string without "="
                // becomes a name with an empty value.
                const size_t eq = e.find('=');
                y << "                - name: " << yq(e.substr(0, eq)) << "\n                  value: "
                  << yq(eq == std::string::npos ? std::string() : e.substr(eq + 1)) << "\n";
            }
        }
    }
    if (!write_file(o.file, y.str())) {
        err << "kemo-sched: cannot write " << o.file << "\n";
        return false;
    }
    return true;
}

}  // namespace kemo::sched_tool
