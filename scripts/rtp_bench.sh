#!/usr/bin/env bash
# Real-time protection benchmark: the time an open-and-read takes without
# protection, under the on-access task (norvartp) and under clamonacc with
# clamd (Debian's clamav-daemon), on the same files with the same signatures,
# in one run. Two corpora: many small files and a few large ones; each is
# read twice, first while every file is new, then unchanged.
#
#   scripts/rtp_bench.sh [small files (10000)] [large MB (200)]
#
# Needs root (fanotify permission events, a private tmpfs). Installs the peer
# when it is missing. BUILD names the release build folder (default build/).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$root/build}
small=${1:-10000}
large_mb=${2:-200}

if [ "$(id -u)" != 0 ]; then echo "rtp_bench: needs root" >&2; exit 1; fi

if [ -z "${RTP_BENCH_INNER:-}" ]; then
  [ -f "$build/CMakeCache.txt" ] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" --target norvartp_oas_host norvartp_open_read norva_default_bases >/dev/null
  if ! command -v clamonacc >/dev/null || ! command -v clamd >/dev/null; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends clamav-daemon >/dev/null
  fi
  # Everything below runs in a mount namespace of its own: its tmpfs is seen
  # and intercepted by no one else, and goes away with it.
  exec unshare -m --propagation private env RTP_BENCH_INNER=1 BUILD="$build" bash "$0" "$@"
fi

work=$(mktemp -d /tmp/rtp-bench.XXXXXX)
mount -t tmpfs -o size=3g,mode=0755 tmpfs "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  umount -l "$work" 2>/dev/null || true
  rmdir "$work" 2>/dev/null || true
}
trap cleanup EXIT

host=$build/norvartp/norvartp_oas_host
reader=$build/norvartp/norvartp_open_read
bases=$work/bases
mkdir -p "$bases"
cp "$build"/bases/default/* "$bases/"
chmod -R a+rX "$bases"

# A fresh corpus: random (clean) content, so every file is new to a scanner.
make_corpus() {
  python3 - "$1" "$small" "$large_mb" <<'EOF'
import os, sys
folder, small, large_mb = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
os.makedirs(folder + "/small"); os.makedirs(folder + "/large")
for i in range(small):
    with open(f"{folder}/small/f{i:06d}.dat", "wb") as f: f.write(os.urandom(4096))
size = 20 * 1024 * 1024
for i in range(max(1, large_mb * 1024 * 1024 // size)):
    with open(f"{folder}/large/f{i:03d}.dat", "wb") as f: f.write(os.urandom(size))
EOF
}

# An EICAR file, made here, must be refused by a protector before it is measured.
check_blocks() {
  mkdir -p "$work/$1"
  local file=$work/$1/probe.com
  printf '%s%s' 'X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS' '-TEST-FILE!$H+H*' > "$file"
  if setpriv --reuid=65534 --regid=65534 --clear-groups cat "$file" >/dev/null 2>&1; then
    echo "rtp_bench: $2 did not block the test file" >&2; exit 1
  fi
  rm -f "$file"
}

results=$work/results.txt
: > "$results"
measure() {  # name pass folder
  local line
  line=$("$reader" "$3")
  echo "$1 $2 $(basename "$3") $line" | tee -a "$results"
}

run() {  # name
  measure "$1" first "$work/$1/small"
  measure "$1" first "$work/$1/large"
  measure "$1" second "$work/$1/small"
  measure "$1" second "$work/$1/large"
}

# Unprotected.
make_corpus "$work/none"
run none

# The on-access task: its corpus too is made before it starts.
make_corpus "$work/rtp"
coproc HOST { NORVA_RPC_DIR=$work "$host" "$bases" "$work/rtp" 2>"$work/host.log"; }
pids+=("$HOST_PID")
read -r -u "${HOST[0]}" ready || { cat "$work/host.log" >&2; exit 1; }
check_blocks rtp "norvartp"
run rtp
eval "exec ${HOST[1]}>&-"
wait "$HOST_PID" || true

# The peer: clamd with clamonacc on the same signatures. It blocks only
# under the folders it includes (not on a whole mount), which it watches
# from its start; the corpus is made before, so every file is new to it.
make_corpus "$work/peer"
mkdir -p "$work/clamd"
chown clamav "$work/clamd"
cat > "$work/clamd.conf" <<EOF
LocalSocket $work/clamd/clamd.sock
DatabaseDirectory $bases
Foreground yes
LogFile $work/clamd/clamd.log
User clamav
MaxThreads $(nproc)
MaxFileSize 100M
MaxScanSize 400M
OnAccessIncludePath $work/peer
OnAccessPrevention yes
OnAccessExcludeUname clamav
OnAccessMaxFileSize 100M
OnAccessMaxThreads $(nproc)
EOF
chmod 755 "$work"
clamd --config-file="$work/clamd.conf" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 1 300); do [ -S "$work/clamd/clamd.sock" ] && break; sleep 0.1; done
[ -S "$work/clamd/clamd.sock" ] || { echo "rtp_bench: clamd did not start" >&2; cat "$work/clamd/clamd.log" >&2; exit 1; }
clamonacc --foreground --fdpass --verbose --config-file="$work/clamd.conf" --log="$work/clamonacc.log" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do grep -q 'watching' "$work/clamonacc.log" 2>/dev/null && break; sleep 0.1; done
sleep 1
check_blocks peer "clamonacc"
run peer

python3 - "$results" "$small" "$large_mb" <<'EOF'
import sys
rows = {}
for line in open(sys.argv[1]):
    f = line.split()
    name, pas, corpus = f[0], f[1], f[2]
    kv = dict(zip(f[3::2], f[4::2]))
    rows[(name, pas, corpus)] = {k: float(v) for k, v in kv.items()}
def added(name, pas, corpus, key="median_us"):
    return rows[(name, pas, corpus)][key] - rows[("none", pas, corpus)][key]
print()
print(f"Open-and-read of {sys.argv[2]} files of 4 KB and {sys.argv[3]} MB in 20 MB files (tmpfs)")
print(f"{'':28}{'none':>10}{'norvartp':>10}{'clamonacc':>11}   added: norvartp / clamonacc / ratio")
for corpus, unit in (("small", "median µs/file"), ("large", "MB/s")):
    for pas in ("first", "second"):
        if corpus == "small":
            n, r, p = (rows[(x, pas, corpus)]["median_us"] for x in ("none", "rtp", "peer"))
            ar, ap = r - n, p - n
            ratio = f"{ap / ar:.1f}x" if ar > 0 else "n/a"
            print(f"{corpus + ' ' + pas + ' ' + unit:28}{n:10.1f}{r:10.1f}{p:11.1f}   {ar:8.1f} / {ap:8.1f} / {ratio}")
        else:
            n, r, p = (rows[(x, pas, corpus)]["mbps"] for x in ("none", "rtp", "peer"))
            print(f"{corpus + ' ' + pas + ' ' + unit:28}{n:10.1f}{r:10.1f}{p:11.1f}")
second = added("rtp", "second", "small"); first = added("rtp", "first", "small")
peer_second = added("peer", "second", "small")
print()
print(f"target: unchanged files add <= 50 µs per open (median): {second:.1f} µs -> {'met' if second <= 50 else 'MISSED'}")
print(f"target: a new 4 KB clean file adds <= 1 ms: {first:.1f} µs -> {'met' if first <= 1000 else 'MISSED'}")
ratio = peer_second / second if second > 0 else float('inf')
print(f"target: >= 10x less added time than the peer on unchanged files: {ratio:.1f}x -> {'met' if ratio >= 10 else 'MISSED'}")
EOF
