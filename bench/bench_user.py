"""The normal user of scripts/bench: the rows that show what an ordinary user
sees run the whole program as a real unprivileged user.

Run as root, a throwaway system user (kemo-bench-PID) is made for the run,
with a directory of its own under /tmp (its home, and one private runtime
directory per copy of kemo), and both are removed at the end, also when the
run fails or is interrupted. Run as anyone else, that user is the normal
user and nothing is made.

    with bench_user.normal_user() as user:
        subprocess.run(user.prefix + [program, ...], env=user.env(runtime), cwd=user.home)

scripts/bench also removes what a killed run left:

    python3 bench/bench_user.py remove NAME
"""
import contextlib
import os
import pwd
import shutil
import signal
import subprocess
import sys
import tempfile
import time

IS_ROOT = os.geteuid() == 0
PATH = "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"


class User:
    def __init__(self, name, uid, gid, base, made):
        self.name, self.uid, self.gid, self.base, self.made = name, uid, gid, base, made
        self.home = os.path.join(base, "home")
        # Starts a program as this user, without any capability.
        self.prefix = (["setpriv", f"--reuid={uid}", f"--regid={gid}", "--init-groups", "--"]
                       if made else [])

    def own(self, path):
        if self.made:
            os.chown(path, self.uid, self.gid)

    def make_dir(self, prefix):
        """A fresh directory of this user's own, 0700 (a home, a runtime dir)."""
        path = tempfile.mkdtemp(prefix=prefix, dir=self.base)
        os.chmod(path, 0o700)
        self.own(path)
        return path

    def env(self, runtime_dir=None, **extra):
        """A clean environment for a program of this user."""
        env = {"HOME": self.home, "USER": self.name, "LOGNAME": self.name, "PATH": PATH,
               "LANG": os.environ.get("LANG", "C.UTF-8"), "TMPDIR": "/tmp"}
        if runtime_dir:
            env["XDG_RUNTIME_DIR"] = runtime_dir
        env.update(extra)
        return env


def _processes_of(uid):
    pids = []
    for entry in os.listdir("/proc"):
        try:
            if entry.isdigit() and os.stat(f"/proc/{entry}").st_uid == uid:
                pids.append(int(entry))
        except FileNotFoundError:
            pass
    return pids


def _end_processes_of(uid):
    """What is left of the made user's processes (all started by the bench),
    by pid: SIGKILL, then until they are gone (5 s at most)."""
    for pid in _processes_of(uid):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    for _ in range(100):
        if not _processes_of(uid):
            return
        time.sleep(0.05)


def _remove(name, base):
    try:
        uid = pwd.getpwnam(name).pw_uid if name else None
    except KeyError:
        uid = None
    if uid is not None:
        _end_processes_of(uid)
    if base:
        shutil.rmtree(base, ignore_errors=True)
    if uid is not None:
        subprocess.run(["userdel", name], capture_output=True)


def _raise_on_term(signum, _frame):
    raise SystemExit(128 + signum)


@contextlib.contextmanager
def current_user():
    """The user running the bench (root's rows when that is root)."""
    me = pwd.getpwuid(os.getuid())
    base = tempfile.mkdtemp(prefix="kemo-bench-own-")
    user = User(me.pw_name, me.pw_uid, me.pw_gid, base, made=False)
    os.mkdir(user.home, 0o700)
    try:
        yield user
    finally:
        shutil.rmtree(base, ignore_errors=True)


@contextlib.contextmanager
def normal_user():
    if not IS_ROOT:
        with current_user() as user:
            yield user
        return
    name = os.environ.get("KEMO_BENCH_USER_NAME") or f"kemo-bench-{os.getpid()}"
    base = None
    # SIGTERM and SIGHUP end the run through the finally below, as Ctrl-C does.
    old = {s: signal.signal(s, _raise_on_term) for s in (signal.SIGTERM, signal.SIGHUP)}
    try:
        subprocess.run(["useradd", "--system", "--no-create-home", "--home-dir", "/nonexistent",
                        "--shell", "/usr/sbin/nologin", "--user-group", name], check=True, capture_output=True)
        entry = pwd.getpwnam(name)
        base = tempfile.mkdtemp(prefix=f"{name}-", dir="/tmp")
        user = User(name, entry.pw_uid, entry.pw_gid, base, made=True)
        os.chmod(base, 0o700)
        user.own(base)
        os.mkdir(user.home, 0o700)
        user.own(user.home)
        yield user
    finally:
        _remove(name, base)
        for s, handler in old.items():
            signal.signal(s, handler)


def describe(user):
    if user.made:
        return f"{user.name} (uid {user.uid}, a system user made for this run)"
    return f"{user.name} (uid {user.uid}, the user running the bench)"


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "remove":
        name = sys.argv[2]
        if IS_ROOT and name.startswith("kemo-bench-"):
            for entry in os.listdir("/tmp"):
                if entry.startswith(name + "-"):
                    shutil.rmtree(os.path.join("/tmp", entry), ignore_errors=True)
            _remove(name, None)
        sys.exit(0)
    with normal_user() as u:
        print(describe(u), "home", u.home)
        print(subprocess.run(u.prefix + ["id"], capture_output=True, text=True, env=u.env(), cwd=u.home).stdout)
