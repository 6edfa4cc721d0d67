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

# The index: one File element per database, its size and SHA-256.
{
  echo '<UpdateIndex version="1">'
  for file in "$work"/*; do
    name="${file##*/}"
    size="$(stat -c %s "$file")"
    sum="$(sha256sum "$file" | cut -d' ' -f1)"
    printf '  <File component="KDB" name="%s" path="bases" local="%%BaseFolder%%" size="%s" sha256="%s" kind="0"/>\n' \
      "$name" "$size" "$sum"
  done
  echo '</UpdateIndex>'
} >"$mirror/.upindex.xml.new"
if cmp -s "$mirror/.upindex.xml.new" "$mirror/index/upindex.xml" && [ -f "$mirror/index/upindex.xml.sig" ]; then
  rm -f "$mirror/.upindex.xml.new"
  exit 0
fi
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
