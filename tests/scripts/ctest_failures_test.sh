#!/usr/bin/env bash
# scripts/ctest-failures names the failed tests of a ctest log, and nothing
# else of it.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
log=$(mktemp)
trap 'rm -f "$log"' EXIT
cat > "$log" <<'LOG'
 3/40 Test  #3: Schedule.Loads ..........   Passed    0.01 sec
      Start 12: Host.StopEndsJob
12/40 Test #12: Host.StopEndsJob ........***Failed    1.20 sec
 - 1 failed in the middle of the output, which is not the list
95% tests passed, 2 tests failed out of 40

The following tests FAILED:
	 12 - Host.StopEndsJob (Failed)
	130 - E2e.LogViewer (Timeout)
Errors while running CTest
LOG
expected=$'Host.StopEndsJob (Failed)\nE2e.LogViewer (Timeout)'
got=$(bash "$here/scripts/ctest-failures" "$log")
[ "$got" = "$expected" ] || { printf 'expected:\n%s\ngot:\n%s\n' "$expected" "$got"; exit 1; }
printf '100%% tests passed\n' > "$log"
got=$(bash "$here/scripts/ctest-failures" "$log")
[ -z "$got" ] || { printf 'expected nothing, got:\n%s\n' "$got"; exit 1; }
echo ok
