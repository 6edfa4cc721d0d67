#!/usr/bin/env bash
# The main service's start: the time from `norvasrv --foreground` to its
# status file saying it runs (scm_state=4), on a data folder an earlier start
# made (the predefined tasks), and how often a start opens each store file
# before it runs (strace, when installed).
#   scripts/start_bench.sh [RUNS]     RUNS starts (default 10)
# BUILD=<dir> takes the programs of another build folder (default build; its
# target norva_stage puts them in <dir>/bin); NORVA_BENCH_BASELINE=<dir> a
# second build folder whose service takes turns with it, start by start, on a
# data folder of its own. Each start is stopped with SIGTERM once it runs.
# Prints min/median/max per build, the opens, and the load average before
# and after.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
builds=("${BUILD:-$here/build}")
if [ -n "${NORVA_BENCH_BASELINE:-}" ]; then builds+=("$NORVA_BENCH_BASELINE"); fi
for build in "${builds[@]}"; do
  if [ ! -x "$build/bin/norvasrv" ]; then
    echo "start_bench: $build/bin/norvasrv is missing; build the target norva_stage of $build first" >&2
    exit 1
  fi
done
strace_program=""
if command -v strace >/dev/null 2>&1; then strace_program="$(command -v strace)"; fi

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "${1:-10}" "$strace_program" "${builds[@]}" <<'EOF'
import collections, os, re, shutil, signal, statistics, subprocess, sys, tempfile, time

runs, strace, builds = int(sys.argv[1]), sys.argv[2], sys.argv[3:]

def folders(root):
    for name in ("data", "etc", "run", "protected", "autostart"):
        os.makedirs(os.path.join(root, name))
    os.chmod(os.path.join(root, "data"), 0o700)
    os.chmod(os.path.join(root, "run"), 0o755)
    env = dict(os.environ)
    env.update(NORVAHALDEAPPDATA=root + "/data", NORVA_CONFIG_DIR=root + "/etc", NORVA_RPC_DIR=root + "/run",
               NORVA_PROTECTED_FOLDER=root + "/protected", NORVA_AUTOSTART_DIR=root + "/autostart")
    return env

def start(build, root, env, trace=None):
    """Seconds from the exec to the status that says running."""
    status = os.path.join(root, "run", "norvasrv.status")
    if os.path.exists(status):
        os.unlink(status)
    command = [os.path.join(build, "bin", "norvasrv"), "--foreground"]
    if trace:
        command = [strace, "-f", "-s", "32", "-e", "trace=openat,write", "-o", trace] + command
    began = time.monotonic()
    with open(os.path.join(root, "service.log"), "ab") as log:
        service = subprocess.Popen(command, env=env, stdout=log, stderr=log)
        running = None
        while service.poll() is None and time.monotonic() - began < 600:
            try:
                with open(status) as f:
                    if "scm_state=4" in f.read():
                        running = time.monotonic() - began
                        break
            except FileNotFoundError:
                pass
            time.sleep(0.002)
        try:  # the service itself: under strace, the process its pid file names
            with open(os.path.join(root, "run", "norvasrv.pid")) as f:
                os.kill(int(f.read().split()[0]), signal.SIGTERM)
        except (OSError, ValueError, IndexError):
            service.send_signal(signal.SIGTERM)
        service.wait(timeout=600)
    if running is None:
        sys.exit("start_bench: the service of %s did not report running (see %s/service.log)" % (build, root))
    return running

def opens(trace, root):
    """The opens of each store file before the write that says running."""
    counts = collections.Counter()
    store = re.compile(r'openat\([^"]*"' + re.escape(root) + r'/data/((?:Settings/[a-z]+\.cfg)|(?:Data/[a-z]+\.dat))"')
    with open(trace) as f:
        for line in f:
            if "write(" in line and "scm_state=4" in line:
                break
            m = store.search(line)
            if m and " = -1 " not in line:
                counts[m.group(1)] += 1
    return counts

roots = {b: tempfile.mkdtemp(prefix="norva-start.") for b in builds}
try:
    envs = {b: folders(roots[b]) for b in builds}
    for b in builds:
        print("%s: first start, new data folder: %.3f s" % (b, start(b, roots[b], envs[b])))
    times = {b: [] for b in builds}
    for _ in range(runs):
        for b in builds:
            times[b].append(start(b, roots[b], envs[b]))
    for b in builds:
        t = times[b]
        print("%s: start on the kept data folder: min %.3f, median %.3f, max %.3f s (%d starts)"
              % (b, min(t), statistics.median(t), max(t), len(t)))
    for b in builds:
        if not strace:
            print("%s: opens not counted: strace is not installed" % b)
            continue
        trace = os.path.join(roots[b], "start.trace")
        start(b, roots[b], envs[b], trace)
        print("%s: opens of each store file before the service ran (under strace):" % b)
        for name, n in sorted(opens(trace, roots[b]).items()):
            print("  %-22s %d" % (name, n))
finally:
    for root in roots.values():
        shutil.rmtree(root, ignore_errors=True)
EOF
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
