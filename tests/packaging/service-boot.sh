#!/usr/bin/env bash
# Boots a fresh Debian 12 (bookworm) in a container, installs the build into it as README's
# "On a real machine" says, and checks that systemd runs the service as its unit says: the
# sysusers and tmpfiles rules make the account and the directories, `systemctl start` gives a
# daemon that binds its port, continues as kivserve and answers the protocol greeting and the
# status page, a daemon killed with SIGKILL is started again, and `systemctl stop` ends it with
# status 0. Then the simulation of README's last steps: the example configuration with
# simulation on, a bay of virtual drives and a verified burn through the unit's hardening.
#
# It needs root, systemd-nspawn, debootstrap and the network (Debian's mirror), so it is not
# part of the ctest suite: run it by hand after changing packaging/.
# Usage: service-boot.sh BUILD_DIR [WORK_DIR]
#   BUILD_DIR  an optimised build (scripts/build.sh: build)
#   WORK_DIR   keeps the downloaded Debian tree (base/) for the next run, and the machine of
#              the last run (tree/) and its logs to look at; without it all goes in a
#              temporary directory, removed at the end. It must allow device files and
#              set-user-ID programs.
#   KIV_DEBIAN_MIRROR  a mirror for debootstrap instead of its default
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: $0 BUILD_DIR [WORK_DIR]" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || { echo "$0: run as root" >&2; exit 2; }
build=$(cd "$1" && pwd)
scratch=
if [ $# -ge 2 ]; then work=$2; else work=$(mktemp -d) && scratch=$work; fi
mkdir -p "$work"
work=$(cd "$work" && pwd)
tree="$work/tree"
machine=kivboot$$

nspawn_pid=
cleanup() {
  if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
    kill -TERM "$nspawn_pid" # the container powers off
    for _ in $(seq 60); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.5; done
    kill -KILL "$nspawn_pid" 2>/dev/null || true
  fi
  if [ -n "$scratch" ]; then rm -rf --one-file-system "$scratch"; fi
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
ok() { echo "ok: $*"; }

for tool in debootstrap systemd-nspawn nsenter; do
  command -v "$tool" >/dev/null ||
    fail "$tool is missing (apt-get install debootstrap systemd-container util-linux)"
done

# The minimal system, once: systemd as init, the tools these checks use, and the runtime
# packages of scripts/deps.sh (the disc tools, the decoders, the mail program, libisofs).
runtime=(libisofs6 bsd-mailx genisoimage wodim growisofs dvd+rw-tools cdrdao sox mpg123
  vorbis-tools)
if [ ! -f "$work/base/.complete" ]; then
  rm -rf --one-file-system "$work/base"
  debootstrap --variant=minbase --include=systemd,systemd-sysv,dbus,iproute2,procps,curl,netcat-openbsd \
    bookworm "$work/base" ${KIV_DEBIAN_MIRROR:+"$KIV_DEBIAN_MIRROR"} >"$work/debootstrap.log" 2>&1 ||
    { tail -20 "$work/debootstrap.log"; fail "debootstrap failed"; }
  cp /etc/resolv.conf "$work/base/etc/resolv.conf"
  mount -t proc proc "$work/base/proc"
  chroot "$work/base" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -qq --no-install-recommends "${runtime[@]}" >"$work/apt.log" 2>&1 ||
    { umount "$work/base/proc"; tail -20 "$work/apt.log"; fail "the runtime packages"; }
  umount "$work/base/proc"
  touch "$work/base/.complete"
fi
rm -rf --one-file-system "$tree"
cp -a "$work/base" "$tree"

# The install as a package's would be: the machine has no service account yet, so its
# set-user-ID helpers are given to root and kivserve in the machine after systemd-sysusers
# (a host's own kivserve group, if any, means nothing there).
DESTDIR="$tree" cmake --install "$build" --prefix /usr >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; fail "cmake --install"; }

# A host whose PID 1 is no systemd has no machined and no manager to make a scope for the
# container: --register=no and --keep-unit do without both, and work on any host.
systemd-nspawn --boot --register=no --keep-unit --private-network --machine="$machine" \
  --console=passive -D "$tree" </dev/null >"$work/nspawn.log" 2>&1 &
nspawn_pid=$!
leader=
for _ in $(seq 100); do
  leader=$(pgrep -P "$nspawn_pid" | head -1 || true)
  [ -n "$leader" ] && break
  sleep 0.1
done
[ -n "$leader" ] || { cat "$work/nspawn.log"; fail "the container did not start"; }
inside() { nsenter -t "$leader" -a -- "$@"; }

# Commands of the booted machine, once its boot is done ("degraded": a unit of Debian's own
# failed; the checks below say whether it matters).
state=
for _ in $(seq 120); do
  state=$(inside systemctl is-system-running 2>/dev/null || true)
  case "$state" in running | degraded) break ;; esac
  sleep 0.5
done
case "$state" in
  running | degraded) ok "the machine booted ($state)" ;;
  *) cat "$work/nspawn.log"; fail "the machine did not finish its boot: ${state:-no answer}" ;;
esac
[ "$(inside ps -o comm= -p 1)" = systemd ] || fail "PID 1 of the machine is no systemd"

# README's steps: the rules, then the helpers given to root and the service group.
inside systemd-sysusers kivserver.conf || fail "systemd-sysusers"
inside systemd-tmpfiles --create kivserver.conf || fail "systemd-tmpfiles --create"
account=$(inside getent passwd kivserve) || fail "no account kivserve"
ok "account: $account"
while read -r path want; do
  got=$(inside stat -c '%a %U:%G' "$path") || fail "$path is missing"
  [ "$got" = "$want" ] || fail "$path: $got, not $want"
done <<EOF
/etc/Kivserver 2770 root:kivserve
/etc/Kivserver/accounts 600 kivserve:kivserve
/var/log/Kivserver 750 kivserve:kivserve
/var/spool/Kivserver 750 kivserve:kivserve
/var/Kivserver/projects 750 kivserve:kivserve
/var/Kivserver/export 755 kivserve:kivserve
/var/Kivserver/bin 750 root:kivserve
/var/Kivserver/sim 750 kivserve:kivserve
EOF
ok "the tmpfiles rule made the configuration and state directories"
for helper in Kivverify KivrootGate setScheduler; do
  inside sh -c "chown root:kivserve /usr/bin/$helper && chmod 4750 /usr/bin/$helper"
  got=$(inside stat -c '%a %U:%G' "/usr/bin/$helper")
  [ "$got" = "4750 root:kivserve" ] || fail "/usr/bin/$helper: $got after chown and chmod"
done
inside systemd-analyze verify --man=no /lib/systemd/system/kivserver.service ||
  fail "systemd-analyze verify finds fault with the unit in the machine"

unit_value() { inside systemctl show -P "$1" kivserver; }
# Waits until the daemon listens on its port, with PID $1 as the listener.
wait_listening() {
  for _ in $(seq 100); do
    [[ "$(inside ss -ltnpH 'sport = :12411')" == *"pid=$1,"* ]] && return 0
    sleep 0.1
  done
  inside journalctl -u kivserver --no-pager -n 30 >&2
  fail "the daemon (pid $1) does not listen on port 12411"
}
greeting() { inside sh -c "printf 'KivP\r\nquit\n' | nc -q 2 127.0.0.1 12411"; }
check_running() {
  local pid user group
  pid=$(unit_value MainPID)
  [ "$pid" -gt 0 ] || fail "the unit has no main process"
  wait_listening "$pid"
  read -r user group <<<"$(inside ps -o user=,group= -p "$pid")"
  [ "$user:$group" = kivserve:kivserve ] || fail "the daemon runs as $user:$group, not kivserve"
  [[ "$(greeting)" == "INFO Kivserver "* ]] || fail "no protocol greeting on the port"
  code=$(inside curl -sS -o /dev/null -w '%{http_code}' http://127.0.0.1:12411/status.html)
  [ "$code" = 200 ] || fail "the status page answers $code"
  ok "$1: pid $pid listens on 12411 as kivserve, greets and serves the status page"
}

# A first start without a configuration: the daemon writes one and serves (the disc tools it
# wants are not installed yet, which it names as its configuration error).
inside systemctl start kivserver || fail "systemctl start kivserver"
check_running "started"
for file in config password.initial; do
  inside test -s "/etc/Kivserver/$file" || fail "the daemon did not write /etc/Kivserver/$file"
done
# The hardening as the daemon gets it: set-user-ID helpers can still gain root, and all but
# the state directories is read-only.
pid=$(unit_value MainPID)
inside grep -q '^NoNewPrivs:[[:space:]]*0$' "/proc/$pid/status" || fail "no_new_privs is set"
# shellcheck disable=SC2016 # the awk program's own variables
mounts() { inside awk -v dir="$1" '$5 == dir { options = $6 } END { print options }' "/proc/$pid/mountinfo"; }
case "$(mounts /)" in ro,*) ;; *) fail "the daemon may write the root file system" ;; esac
case "$(mounts /etc/Kivserver)" in rw,*) ;; *) fail "the daemon may not write /etc/Kivserver" ;; esac
ok "hardening: $(inside grep CapBnd "/proc/$pid/status" | tr -s '\t' ' '), / read-only, /etc/Kivserver writable"

old=$(unit_value MainPID)
inside kill -KILL "$old"
for _ in $(seq 100); do
  new=$(unit_value MainPID)
  [ "$new" -gt 0 ] && [ "$new" != "$old" ] && [ "$(unit_value ActiveState)" = active ] && break
  sleep 0.2
done
[ "$(unit_value NRestarts)" = 1 ] || fail "no restart after SIGKILL (NRestarts $(unit_value NRestarts))"
check_running "restarted after SIGKILL of pid $old"

# systemd counts a death by SIGTERM as a clean stop too: its debug log tells the exit status.
stop_daemon() {
  local pid
  pid=$(unit_value MainPID)
  inside systemd-analyze log-level debug
  inside systemctl stop kivserver || fail "systemctl stop kivserver"
  inside systemd-analyze log-level info
  [ "$(unit_value Result)" = success ] || fail "the stop ended with result $(unit_value Result)"
  # The journal may take a moment to have the line. grep reads all (no -q): an early end
  # would fail journalctl with SIGPIPE, and so the pipeline; the other checks compare what a
  # command printed for the same reason.
  local died=
  for _ in $(seq 50); do
    died=$(inside journalctl _PID=1 -o cat --no-pager | grep -F "Child $pid (Kivserver) died" || true)
    [ -n "$died" ] && break
    sleep 0.1
  done
  [ "$died" = "Child $pid (Kivserver) died (code=exited, status=0/SUCCESS)" ] ||
    fail "the daemon did not exit with status 0 on SIGTERM: ${died:-no exit logged}"
  [ -z "$(inside ss -ltnH 'sport = :12411')" ] || fail "port 12411 is still open after the stop"
  ok "systemctl stop: pid $pid exited with status 0, result success, the port is closed"
}
stop_daemon

# Trying the service without drives, as README says: the example configuration with
# simulation on, a bay made by the service account, the bay's directory given to the unit.
sim="runuser -u kivserve -- env KIVSIM_DIR=/var/Kivserver/sim /usr/libexec/kivserver/Kivsim"
inside sh -e -c "
  install -m 0644 /usr/share/doc/kivserver/config.example /etc/Kivserver/config
  sed -i 's/^simulation = off/simulation = on/' /etc/Kivserver/config
  echo 'mkisofsInternalPath = /usr/libexec/kivserver/mkisofs-sim' >>/etc/Kivserver/config
  $sim init --writers 2
  $sim auto 1 CD-R
  $sim auto 2 CD-R
  mkdir -p /etc/systemd/system/kivserver.service.d
  printf '[Service]\nEnvironment=KIVSIM_DIR=/var/Kivserver/sim\n' \
    >/etc/systemd/system/kivserver.service.d/simulation.conf
  systemctl daemon-reload
  systemctl start kivserver
" || fail "the simulation's set-up"
check_running "simulation"
text=$(greeting)
[[ "$text" == *$'\nOK connected'* ]] ||
  { echo "$text" >&2; fail "the greeting in simulation does not end in OK connected"; }
inside sh -c 'mkdir -p /root/disc && echo hello >/root/disc/hello.txt'
# Kivverify is set-user-ID root and runs under the unit's hardening for the verify.
inside sh -c 'cd /root && timeout 120 Kivclient burn disc --verify' >"$work/burn.log" 2>&1 ||
  { cat "$work/burn.log"; fail "the verified burn in simulation failed"; }
grep -q 'verifying' "$work/burn.log" || { cat "$work/burn.log"; fail "the burn was not verified"; }
inside test -s /var/log/Kivserver/sessions || fail "the burn left no line in /var/log/Kivserver/sessions"
ok "a verified burn in simulation: $(tail -1 "$work/burn.log")"
stop_daemon
echo "service-boot: all checks passed"
