// cron_next prints the next instants of cron schedules as the Kubernetes
// CronJob controller computes them: with the controller's own cron library
// (github.com/robfig/cron v3), the schedule parsed with a "TZ=zone" prefix
// as the controller parses a CronJob with a timeZone, each instant the
// library's Next of the one before, strictly after the start.
//
// Input lines: SCHEDULE|ZONE|FROM|COUNT, FROM in seconds since 1970.
// Output: one line per input line, the instants as local times of ZONE
// ("01/02/2006 15:04:05"), separated by ",".
package main

import (
	"bufio"
	"fmt"
	"os"
	"strconv"
	"strings"
	"time"

	cron "github.com/robfig/cron"
)

func main() {
	in := bufio.NewScanner(os.Stdin)
	for in.Scan() {
		f := strings.Split(in.Text(), "|")
		if len(f) != 4 {
			fmt.Fprintln(os.Stderr, "cron_next: want SCHEDULE|ZONE|FROM|COUNT:", in.Text())
			os.Exit(2)
		}
		loc, err := time.LoadLocation(f[1])
		if err != nil {
			fmt.Fprintln(os.Stderr, "cron_next:", err)
			os.Exit(1)
		}
		sched, err := cron.ParseStandard("TZ=" + f[1] + " " + f[0])
		if err != nil {
			fmt.Fprintln(os.Stderr, "cron_next:", err)
			os.Exit(1)
		}
		from, _ := strconv.ParseInt(f[2], 10, 64)
		count, _ := strconv.Atoi(f[3])
		t := time.Unix(from, 0).In(loc)
		out := make([]string, 0, count)
		for i := 0; i < count; i++ {
			t = sched.Next(t)
			if t.IsZero() {
				break
			}
			out = append(out, t.In(loc).Format("01/02/2006 15:04:05"))
		}
		fmt.Println(strings.Join(out, ","))
	}
}
