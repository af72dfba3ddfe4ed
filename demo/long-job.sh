# Job 3 of the demo: 25 seconds of work. Press Ctrl-] while it runs for the
# break prompt: (A)bort ends it (exit status 254), (R)esume lets it go on.
echo "Job 3 works for 25 seconds. Press Ctrl-] for the break prompt."
for step in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25; do
    echo "  Job 3, step $step of 25"
    sleep 1 || { echo "Job 3 was aborted (exit status $?)"; exit 1; }
done
echo "Job 3 is done. Jobs that came due meanwhile run now, each once."
