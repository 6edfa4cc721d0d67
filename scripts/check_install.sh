#!/usr/bin/env bash
# Checks the install target: `cmake --install` of a build into a staging
# folder (prefix /usr) lays out exactly the product's tree, with the modes,
# the link the systemd unit starts, the units (one rule for their shared
# runtime folder) and the install manifest of the build's version; an install
# to another prefix stays below it; each installed program answers --help
# and ignores SIGPIPE;
# the optional parts (SNMP, PCP, tray) as their hosts find them; and the installed
# script host runs a script through the installed JScript engine, registered
# by the installed norvaregsvr, and then through the installed interceptor
# registered over it (in a registry folder of its own, with no dispatcher).
#   scripts/check_install.sh [BUILD_DIR]     (default: build)
set -euo pipefail
build="${1:-build}"
stage="$(mktemp -d /tmp/norva-install.XXXXXX)"
trap 'rm -rf "$stage"' EXIT

DESTDIR="$stage" cmake --install "$build" --prefix /usr >/dev/null

# Path, type (f file, d folder, l link) and mode of everything installed.
actual="$(cd "$stage" && find . -mindepth 1 -printf '%P %y %m\n' | sort)"
expected="$(sort <<'TREE'
etc d 755
etc/logrotate.d d 755
etc/logrotate.d/norva-halde f 644
lib d 755
lib/systemd d 755
lib/systemd/system d 755
lib/systemd/system/norvamgr.service f 644
lib/systemd/system/norvamgr.socket f 644
lib/systemd/system/norvascd.service f 644
lib/systemd/system/norvasrv.service f 644
usr d 755
usr/bin d 755
usr/bin/norvacli f 755
usr/bin/norvawsh f 755
usr/lib d 755
usr/lib/norva d 755
usr/lib/norva/install.manifest f 644
usr/lib/norva/integrity.sha256 f 644
usr/lib/norva/norvademand.so f 644
usr/lib/norva/norva-programs f 755
usr/lib/norva/norva-status.sh f 644
usr/lib/norva/norvamgr f 755
usr/lib/norva/norvascd f 755
usr/lib/norva/norvascr.so f 644
usr/lib/norva/norvartp.so f 644
usr/lib/norva/norvascm.so f 644
usr/lib/norva/norvasrv f 755
usr/lib/norva/norvawp f 755
usr/lib/norva/scripting d 755
usr/lib/norva/scripting/jscript.so f 644
usr/sbin d 755
usr/share d 755
usr/share/doc d 755
usr/share/doc/norva-halde d 755
usr/share/doc/norva-halde/changelog.Debian.gz f 644
usr/share/doc/norva-halde/copyright f 644
usr/share/man d 755
usr/share/man/man1 d 755
usr/share/man/man1/norvawsh.1.gz f 644
usr/share/man/man8 d 755
usr/share/man/man8/norvaregsvr.8.gz f 644
usr/share/man/man8/norvacli.8.gz f 644
usr/share/man/man8/norvamgr.8.gz f 644
usr/share/man/man8/norvascd.8.gz f 644
usr/share/man/man8/norvasrv.8.gz f 644
usr/sbin/norvaregsvr f 755
usr/sbin/norvasrv l 777
etc/snmp d 755
etc/snmp/snmpd.conf.d d 755
etc/snmp/snmpd.conf.d/norva-halde.conf f 644
lib/systemd/system/norvasnmpd.service f 644
usr/lib/norva/norvasnmpd f 755
usr/lib/norva/norvatray f 755
usr/lib/norva/pmda d 755
usr/lib/norva/pmda/norvaperf.so f 644
usr/lib/norva/pmda/norvaperfmon.ini f 644
usr/lib/norva/pmda/pmns f 644
usr/share/doc/norva-halde-pcp d 755
usr/share/doc/norva-halde-pcp/changelog.Debian.gz f 644
usr/share/doc/norva-halde-pcp/copyright f 644
usr/share/doc/norva-halde-snmp d 755
usr/share/doc/norva-halde-snmp/README.Debian f 644
usr/share/doc/norva-halde-snmp/changelog.Debian.gz f 644
usr/share/doc/norva-halde-snmp/copyright f 644
usr/share/doc/norva-halde-tray d 755
usr/share/doc/norva-halde-tray/changelog.Debian.gz f 644
usr/share/doc/norva-halde-tray/copyright f 644
var d 755
var/lib d 755
var/lib/pcp d 755
var/lib/pcp/pmdas d 755
var/lib/pcp/pmdas/norvaperf d 755
var/lib/pcp/pmdas/norvaperf/Install f 755
var/lib/pcp/pmdas/norvaperf/Remove f 755
TREE
)"
fail=0
if [ "$actual" != "$expected" ]; then
  echo "check_install: the installed tree differs from the expected one (< expected, > installed):" >&2
  diff <(echo "$expected") <(echo "$actual") >&2 || true
  fail=1
fi
link="$(readlink "$stage/usr/sbin/norvasrv" || true)"
if [ "$link" != "../lib/norva/norvasrv" ]; then
  echo "check_install: /usr/sbin/norvasrv points at '$link', not ../lib/norva/norvasrv" >&2
  fail=1
fi
if ! grep -qx 'ExecStart=/usr/sbin/norvasrv --foreground' "$stage/lib/systemd/system/norvasrv.service"; then
  echo "check_install: the unit does not start /usr/sbin/norvasrv --foreground" >&2
  fail=1
fi

# The optional parts as their hosts find them: the tray's package writes the
# autostart entry that starts the installed tray program, the counters' agent
# has its configuration file beside it, the SNMP agent's unit starts the
# installed agent.
if ! grep -qx 'Exec="/usr/lib/norva/norvatray"' "$(dirname "$0")/../packaging/debian/tray/postinst"; then
  echo "check_install: the tray package's autostart entry does not start /usr/lib/norva/norvatray" >&2
  fail=1
fi
if ! grep -qx 'drivername=norvaperf' "$stage/usr/lib/norva/pmda/norvaperfmon.ini"; then
  echo "check_install: the counters' agent has no configuration file naming norvaperf beside it" >&2
  fail=1
fi
exec_start="$(sed -n 's/^ExecStart=//p' "$stage/lib/systemd/system/norvasnmpd.service")"
if [ ! -x "$stage$exec_start" ]; then
  echo "check_install: norvasnmpd.service starts '$exec_start', which is not installed" >&2
  fail=1
fi

# The install manifest carries the build's version (the package's as well).
version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")"
if ! grep -qx "VersionString=$version" "$stage/usr/lib/norva/install.manifest" ||
  ! grep -qx 'Feature=Oas:3' "$stage/usr/lib/norva/install.manifest"; then
  echo "check_install: the install manifest is not of version $version with real-time protection:" >&2
  cat "$stage/usr/lib/norva/install.manifest" >&2
  fail=1
fi

# The product's units share the runtime folder by one rule: the same
# RuntimeDirectory lines in each, the folder kept when a unit stops, so that
# stopping one service never takes the sockets of the others.
rule=""
for unit in norvasrv norvascd norvamgr; do
  lines="$(grep '^RuntimeDirectory' "$stage/lib/systemd/system/$unit.service" | sort)"
  if ! grep -qx 'RuntimeDirectoryPreserve=yes' <<<"$lines"; then
    echo "check_install: $unit.service does not keep the shared runtime folder when it stops:" $lines >&2
    fail=1
  fi
  if [ -n "$rule" ] && [ "$lines" != "$rule" ]; then
    echo "check_install: $unit.service's runtime folder lines differ from norvasrv.service's:" $lines >&2
    fail=1
  fi
  rule="${rule:-$lines}"
done
# norvamgr.socket holds norvamgr's local endpoint: the socket norvamgr
# itself would make in the runtime folder its service names.
rpc_dir="$(sed -n 's/^Environment=.*NORVA_RPC_DIR=\([^ ]*\).*/\1/p' "$stage/lib/systemd/system/norvamgr.service")"
if ! grep -qx "ListenStream=$rpc_dir/com.norvamgr" "$stage/lib/systemd/system/norvamgr.socket" ||
   ! grep -qx 'Requires=norvamgr.socket' "$stage/lib/systemd/system/norvamgr.service"; then
  echo "check_install: norvamgr.socket does not hold $rpc_dir/com.norvamgr for norvamgr.service" >&2
  fail=1
fi

# An install to another prefix stays below it, its units included.
other="$stage/other"
DESTDIR="$other" cmake --install "$build" --prefix /opt/norva >/dev/null
outside="$(cd "$other" && find . -mindepth 1 ! -path ./opt ! -path './opt/norva' ! -path './opt/norva/*' -printf '%P\n')"
if [ -n "$outside" ]; then
  echo "check_install: an install with the prefix /opt/norva wrote outside it:" $outside >&2
  fail=1
fi
if [ ! -f "$other/opt/norva/lib/systemd/system/norvasrv.service" ]; then
  echo "check_install: an install with the prefix /opt/norva put no unit in /opt/norva/lib/systemd/system" >&2
  fail=1
fi
rm -rf "$other"

# Each installed program says what it does and how it is started when asked
# with --help or -h, and does nothing else; the utility's --help is its
# general help. The programs are every executable file the install made.
programs="$(cd "$stage" && find . -type f -perm -u+x ! -name norvacli -printf '%P\n' | sort)"
if [ "$(wc -l <<<"$programs")" -lt 8 ]; then
  echo "check_install: fewer programs installed than the product has:" $programs >&2
  fail=1
fi
for program in $programs; do
  name="${program##*/}"
  for option in --help -h; do
    status=0
    out="$(NORVA_CONFIG_DIR="$stage/nothing" NORVA_RPC_DIR="$stage/nothing" DISPLAY= WAYLAND_DISPLAY= \
      timeout 20 "$stage/$program" "$option" 2>&1 </dev/null)" || status=$?
    if [ "$status" != 0 ] || [[ "${out%%$'\n'*}" != "Usage: $name"* ]] || [ "$(wc -l <<<"$out")" -lt 3 ]; then
      echo "check_install: $name $option ended $status with: $out" >&2
      fail=1
    fi
  done
done
# Each installed program ignores SIGPIPE itself, whatever its starter passed
# on: started with the default disposition, its usage written to a pipe
# nobody reads any more fails with EPIPE and the program ends by its own
# exit, not by the signal.
for program in $programs usr/bin/norvacli; do
  ended="$(NORVA_CONFIG_DIR="$stage/nothing" NORVA_RPC_DIR="$stage/nothing" DISPLAY= WAYLAND_DISPLAY= \
    timeout 20 python3 - "$stage/$program" <<'PY'
import os, subprocess, sys
read_end, write_end = os.pipe()
os.close(read_end)
# restore_signals gives SIGPIPE its default disposition in the child.
child = subprocess.run([sys.argv[1], "--help"], stdin=subprocess.DEVNULL, stdout=write_end,
                       stderr=subprocess.DEVNULL, restore_signals=True)
print(child.returncode)
PY
)" || true
  if [ "$ended" = "-13" ] || [ -z "$ended" ]; then
    echo "check_install: ${program##*/} was ended by SIGPIPE (or did not end): '$ended'" >&2
    fail=1
  fi
done
if [ -e "$stage/nothing" ]; then
  echo "check_install: a program asked for --help made its folders" >&2
  fail=1
fi
status=0
help="$("$stage/usr/bin/norvacli" --help 2>&1)" || status=$?
if [ "$status" != 0 ] || [ "$help" != "$("$stage/usr/bin/norvacli" '/?' 2>&1)" ] || ! grep -q 'NORVACLI' <<<"$help"; then
  echo "check_install: norvacli --help ended $status and is not its general help: $help" >&2
  fail=1
fi

# The script host, the engine and the interceptor as installed. The registry
# and runtime folders are the check's own, so nothing of this machine's
# installation is read or changed.
lib="$stage/usr/lib/norva"
engine="$lib/scripting/jscript.so"
interceptor="$lib/norvascr.so"
export NORVA_CONFIG_DIR="$stage/check/etc" NORVA_RPC_DIR="$stage/check/run" NORVA_SCRIPT_ENGINE_DIR="$lib/scripting"
mkdir -p "$NORVA_CONFIG_DIR" "$NORVA_RPC_DIR"
chmod 0755 "$NORVA_RPC_DIR"
script="$stage/check/clean.js"
printf 'var parts = ["installed", "engine"];\nWScript.Echo(parts.join(" "), 6 * 7);\n' >"$script"
# The server path the registry file names for the JScript class, and its saved original.
server() {
  sed -n '/^\[HKEY_CLASSES_ROOT\\CLSID\\{F414C260-6AC0-11CF-B6D1-00AA00BBBB58}\\InprocServer32\]$/,/^$/p' \
    "$NORVA_CONFIG_DIR/registry.txt" | sed -n "s/^$1=sz:\"\\(.*\\)\"\$/\\1/p"
}
runs_clean() {
  local out
  if ! out="$("$stage/usr/bin/norvawsh" "$script" 2>"$stage/check/stderr")" || [ "$out" != "installed engine 42" ]; then
    echo "check_install: norvawsh $1 printed '$out', not 'installed engine 42'; its standard error:" >&2
    cat "$stage/check/stderr" >&2
    fail=1
  fi
}
if ! "$stage/usr/sbin/norvaregsvr" "$engine"; then
  echo "check_install: norvaregsvr could not register the installed engine" >&2
  fail=1
elif [ "$(server @)" != "$engine" ]; then
  echo "check_install: the JScript class names '$(server @)', not the installed engine" >&2
  fail=1
else
  runs_clean "through the engine"
  if ! "$stage/usr/sbin/norvaregsvr" "$interceptor"; then
    echo "check_install: norvaregsvr could not register the installed interceptor" >&2
    fail=1
  elif [ "$(server @)" != "$interceptor" ] || [ "$(server '"OriginalDll"')" != "$engine" ]; then
    echo "check_install: the JScript class names '$(server @)' (original '$(server '"OriginalDll"')'), not the interceptor over the engine" >&2
    fail=1
  else
    # No dispatcher is registered here: the interceptor lets the script run.
    runs_clean "through the interceptor"
    # It loads the engine from the engines' folder, not through the registry.
    if NORVA_SCRIPT_ENGINE_DIR="$stage/check" "$stage/usr/bin/norvawsh" "$script" >/dev/null 2>&1; then
      echo "check_install: the script ran without the engine in the engines' folder: the interceptor was not used" >&2
      fail=1
    fi
    "$stage/usr/sbin/norvaregsvr" /u "$interceptor" || fail=1
    if [ "$(server @)" != "$engine" ]; then
      echo "check_install: after the interceptor's unregistration the JScript class names '$(server @)', not the engine" >&2
      fail=1
    fi
  fi
fi

[ "$fail" = 0 ] && echo "check_install: the installed tree is as expected, and its script host runs a script through its engine and interceptor"
exit "$fail"
