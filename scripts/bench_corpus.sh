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

norva_bench_corpus() {
  local dir=$1 mb=$2 mode=${3:-copy}
  local limit=$((mb * 1024 * 1024)) total=0 n=0 size f
  mkdir -p "$dir"
  while IFS= read -r -d '' f; do
    size=$(stat -c %s "$f")
    [ "$size" -gt $((8 * 1024 * 1024)) ] && continue
    n=$((n + 1))
    if [ "$mode" = link ]; then
      ln "$f" "$dir/$n-$(basename "$f")" 2>/dev/null || cp "$f" "$dir/$n-$(basename "$f")" 2>/dev/null || continue
    else
      cp "$f" "$dir/$n-$(basename "$f")" 2>/dev/null || continue
    fi
    total=$((total + size))
    [ "$total" -ge "$limit" ] && break
  done < <(find /usr/bin /usr/lib /usr/share/doc /usr/share/perl /usr/share/python3 -xdev \
             -type f -size +0 -print0 2>/dev/null)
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
