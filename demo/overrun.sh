# Job 2 of the demo: allowed 3 seconds, it needs 10. KEMO ends it at its
# next system call once its run time is used up (exit status 240).
echo "Job 2 may run for 3 seconds but wants 10:"
for step in 1 2 3 4 5 6 7 8 9 10; do
    echo "  Job 2, second $step"
    sleep 1 || { echo "Job 2 was ended by KEMO (exit status $?)"; exit 1; }
done
echo "Job 2 finished (this is never reached)"
