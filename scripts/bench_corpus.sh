# What the throughput benchmarks scan, made the same way for each of them.
# Sourced by the scripts under scripts/; defines:
#
#   norva_bench_corpus DIR MB [link]   real files of this machine (each at most
#                                      8 MB) up to MB megabytes; with "link",
#                                      hard links where the file system allows
#   norva_bench_signatures BASES BUILD BODY_SIGS HASH_SIGS
#                                      the product's default bases and a
#                                      generated set of body and hash signatures
#   norva_bench_detections DIR BASES   two EICAR files and two files holding the
#                                      default bases' test body
#   norva_bench_stage_programs BUILD BIN NAME...
#                                      the built programs (and plug-ins NAME.so)
#                                      together in BIN, as they are installed,
#                                      with their integrity list
#   norva_bench_clamd_conf WORK BASES THREADS
#                                      WORK/clamd.conf for the peer of the
#                                      on-demand benchmarks (socket, pid and log
#                                      in WORK, THREADS scanning threads)

norva_bench_corpus() {
  local dir=$1 mb=$2 mode=${3:-copy}
  mkdir -p "$dir"
  # The files to take, in the order find gives them, until the size is
  # reached; then copied (or linked) in batches, same names numbered.
  find /usr/bin /usr/lib /usr/share/doc /usr/share/perl /usr/share/python3 -xdev -type f -size +0 \
      -size -$((8 * 1024 + 1))k -printf '%s\t%p\0' 2>/dev/null |
    awk -v RS='\0' -v ORS='\0' -v limit=$((mb * 1024 * 1024)) -F'\t' \
      'total < limit { total += $1; print $2 }' |
    xargs -0 -r cp --backup=numbered $([ "$mode" = link ] && echo -l) -t "$dir" 2>/dev/null || true
}

norva_bench_stage_programs() {
  local build=$1 bin=$2 target file names=()
  shift 2
  mkdir -p "$bin"
  for target in "$@"; do
    file="$(find "$build" -path "$build/bin" -prune -o -type f \( -name "$target" -o -name "$target.so" \) -print -quit)"
    [ -n "$file" ] || { echo "$target was not built" >&2; return 1; }
    cp -f "$file" "$bin/"
    names+=("$(basename "$file")")
  done
  bash "$(dirname "${BASH_SOURCE[0]}")/make_integrity_list.sh" "$bin" "${names[@]}"
}

norva_bench_signatures() {
  local bases=$1 build=$2 body=$3 hash=$4
  mkdir -p "$bases"
  "$build/platform/engine/norva_write_default_bases" "$bases"
  head -c $((body * 16)) /dev/urandom | od -An -v -tx1 -w16 | tr -d ' ' |
    awk '{ printf "Bench.Body.%d:0:*:%s\n", NR, $0 }' > "$bases/bench.ndb"
  head -c $((hash * 16)) /dev/urandom | od -An -v -tx1 -w16 | tr -d ' ' |
    awk '{ printf "%s:%d:Bench.Hash.%d\n", $0, 1000 + NR, NR }' > "$bases/bench.hdb"
}

norva_bench_detections() {
  local dir=$1 bases=$2 eicar_hex body_hex i
  eicar_hex=$(sed -n 's/^Norva.Test.EICAR:0:0:\([0-9a-f]*\)$/\1/p' "$bases/norva-default.ndb")
  body_hex=$(sed -n 's/^Norva.Test.Body:0:\*:\([0-9a-f]*\)$/\1/p' "$bases/norva-default.ndb")
  unhex() { printf "$(printf '%s' "$1" | sed 's/../\\x&/g')"; }
  for i in 1 2; do
    unhex "$eicar_hex" > "$dir/detect-eicar-$i.com"
    { head -c 4096 /dev/urandom; unhex "$body_hex"; } > "$dir/detect-body-$i.bin"
  done
}

# clamd with the engine's options of the on-demand scan: every parser on,
# heuristic alerts off, objects over a limit reported, no cache; one more
# thread than the scan's, for the one that walks the folder.
norva_bench_clamd_conf() {
  local work=$1 bases=$2 threads=$3
  cat > "$work/clamd.conf" <<CONF
LocalSocket $work/clamd.sock
Foreground yes
DatabaseDirectory $bases
TemporaryDirectory $work/tmp
PidFile $work/clamd.pid
LogFile $work/clamd.log
User root
MaxThreads $(( threads + 1 ))
MaxQueue 1000
MaxDirectoryRecursion 64
DisableCache yes
HeuristicAlerts no
AlertExceedsMax yes
ReadTimeout 600
CommandReadTimeout 60
CONF
}
