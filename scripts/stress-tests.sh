#!/usr/bin/env bash
# Finds the tests that fail only on a busy machine: runs each selected test N processes
# side by side, R rounds, each process in a temporary folder of its own (its working
# directory and TMPDIR) and, where the machine allows it, in a network namespace of its
# own, so that a test that listens on a fixed port meets no other copy of itself. Prints
# each test's failures of R x N and, for each test that failed, the end of its first
# failure's output; the whole output of every failure is kept.
#
#   scripts/stress-tests.sh [-j N] [-r R] [-L label]... [-R regex] [-E regex] [--no-build]
#
#   -j N        processes side by side (default 24)
#   -r R        rounds (default 3)
#   -L, -R, -E  select tests as ctest does: by label, by name, and names to leave out;
#               without -L or -R, the tests labelled process, gui or slow
#   --no-build  run what build/ holds now
#
# Examples:
#   scripts/stress-tests.sh -R 'RateBoardSettings\.'
#   scripts/stress-tests.sh -j 16 -r 5 -L process
# Exits 0 when every run passed, 1 when any failed.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${KESTO_BUILD_DIR:-$root/build}

build_first=1
for arg in "$@"; do
  [[ $arg == --no-build ]] && build_first=0
done
"$root/scripts/install-deps.sh" python3 iproute2 util-linux
if [[ $build_first == 1 ]]; then
  "$root/scripts/build.sh"
fi
export QT_QPA_PLATFORM=offscreen
exec python3 - "$build" "$@" <<'PYTHON'
import json, os, random, re, shutil, subprocess, sys, tempfile, time

build = sys.argv[1]
args = sys.argv[2:]
copies, rounds = 24, 3
selection = []
i = 0
while i < len(args):
    a = args[i]
    if a in ("-j", "-r", "-L", "-R", "-E"):
        if i + 1 >= len(args):
            sys.exit(f"stress-tests: {a} needs a value")
        value = args[i + 1]
        i += 2
        if a == "-j":
            copies = int(value)
        elif a == "-r":
            rounds = int(value)
        else:
            selection += [a, value]
    elif a == "--no-build":
        i += 1
    else:
        sys.exit(f"stress-tests: unknown argument '{a}' (see the head of scripts/stress-tests.sh)")
if copies < 1 or rounds < 1:
    sys.exit("stress-tests: -j and -r take a number of at least 1")

def select(extra):
    out = subprocess.run(["ctest", "--test-dir", build, "--show-only=json-v1"] + extra,
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out)["tests"]

if any(flag in ("-L", "-R") for flag in selection[::2]):
    tests = select(selection)
else:
    # ctest joins several -L as "all of"; the default is any of the three.
    names = set()
    tests = []
    labels = ["process", "gui", "slow"]
    for label in labels:
        for t in select(["-L", label] + selection):
            if t["name"] not in names:
                names.add(t["name"])
                tests.append(t)
if not tests:
    sys.exit("stress-tests: no test matches")

def properties(test):
    found = {p["name"]: p["value"] for p in test.get("properties", [])}
    env = dict(os.environ)
    for item in found.get("ENVIRONMENT", []):
        key, _, value = item.partition("=")
        env[key] = value
    for item in found.get("ENVIRONMENT_MODIFICATION", []):
        key, _, op = item.partition("=")
        kind, _, value = op.partition(":")
        if kind == "set":
            env[key] = value
        elif kind == "unset":
            env.pop(key, None)
    return env, float(found.get("TIMEOUT", 1500))

# A network namespace of each process's own, where the machine lets us make one.
def namespace_prefix():
    for prefix in (["unshare", "--net"], ["unshare", "--user", "--map-root-user", "--net"]):
        probe = prefix + ["sh", "-c", "ip link set lo up"]
        if subprocess.run(probe, capture_output=True).returncode == 0:
            return prefix + ["sh", "-c", 'ip link set lo up && exec "$@"', "stress"]
    print("stress-tests: no network namespace can be made here: the copies share this one",
          file=sys.stderr)
    return []

prefix = namespace_prefix()
top = tempfile.mkdtemp(prefix="kesto-stress.")
# Each copy's folder is its TMPDIR: open to every user as /tmp is, for the tests that
# take another user's identity to meet a folder they may not write.
os.chmod(top, 0o755)
def load():
    return open("/proc/loadavg").read().split()[0]

print(f"{len(tests)} tests, {copies} side by side, {rounds} rounds; outputs under {top}")
print(f"load at start {load()}")
failures = {}
loads = []
started = time.monotonic()
for number, test in enumerate(tests, 1):
    name = test["name"]
    env, timeout = properties(test)
    failed = []
    for round_ in range(rounds):
        runs = []
        for c in range(copies):
            folder = os.path.join(top, f"{number:04d}-r{round_}-c{c:02d}")
            os.makedirs(folder)
            os.chmod(folder, 0o1777)
            log = open(os.path.join(folder, "output.txt"), "wb")
            env_c = dict(env, TMPDIR=folder)
            command = ["timeout", "-k", "10", str(int(timeout))] + prefix + test["command"]
            runs.append((folder, log, subprocess.Popen(command, cwd=folder, env=env_c,
                                                       stdout=log, stderr=subprocess.STDOUT)))
        time.sleep(0.5)
        loads.append(float(load()))
        for folder, log, process in runs:
            status = process.wait()
            log.close()
            if status == 0:
                shutil.rmtree(folder, ignore_errors=True)
            else:
                if status == 124:
                    open(os.path.join(folder, "output.txt"), "a").write(
                        f"\n*** killed after its time-out of {int(timeout)} s\n")
                failed.append(folder)
    total = copies * rounds
    mark = "ok    " if not failed else "FAILED"
    print(f"{mark} {len(failed):3d} of {total}  {name}", flush=True)
    if failed:
        failures[name] = failed

loads.sort()
median = loads[len(loads) // 2] if loads else 0.0
print(f"\n{len(tests)} tests in {time.monotonic() - started:.0f} s; load while they ran: "
      f"median {median:.1f}, lowest {loads[0]:.1f}, highest {loads[-1]:.1f}")
if not failures:
    print("every run passed")
    shutil.rmtree(top, ignore_errors=True)
    sys.exit(0)
print(f"{len(failures)} tests failed:")
for name, folders in failures.items():
    print(f"\n=== {name}: {len(folders)} of {copies * rounds}; first failure's output "
          f"({folders[0]}/output.txt), its end:")
    lines = open(os.path.join(folders[0], "output.txt"), errors="replace").read().splitlines()
    print("\n".join(lines[-60:]))
sys.exit(1)
PYTHON
