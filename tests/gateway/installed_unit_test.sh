#!/usr/bin/env bash
# The installed gateway as its systemd unit runs it: installed under a prefix
# given at install time (as README's `cmake --install build --prefix ...`),
# the unit must name that prefix's programs and configuration and pass
# `systemd-analyze verify` where systemd is there. Then, without systemd, the
# unit's commands are run as systemd runs them: the configuration installed as
# README says (root's, mode 640), a runtime directory owned by the service's
# user, the commands marked "+" as root and the others as an unprivileged user
# in the group dialout (DynamicUser=yes, SupplementaryGroups=dialout). The
# gateway must read its configuration, poll a PLC on a port of the group
# dialout, and take a reload after the configuration changed.
#
#   installed_unit_test.sh BUILD_DIR EXAMPLE_CONFIG
set -euo pipefail
build=$1
example=$2
prefix=$(mktemp -d /tmp/tavro-install.XXXXXX)
sim_pid=
gateway_pid=
cleanup() {
  [ -n "$gateway_pid" ] && kill "$gateway_pid" 2>/dev/null
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$prefix"
}
trap cleanup EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
unit=$prefix/lib/systemd/system/tavro-gateway.service
config=$prefix/etc/tavro/gateway.toml
runtime=/run/tavro-gateway

fail() { echo "FAIL: $*" >&2; exit 1; }
unit_lines() { sed -n "s/^$1=//p" "$unit"; }
[ "$(unit_lines ExecStart)" = "$prefix/bin/tavro-gateway $runtime/config/gateway.toml" ] ||
  fail "ExecStart does not follow the prefix: $(unit_lines ExecStart)"
[ "$(unit_lines ExecStartPre | head -1)" = "+$prefix/libexec/tavro/tavro-gateway-copy-config $prefix/etc/tavro $runtime" ] ||
  fail "ExecStartPre does not copy the prefix's configuration: $(unit_lines ExecStartPre | head -1)"
if command -v systemd-analyze >/dev/null; then
  systemd-analyze verify "$unit" || fail "systemd-analyze verify $unit"
fi
echo "the unit follows $prefix"

# The rest needs what systemd has: root, to be another user.
why=
[ "$(id -u)" = 0 ] || why="running the service's commands as another user needs root"
command -v setpriv >/dev/null || why=${why:-"setpriv (util-linux) is missing"}
getent group dialout >/dev/null || why=${why:-"there is no group dialout"}
getent passwd nobody >/dev/null || why=${why:-"there is no user nobody"}
if [ -n "$why" ]; then
  echo "the unit's commands as the service's user skipped: $why"
  exit 0
fi

chmod 755 "$prefix"  # mktemp's folder is root's alone; /opt and /usr/local are not
dialout=$(getent group dialout | cut -d: -f3)
service_user="setpriv --reuid=nobody --regid=nogroup --groups=$dialout --"
# The unit's runtime directory, here under the prefix: made by systemd for the
# dynamic user, mode 0700.
service_runtime=$prefix/run/tavro-gateway
mkdir -p "$service_runtime"
chown nobody:nogroup "$service_runtime"
chmod 700 "$service_runtime"
# Runs a command line of the unit as systemd would, for this test's paths.
run_unit_line() {
  local line=${1//$runtime/$service_runtime}
  line=${line//\$MAINPID/$gateway_pid}
  if [ "${line:0:1}" = + ]; then
    eval "${line:1}"
  else
    eval "$service_user $line"
  fi
}

# A PLC on a port of the group dialout, as udev makes serial ports.
"$prefix/bin/tavro-sim" --model ps32 --set MW12=0x1234 --link "$prefix/plc0" >"$prefix/sim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do [ -e "$prefix/plc0" ] && break; sleep 0.1; done
[ -e "$prefix/plc0" ] || fail "the simulator made no port: $(cat "$prefix/sim.log")"
chgrp dialout "$(readlink -f "$prefix/plc0")"
chmod 660 "$(readlink -f "$prefix/plc0")"

# README's installation: the example, edited to name the PLC, root's and mode 640.
sed -e "s#/dev/ttyUSB0#$prefix/plc0#" "$example" | awk '/^\[\[line\]\]/ { n++ } n < 2' >"$prefix/gateway.toml"
install -D -m 640 "$prefix/gateway.toml" "$config"
if $service_user "$prefix/bin/tavro-gateway" --check "$config" 2>/dev/null; then
  fail "the service's user reads the root-only configuration itself: the test shows nothing"
fi

while read -r line; do
  run_unit_line "$line" || fail "ExecStartPre failed: $line"
done < <(unit_lines ExecStartPre)
log=$prefix/gateway.log
# exec: the gateway itself is the main process, whose pid ExecReload signals.
eval "exec $service_user $(unit_lines ExecStart | sed "s#$runtime#$service_runtime#g")" >"$log" 2>&1 &
gateway_pid=$!
wait_log() {
  for _ in $(seq 300); do
    grep -qs "$1" "$log" && return 0
    kill -0 "$gateway_pid" 2>/dev/null || break
    sleep 0.1
  done
  fail "no '$1' from the gateway: $(cat "$log")"
}
wait_log "line press1: up"

# A reload after the configuration changed: copied anew, checked, taken.
sed -i 's/^heartbeat = 60/heartbeat = 61/' "$config"
while read -r line; do
  run_unit_line "$line" || fail "ExecReload failed: $line"
done < <(unit_lines ExecReload)
wait_log "reloading"
grep -q "heartbeat = 61" "$service_runtime/config/gateway.toml" || fail "the reload did not copy the new configuration"
kill -TERM "$gateway_pid"
wait "$gateway_pid" || fail "the gateway ended with $?: $(cat "$log")"
gateway_pid=
echo "the unit's commands ran as the user nobody in the group dialout: the gateway read its root-only configuration and polled the PLC"
