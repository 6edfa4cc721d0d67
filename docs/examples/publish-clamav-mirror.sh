#!/bin/sh
# Publishes the signature files that Debian's clamav-freshclam keeps up to
# date as a signed Norva HALDE mirror: the engine reads them as they are, so
# each is one bases file of the mirror's index (kind 0, installed into the
# bases folder), and the index is signed with the publisher's update key
# (docs/operations.md, "Publishing updates" and "Real signatures from
# clamav-freshclam").
#
#   publish-clamav-mirror.sh [SIGNATURES [MIRROR [KEY]]]
#
# SIGNATURES  freshclam's folder (default /var/lib/clamav): its signature
#             databases (*.cvd, *.cld, *.cud and the plain formats *.ndb,
#             *.hdb, ...) are taken; its own state (freshclam.dat, mirrors,
#             temporary folders) is not.
# MIRROR      the mirror's folder (default /srv/norva-mirror): index/ and
#             bases/, made when missing; serve it over http(s) or give it to
#             `norvacli UPDATE` as a folder.
# KEY         the private update key (default /etc/norva-publisher/update.key).
#
# Beside the databases the mirror carries the bases' information files
# (norvabase.mft naming norvabase.ini: the number of signatures and the
# release date of the newest database, from a .cvd or .cld header or else the
# file's modification time), which give the servers their bases' date.
#
# The index is dated to the second (date="YYYYMMDDhhmmss", UTC), each new one
# later than the last: servers take a new index only when it is dated after
# the one they last took, so a second publish within the same second (or
# after the clock went back) is dated one second after the previous index.
# A run that finds the same files as the last one changes nothing. Ends 0
# when the mirror is up to date, 1 on a failure (the mirror stays as it was).
set -eu
signatures="${1:-/var/lib/clamav}"
mirror="${2:-/srv/norva-mirror}"
key="${3:-/etc/norva-publisher/update.key}"

[ -d "$signatures" ] || { echo "publish-clamav-mirror: no folder $signatures" >&2; exit 1; }
[ -r "$key" ] || { echo "publish-clamav-mirror: cannot read the update key $key" >&2; exit 1; }
mkdir -p "$mirror/index" "$mirror/bases"
work="$(mktemp -d "$mirror/.publish.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# The signature databases, each copied once (freshclam replaces a file by
# renaming a new one over it, so a copy is one whole version of it).
found=0
for file in "$signatures"/*; do
  [ -f "$file" ] || continue
  name="${file##*/}"
  case "$name" in
    *.cvd | *.cld | *.cud | *.hdb | *.hsb | *.mdb | *.msb | *.ndb | *.ldb | *.cdb | *.idb | \
      *.fp | *.sfp | *.ign2 | *.ftm | *.pdb | *.wdb | *.crb | *.cat | *.yar | *.yara) ;;
    *) continue ;;
  esac
  cp -p "$file" "$work/$name"
  found=$((found + 1))
done
[ "$found" -gt 0 ] || { echo "publish-clamav-mirror: no signature database in $signatures" >&2; exit 1; }

# The bases' information: the signatures and the newest release of them.
records=0
newest=0
for file in "$work"/*; do
  header="$(head -c 512 "$file" | tr -d '\000')"
  case "$header" in
    ClamAV-VDB:*)
      count="$(printf '%s' "$header" | cut -d: -f4)"
      built="$(printf '%s' "$header" | cut -d: -f9 | tr -d ' ')"
      ;;
    *)
      count="$(grep -c . "$file" || true)"
      built="$(stat -c %Y "$file")"
      ;;
  esac
  case "$count" in '' | *[!0-9]*) count=0 ;; esac
  case "$built" in '' | *[!0-9]*) built="$(stat -c %Y "$file")" ;; esac
  records=$((records + count))
  if [ "$built" -gt "$newest" ]; then newest="$built"; fi
done
printf '<stt>norvabase.ini</stt>\n' >"$work/norvabase.mft"
printf '%s;%s\n' "$records" "$(date -u -d "@$newest" +%Y%m%d%H%M)" >"$work/norvabase.ini"

# The index: one File element per file, its size and SHA-256.
for file in "$work"/*; do
  name="${file##*/}"
  size="$(stat -c %s "$file")"
  sum="$(sha256sum "$file" | cut -d' ' -f1)"
  printf '  <File component="KDB" name="%s" path="bases" local="%%BaseFolder%%" size="%s" sha256="%s" kind="0"/>\n' \
    "$name" "$size" "$sum"
done >"$mirror/.upindex.files.new"
if [ -f "$mirror/index/upindex.xml" ] && [ -f "$mirror/index/upindex.xml.sig" ] &&
  grep '^  <File ' "$mirror/index/upindex.xml" | cmp -s - "$mirror/.upindex.files.new"; then
  rm -f "$mirror/.upindex.files.new"
  exit 0
fi
# Dated now, or a second after the last index when that is not earlier.
now="$(date -u +%s)"
last="$(sed -n 's/^<UpdateIndex .*date="\([0-9]\{12\}\([0-9][0-9]\)\{0,1\}\)".*/\1/p' "$mirror/index/upindex.xml" 2>/dev/null || true)"
if [ -n "$last" ]; then
  seconds="$(printf '%s' "$last" | cut -c13-14)"
  last="$(date -u -d "$(printf '%s' "$last" | sed 's/^\(....\)\(..\)\(..\)\(..\)\(..\).*/\1-\2-\3 \4:\5/'):${seconds:-00}" +%s)"
  [ "$now" -gt "$last" ] || now=$((last + 1))
fi
{
  printf '<UpdateIndex version="1" date="%s">\n' "$(date -u -d "@$now" +%Y%m%d%H%M%S)"
  cat "$mirror/.upindex.files.new"
  echo '</UpdateIndex>'
} >"$mirror/.upindex.xml.new"
rm -f "$mirror/.upindex.files.new"
openssl pkeyutl -sign -inkey "$key" -rawin -in "$mirror/.upindex.xml.new" -out "$mirror/.upindex.xml.sig.new"

# The new files first, then the signature and the index: a client that reads
# the mirror meanwhile finds a file or an index that does not match its
# digest or signature, refuses that run and takes the next one. Files the new
# index no longer names go last.
for file in "$work"/*; do
  chmod 0644 "$file"
  mv -f "$file" "$mirror/bases/"
done
chmod 0644 "$mirror/.upindex.xml.new" "$mirror/.upindex.xml.sig.new"
mv -f "$mirror/.upindex.xml.sig.new" "$mirror/index/upindex.xml.sig"
mv -f "$mirror/.upindex.xml.new" "$mirror/index/upindex.xml"
for file in "$mirror/bases"/*; do
  [ -e "$file" ] || continue
  grep -q " name=\"${file##*/}\" " "$mirror/index/upindex.xml" || rm -f "$file"
done
echo "publish-clamav-mirror: $mirror holds $found signature databases of $signatures"
