#!/usr/bin/env bash
# The bash completion of kemo and kemo-sched, called as bash calls it.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
tmp=$(mktemp -d /tmp/kemo-completion-test-XXXXXX)
trap 'rm -rf "$tmp"' EXIT
complete() { :; }  # the registration needs bash-completion's shell; the functions do not
# shellcheck source=docs/completion/kemo
source "$here/docs/completion/kemo"
# shellcheck source=docs/completion/kemo-sched
source "$here/docs/completion/kemo-sched"
failed=0
# expect FUNCTION "WORDS..." "EXPECTED" : completes the last word.
expect() {
    local fn=$1 expected=$3
    read -r -a COMP_WORDS <<<"$2"
    [[ $2 == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    "$fn"
    local got="${COMPREPLY[*]}"
    if [ "$got" != "$expected" ]; then
        echo "completing '$2': expected '$expected', got '$got'"
        failed=1
    fi
}
expect _kemo "kemo " "status reload stop bo"
expect _kemo "kemo st" "status stop"
expect _kemo "kemo --h" "--help"
expect _kemo "kemo status " "--json"
expect _kemo "kemo reload " ""
expect _kemo "kemo status --json " ""
# "kemo stop" offers the job the running copy runs (asked with kemo status).
mkdir "$tmp/bin"
printf '#!/bin/sh\necho '"'"'{"running":{"job":7,"pid":42,"command":"x"},"job_queue":[]}'"'"'\n' > "$tmp/bin/kemo"
chmod +x "$tmp/bin/kemo"
PATH="$tmp/bin:$PATH" expect _kemo "kemo stop " "7"
printf '#!/bin/sh\necho '"'"'{"running":null,"job_queue":[]}'"'"'\n' > "$tmp/bin/kemo"
PATH="$tmp/bin:$PATH" expect _kemo "kemo stop " ""

expect _kemo_sched "kemo-sched " "compile check plan export --help --version"
expect _kemo_sched "kemo-sched p" "plan"
expect _kemo_sched "kemo-sched plan --" "--now --count --help"
expect _kemo_sched "kemo-sched export --k" "--kubernetes"
expect _kemo_sched "kemo-sched plan --count " ""
expect _kemo_sched "kemo-sched bogus " ""
cd "$tmp" && mkdir units && : > KEMO.IUS
expect _kemo_sched "kemo-sched check K" "KEMO.IUS"
expect _kemo_sched "kemo-sched export KEMO.IUS --systemd u" "units"
[ "$failed" -eq 0 ] && echo ok
exit "$failed"
