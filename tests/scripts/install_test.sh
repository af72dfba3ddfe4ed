#!/usr/bin/env bash
# The install and the Debian package, in temporary places: "cmake --install
# --prefix" puts every file where its users look for it, with the unit
# filled for that prefix and passing systemd-analyze verify; "cpack -G DEB"
# gives a package that dpkg installs into a scratch root and removes again
# without a trace.
# Usage: tests/scripts/install_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:?usage: install_test.sh BUILD_DIR}" && pwd)
tmp=$(mktemp -d /tmp/kemo-install-test-XXXXXX)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "install_test: $*" >&2; exit 1; }

# --- cmake --install into a user's ~/.local ------------------------------------
prefix=$tmp/home/.local
cmake --install "$build" --prefix "$prefix" >/dev/null
for f in bin/kemo bin/kemo-sched share/man/man1/kemo.1 share/man/man1/kemo-sched.1 share/kemo/KEMO.EPD \
         share/kemo/examples/KEMO.IUS share/systemd/user/kemo.service \
         share/bash-completion/completions/kemo share/bash-completion/completions/kemo-sched; do
    [ -f "$prefix/$f" ] || fail "not installed: $f"
done
unit=$prefix/share/systemd/user/kemo.service
grep -qx "ExecStart=$prefix/bin/kemo" "$unit" || fail "the unit does not start $prefix/bin/kemo: $(grep ExecStart "$unit")"
grep -q "cp $prefix/share/kemo/examples/KEMO.IUS" "$unit" || fail "the unit's recipe names another example"
"$prefix/bin/kemo" --version | grep -q '^kemo ' || fail "the installed kemo does not run"

# bash-completion finds the completion where it was installed (the prefix's
# share is one of its data directories, as ~/.local/share is by default).
if [ -r /usr/share/bash-completion/bash_completion ]; then
    found=$(XDG_DATA_DIRS=$prefix/share:/usr/share HOME=$tmp/home bash -c \
        'source /usr/share/bash-completion/bash_completion; __load_completion kemo && __load_completion kemo-sched; complete -p kemo kemo-sched' 2>&1)
    grep -q -- "-F _kemo kemo$" <<<"$found" && grep -q -- "-F _kemo_sched kemo-sched$" <<<"$found" ||
        fail "bash-completion does not find the installed completion: $found"
fi

# The unit as the user manager reads it (a runtime directory of the test's
# own), or as the system manager does where no user manager can be made.
verify() {
    local out
    mkdir -p -m 0700 "$tmp/run"
    if out=$(XDG_RUNTIME_DIR=$tmp/run systemd-analyze --user verify "$1" 2>&1); then return 0; fi
    if grep -q "initialize manager" <<<"$out"; then
        systemd-analyze verify "$1" && return 0
    fi
    echo "$out" >&2
    return 1
}
if command -v systemd-analyze >/dev/null; then
    verify "$unit" || fail "systemd-analyze verify rejects $unit"
    # It does look at ExecStart: a unit whose program is missing fails.
    sed "s|^ExecStart=.*|ExecStart=$tmp/none/kemo|" "$unit" > "$tmp/kemo.service"
    if verify "$tmp/kemo.service" 2>/dev/null; then fail "systemd-analyze verify passed a missing program"; fi
else
    echo "install_test: no systemd-analyze; the unit is not verified"
fi


# --- the Debian package ---------------------------------------------------------
if ! command -v cpack >/dev/null || ! command -v dpkg >/dev/null; then
    echo "install_test: no cpack or dpkg; the package is not tested"
    exit 0
fi
(cd "$tmp" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/pkg" >/dev/null)
deb=$(ls "$tmp"/pkg/kemo_*.deb)
contents=$(dpkg-deb -c "$deb" | awk '{print $6}' | grep -v '/$' | sort)
expected='./usr/bin/kemo
./usr/bin/kemo-sched
./usr/lib/systemd/user/kemo.service
./usr/share/bash-completion/completions/kemo
./usr/share/bash-completion/completions/kemo-sched
./usr/share/kemo/KEMO.EPD
./usr/share/kemo/examples/KEMO.IUS
./usr/share/man/man1/kemo-sched.1
./usr/share/man/man1/kemo.1'
[ "$contents" = "$expected" ] || fail "the package holds: $contents"
# What it depends on is what this machine runs the binaries with.
for dep in $(dpkg-deb -f "$deb" Depends | tr -d ','); do
    dpkg-query -W -f='${Status}' "$dep" 2>/dev/null | grep -q "install ok installed" || fail "depends on $dep, not installed here"
done

root=$tmp/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
: > "$root/var/lib/dpkg/status"
# The scratch root has no packages: its dependencies were checked above.
dpkg_here() { dpkg --root="$root" --log=/dev/null --force-not-root --force-depends --force-script-chrootless "$@" >/dev/null 2>&1; }
dpkg_here -i "$deb" || fail "dpkg -i failed"
[ -x "$root/usr/bin/kemo" ] || fail "dpkg -i installed no kemo"
grep -qx "ExecStart=/usr/bin/kemo" "$root/usr/lib/systemd/user/kemo.service" || fail "the packaged unit starts something else"
if command -v systemd-analyze >/dev/null; then
    sed "s|^ExecStart=/usr/bin/kemo|ExecStart=$root/usr/bin/kemo|" "$root/usr/lib/systemd/user/kemo.service" > "$tmp/packaged.service"
    verify "$tmp/packaged.service" || fail "systemd-analyze verify rejects the packaged unit"
fi
"$root/usr/bin/kemo-sched" --version >/dev/null || fail "the packaged kemo-sched does not run"
dpkg_here -r kemo || fail "dpkg -r failed"
left=$(find "$root" -mindepth 1 -not -path "$root/var" -not -path "$root/var/lib" -not -path "$root/var/lib/dpkg*")
[ -z "$left" ] || fail "left after dpkg -r: $left"
echo ok
