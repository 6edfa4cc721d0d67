# What the throughput benchmarks scan, made the same way for each of them.
# Sourced by the scripts under scripts/; defines:
#
#   norva_bench_corpus DIR MB [link] [MAX_KB]
#                                      real files of this machine (each at most
#                                      MAX_KB, default 8 MB) up to MB megabytes,
#                                      programs, libraries, documents and
#                                      archives mixed in one fixed order; with
#                                      "link", hard links where the file
#                                      system allows
#   norva_bench_signatures BASES BUILD BODY_SIGS HASH_SIGS
#                                      the product's default bases and a
#                                      generated set of body and hash signatures
#   norva_bench_detections DIR BASES   two EICAR files and two files holding the
#                                      default bases' test body
#   norva_bench_stage_programs BUILD BIN NAME...
#                                      the built programs (and plug-ins NAME.so)
#                                      together in BIN, as they are installed,
#                                      with their integrity list
#   norva_bench_prepare NAME           BUILD made absolute (default build, in
#                                      this checkout); ends the script unless it
#                                      runs as root, which NAME's mounts and
#                                      fanotify need
#   norva_bench_build BUILD TARGET...  the targets built in BUILD, configured
#                                      first (RelWithDebInfo) when it is not
#   norva_bench_unshare SCRIPT ARG...  SCRIPT run again in a mount namespace of
#                                      its own (its file systems seen and
#                                      intercepted by no one else, gone with
#                                      it), NORVA_BENCH_INNER set there
#   norva_bench_clamd_conf WORK BASES THREADS [TMP]
#                                      WORK/clamd.conf for the peer of the
#                                      on-demand benchmarks (socket, pid and log
#                                      in WORK, THREADS scanning threads, the
#                                      engine's temporary folder TMP, default
#                                      WORK/tmp)

norva_bench_prepare() {
  BUILD=${BUILD:-build}
  case "$BUILD" in /*) ;; *) BUILD="$(pwd)/$BUILD" ;; esac
  if [ "$(id -u)" != 0 ]; then
    echo "$1: needs root" >&2
    exit 1
  fi
}

norva_bench_build() {
  local build=$1
  shift
  [ -f "$build/build.ninja" ] || cmake -S "$(pwd)" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" --target "$@" >/dev/null
}

norva_bench_unshare() {
  local script=$1
  shift
  exec unshare -m --propagation private env NORVA_BENCH_INNER=1 BUILD="$BUILD" bash "$script" "$@"
}

norva_bench_corpus() {
  local dir=$1 mb=$2 mode=${3:-copy} max_kb=${4:-8192}
  mkdir -p "$dir"
  # The files to take: programs, libraries (with their Perl, Python and Java
  # parts), documents (manuals, HTML, PDF, images) and archives (gzip, jar,
  # zip), in an order shuffled the same way every time, so that any size of
  # corpus holds each kind; taken until the size is reached, then copied (or
  # linked) in batches, same names numbered.
  find /usr/bin /usr/sbin /usr/lib /usr/share -xdev -type f -size +0 -size -$((max_kb + 1))k \
      -printf '%s\t%p\n' 2>/dev/null | sort -t$'\t' -k2 |
    awk -F'\t' 'BEGIN { srand(56) } { printf "%.9f\t%s\t%s\n", rand(), $1, $2 }' | sort -t$'\t' -k1,1 |
    awk -v ORS='\0' -v limit=$((mb * 1024 * 1024)) -F'\t' 'total < limit { total += $2; print $3 }' |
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

# The engine's options of the product's scans (platform/engine's
# NativeOptions and Engine::Load with a task's default settings) in the peer's
# words: archives, mail, executables (PE, ELF) and documents parsed, images
# not (the product never sets the engine's image parsing or image fuzzy
# hash), heuristic alerts off, an object over a limit reported, sizes up to
# the largest the engine scans (2 GiB - 1; the engine's own defaults are 100
# and 400 MB), nesting, members and time at the engine's defaults (17, 10,000,
# 120 s), no verdict cache. The clamd.conf lines, or with "clamscan" the same
# as clamscan's options.
NORVA_BENCH_LARGEST=2147483647
norva_bench_engine_options() {
  if [ "${1:-}" = clamscan ]; then
    echo --scan-archive=yes --scan-mail=yes --scan-pe=yes --scan-elf=yes --scan-ole2=yes --scan-pdf=yes \
      --scan-html=yes --scan-xmldocs=yes --scan-hwp3=yes --scan-swf=yes --scan-onenote=yes --scan-image=no \
      --scan-image-fuzzy-hash=no --heuristic-alerts=no --alert-exceeds-max=yes \
      --max-filesize=$NORVA_BENCH_LARGEST --max-scansize=$NORVA_BENCH_LARGEST --max-recursion=17 --max-files=10000 \
      --max-scantime=120000 --disable-cache
    return
  fi
  cat <<CONF
ScanArchive yes
ScanMail yes
ScanPE yes
ScanELF yes
ScanOLE2 yes
ScanPDF yes
ScanHTML yes
ScanXMLDOCS yes
ScanHWP3 yes
ScanSWF yes
ScanOneNote yes
ScanImage no
ScanImageFuzzyHash no
HeuristicAlerts no
AlertExceedsMax yes
MaxFileSize $NORVA_BENCH_LARGEST
MaxScanSize $NORVA_BENCH_LARGEST
MaxRecursion 17
MaxFiles 10000
MaxScanTime 120000
DisableCache yes
CONF
}

# clamd with the engine's options of the on-demand scan (above); one more
# thread than the scan's, for the one that walks the folder.
norva_bench_clamd_conf() {
  local work=$1 bases=$2 threads=$3 tmp=${4:-$1/tmp}
  cat > "$work/clamd.conf" <<CONF
LocalSocket $work/clamd.sock
Foreground yes
DatabaseDirectory $bases
TemporaryDirectory $tmp
PidFile $work/clamd.pid
LogFile $work/clamd.log
User root
MaxThreads $(( threads + 1 ))
MaxQueue 1000
MaxDirectoryRecursion 64
ReadTimeout 600
CommandReadTimeout 60
CONF
  norva_bench_engine_options >> "$work/clamd.conf"
}
