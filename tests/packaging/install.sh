#!/usr/bin/env bash
# Installs the build tree the way a package build does, as whoever runs the suite: into a
# staging directory (DESTDIR, prefix /usr), then with a prefix inside a temporary directory.
# It checks the list of installed files, that nothing was put outside the staging directory,
# the modes of the set-user-ID helpers, the paths the unit and the example configuration name,
# and, where systemd's tools are there, the unit, the sysusers and the tmpfiles rules.
# Usage: install.sh BUILD_DIR
set -euo pipefail
build=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

stage="$tmp/stage"
DESTDIR="$stage" cmake --install "$build" --prefix /usr >"$tmp/install.log" 2>&1 ||
  { cat "$tmp/install.log"; fail "the staging install failed"; }

# The manifest lists the final paths: all below the prefix, and each one put into the staging
# directory. Nothing else is there, and nothing in /etc: the configuration is the
# administrator's.
while read -r path; do
  case "$path" in
    /usr/*) [ -e "$stage$path" ] || [ -L "$stage$path" ] || fail "$path is not in the stage" ;;
    *) fail "installed outside the prefix: $path" ;;
  esac
done <"$build/install_manifest.txt"
[ "$(ls -A "$stage")" = usr ] || fail "the install wrote beside the prefix: $(ls -A "$stage")"

u="$stage/usr"
# path in the stage | what it must be: f a file, x a program, l:TARGET a link that resolves
expected="
sbin/Kivserver x
sbin/Kivpasswd l:Kivserver
sbin/Kivuseradd l:Kivserver
bin/Kivverify x
bin/KivrootGate x
bin/setScheduler x
libexec/kivserver/Kivsim x
libexec/kivserver/cdrecord-dummy l:Kivsim
libexec/kivserver/cdrdao-dummy l:Kivsim
libexec/kivserver/growisofs-dummy l:Kivsim
libexec/kivserver/dvd+rw-format-dummy l:Kivsim
libexec/kivserver/Kivverify-dummy l:Kivsim
libexec/kivserver/mkisofs-sim l:Kivsim
libexec/kivserver/Kivverify l:../../bin/Kivverify
share/kivserver/www/status.html f
share/kivserver/www/penguin.png f
share/kivserver/www/config/general.html f
share/man/man8/Kivserver.8 f
share/man/man1/Kivsim.1 f
share/man/man1/Kivverify.1 f
share/doc/kivserver/config.eg f
share/doc/kivserver/config.example f
lib/systemd/system/kivserver.service f
lib/tmpfiles.d/kivserver.conf f
lib/sysusers.d/kivserver.conf f
"
if [ -e "$build/bin/Kivclient" ]; then
  expected+="bin/Kivclient x
share/man/man1/Kivclient.1 f
"
fi
while read -r path kind; do
  [ -n "$path" ] || continue
  file="$u/$path"
  case "$kind" in
    f) [ -f "$file" ] && [ ! -L "$file" ] || fail "$path is not installed as a file" ;;
    x) [ -f "$file" ] && [ -x "$file" ] && [ ! -L "$file" ] || fail "$path is not a program" ;;
    l:*) [ "$(readlink "$file")" = "${kind#l:}" ] && [ -e "$file" ] ||
      fail "$path is not a link to ${kind#l:} that is there" ;;
  esac
  grep -qxF "/usr/$path" "$build/install_manifest.txt" || fail "$path is missing from the manifest"
done <<<"$expected"
[ ! -e "$u/share/kivserver/www/README.md" ] || fail "the web root's developer notes are installed"

# Root gives the helpers to root and the service group, set-user-ID; anyone else (or root
# without that group) gets them with their usual mode and a message saying what is left to do.
for helper in Kivverify KivrootGate setScheduler; do
  mode=$(stat -c '%a %U %G' "$u/bin/$helper")
  if [ "$(id -u)" -eq 0 ] && getent group kivserve >/dev/null; then
    [ "$mode" = "4750 root kivserve" ] || fail "$helper: $mode, not 4750 root kivserve"
  else
    [ "${mode%% *}" = 755 ] || fail "$helper: mode $mode in a staging install"
    grep -q "is installed without set-user-ID root\|cannot give .*$helper" "$tmp/install.log" ||
      fail "the install does not say that $helper is left without set-user-ID"
  fi
done

# The unit and the example configuration name the installed paths of the prefix given at
# install time, and every one of them is there.
unit="$u/lib/systemd/system/kivserver.service"
grep -qxF "ExecStart=/usr/sbin/Kivserver --fg --stdout --config=/etc/Kivserver/config" "$unit" ||
  fail "the unit's ExecStart does not start the installed daemon"
grep -qxF "Environment=HTTPDIR=/usr/share/kivserver/www" "$unit" || fail "the unit's HTTPDIR"
! grep -q '@' "$u/share/doc/kivserver/config.example" || fail "config.example has a placeholder left"
count=0
while read -r key path; do
  [ -e "$stage$path" ] || fail "config.example: $key names $path, which is not installed"
  count=$((count + 1))
done < <(sed -n 's|^\([A-Za-z+-]*\) = \(/usr/.*\)$|\1 \2|p' "$u/share/doc/kivserver/config.example")
[ "$count" -eq 9 ] || fail "config.example names $count installed paths, not the web root, 3 helpers and 5 simulators"

# Installed for real below a prefix of its own, systemd can check the unit against the
# programs it names.
prefix="$tmp/prefix"
cmake --install "$build" --prefix "$prefix" >"$tmp/install2.log" 2>&1 ||
  { cat "$tmp/install2.log"; fail "the install with a prefix failed"; }
grep -qxF "ExecStart=$prefix/sbin/Kivserver --fg --stdout --config=/etc/Kivserver/config" \
  "$prefix/lib/systemd/system/kivserver.service" || fail "the unit ignores the install-time prefix"
while read -r path; do
  case "$path" in
    "$prefix"/*) ;;
    *) fail "installed outside the prefix $prefix: $path" ;;
  esac
done <"$build/install_manifest.txt"
if command -v systemd-analyze >/dev/null; then
  systemd-analyze verify --man=no "$prefix/lib/systemd/system/kivserver.service" ||
    fail "systemd-analyze verify finds fault with the unit"
else
  echo "systemd-analyze is not there: the unit is not verified"
fi

# The rules, applied to an empty root: the account and its group, then the directories.
root="$tmp/root"
mkdir -p "$root/etc"
if command -v systemd-sysusers >/dev/null && command -v systemd-tmpfiles >/dev/null; then
  systemd-sysusers --root="$root" "$u/lib/sysusers.d/kivserver.conf" ||
    fail "systemd-sysusers rejects the rule"
  uid=$(awk -F: '$1 == "kivserve" { print $3 }' "$root/etc/passwd")
  gid=$(awk -F: '$1 == "kivserve" { print $3 }' "$root/etc/group")
  [ -n "$uid" ] && [ -n "$gid" ] || fail "the sysusers rule makes no kivserve user and group"
  [ "$(awk -F: '$1 == "kivserve" { print $4 }' "$root/etc/passwd")" = "$gid" ] ||
    fail "kivserve's primary group is not kivserve"
  if [ "$(id -u)" -eq 0 ]; then
    systemd-tmpfiles --root="$root" --create "$u/lib/tmpfiles.d/kivserver.conf" ||
      fail "systemd-tmpfiles rejects the rule"
    while read -r dir want; do
      got=$(stat -c '%a %u:%g' "$root$dir")
      [ "$got" = "$want" ] || fail "$dir: $got, not $want"
    done <<EOF2
/etc/Kivserver 2770 0:$gid
/var/log/Kivserver 750 $uid:$gid
/var/spool/Kivserver 750 $uid:$gid
/var/Kivserver/projects 750 $uid:$gid
/var/Kivserver/export 755 $uid:$gid
/var/Kivserver/bin 750 0:$gid
/var/Kivserver/sim 750 $uid:$gid
/etc/Kivserver/accounts 600 $uid:$gid
EOF2
    # An accounts file that is there stays as it is: it may belong to another account that
    # config-root names.
    chown 0:0 "$root/etc/Kivserver/accounts"
    chmod 0640 "$root/etc/Kivserver/accounts"
    systemd-tmpfiles --root="$root" --create "$u/lib/tmpfiles.d/kivserver.conf" ||
      fail "systemd-tmpfiles fails on a second run"
    got=$(stat -c '%a %u:%g' "$root/etc/Kivserver/accounts")
    [ "$got" = "640 0:0" ] || fail "the tmpfiles rule changes an existing accounts file to $got"
  else
    echo "not root: the tmpfiles rule is not applied"
  fi
else
  echo "systemd-sysusers or systemd-tmpfiles is not there: the rules are not applied"
fi
echo "install: all checks passed"
