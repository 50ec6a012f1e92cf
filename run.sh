#!/usr/bin/env bash
# The main job: install what is missing, build, prepare a self-contained state directory in
# var/ and run the daemon in the foreground on port 12411, logging to standard output.
set -euo pipefail
cd "$(dirname "$0")"
top=$(pwd)

scripts/deps.sh
scripts/build.sh

var="$top/var"
mkdir -p "$var"/{etc,log,spool,projects,export,run,sim}

# The daemon starts as root and continues as the service account kivserve.
if [ "$(id -u)" -eq 0 ]; then
  if ! getent group kivserve >/dev/null; then groupadd --system kivserve; fi
  if ! getent passwd kivserve >/dev/null; then
    useradd --system --gid kivserve --no-create-home --home-dir /nonexistent \
      --shell /usr/sbin/nologin kivserve
  fi
  chown kivserve:kivserve "$var"/{log,spool,projects,export}
  # The daemon rewrites its files in the configuration directory (accounts, password, the
  # editor's save) by writing a new file beside the old one and renaming it over: the service
  # group must be able to create files there. The set-group-ID bit keeps them in that group.
  chown root:kivserve "$var/etc"
  chmod 2770 "$var/etc"
  # The service account can now place links there: run.sh, as root, follows none of them.
  for name in config config-root accounts; do
    if [ -L "$var/etc/$name" ]; then
      echo "run.sh: $var/etc/$name is a symbolic link; remove it and run again" >&2
      exit 1
    fi
  done
  # The service account must reach its directories inside the checkout.
  chmod o+x "$top" "$var"
fi

# No optical drive is needed: the daemon runs in simulation mode against a bay of virtual
# drives (two writers and a reader) kept in var/sim. Kivsim explains itself:
#   KIVSIM_DIR=var/sim build/bin/Kivsim status
export KIVSIM_DIR="$var/sim"
if [ ! -f "$KIVSIM_DIR/bay" ]; then
  build/bin/Kivsim init --writers 2 --reader
  # Unattended: a drive whose tray opens gets a new blank disc. The server takes drive 2
  # first for a CD, so that one is given CD-Rs, and blank discs wait in both.
  build/bin/Kivsim auto 2 CD-R
  build/bin/Kivsim auto 1 DVD+R
  build/bin/Kivsim insert 2 CD-R
  build/bin/Kivsim insert 1 DVD+R
fi

# setScheduler must be able to act with root rights for a server that runs as kivserve: a
# copy of it is installed set-user-ID root, runnable only by the service group.
if [ "$(id -u)" -eq 0 ]; then
  chown -R kivserve:kivserve "$KIVSIM_DIR"
  mkdir -p "$var/bin"
  install -o root -g kivserve -m 4750 build/bin/setScheduler "$var/bin/setScheduler"
fi

config="$var/etc/config"
if [ ! -s "$config" ]; then
  cat > "$config" <<CONF
# Kivserver configuration for a local run (written by run.sh; edit freely, see config.eg).
portNo = 12411
logLevel = 5
logDir = $var/log
spoolDir = $var/spool
projectsDir = $var/projects
exportDir = $var/export
httpDir = $top/www
simulation = on
mkisofsInternalPath = $top/build/bin/mkisofs-sim
# A burnt disc stays in its virtual writer, for Kivsim extract; the next job ejects it and the
# bay's loader puts in a blank one.
ejectOnDone = off
CONF
fi
# A configuration written by an earlier run.sh gets the simulation settings it lacks.
grep -qi '^simulation' "$config" || echo "simulation = on" >> "$config"
# The pages are the checkout's www/; an earlier run.sh named an empty var/http.
sed -i "s|^httpDir = $var/http\$|httpDir = $top/www|" "$config"
grep -qi '^ejectOnDone' "$config" || echo "ejectOnDone = off" >> "$config"
grep -qi '^mkisofsInternalPath' "$config" ||
  echo "mkisofsInternalPath = $top/build/bin/mkisofs-sim" >> "$config"
if [ "$(id -u)" -eq 0 ]; then
  grep -qi '^setSchedulerPath' "$config" || echo "setSchedulerPath = $var/bin/setScheduler" >> "$config"
fi
# The accounts file must exist for the service account to use it. It holds the password
# hashes: only that account may read it.
(umask 077 && touch "$var/etc/accounts")
chmod 0600 "$var/etc/accounts"
if [ "$(id -u)" -eq 0 ]; then chown -h kivserve:kivserve "$var/etc/accounts"; fi
# The root configuration file names the account the daemon continues as. It counts only
# when root owns it and nobody else can write it. It is written aside and renamed into
# place, so that nothing the service account put there is written through.
if [ "$(id -u)" -eq 0 ]; then
  rootfile=$(mktemp "$config-root.XXXXXX")
  printf 'user = kivserve\ngroup = kivserve\n' > "$rootfile"
  chown root:root "$rootfile"
  chmod 0644 "$rootfile"
  mv -fT "$rootfile" "$config-root"
fi

export KivserverConfig="$config"
export pidFile="$var/run/Kivserver.pid"
export SPOOLDIR="$var/spool" LOGDIR="$var/log" HTTPDIR="$top/www"
export EXPORTDIR="$var/export" PROJECTSDIR="$var/projects"
export BINDIR="$top/build/bin" TOOLSDIR="$top/build/bin"

echo "Kivserver on port 12411 (state in var/, Ctrl-C or SIGTERM stops it)"
# Once the server answers, the two things to try next, in a box that stands out from the log.
(
  for _ in $(seq 1 300); do
    if (exec 3<>/dev/tcp/127.0.0.1/12411 && printf 'HEAD /status.html HTTP/1.0\r\n\r\n' >&3 &&
      head -c 12 <&3 | grep -q 200) 2>/dev/null; then
      cat >&2 <<HINT

  ------------------------------------------------------------------------------
  Kivserver is ready. In another terminal, burn the sample folder onto a CD-R:

    cd $top && build/bin/Kivclient burn samples/hello

  and watch the writers: http://localhost:12411/status.html?interval=2
  ------------------------------------------------------------------------------

HINT
      exit 0
    fi
    sleep 0.2
  done
) &
exec "$top/build/bin/Kivserver" --fg --stdout
