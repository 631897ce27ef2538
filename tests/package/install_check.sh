#!/usr/bin/env bash
# Run by package_test.sh inside a private mount namespace: installs the
# package into overlays of /usr, /etc and /var that vanish with the
# namespace, and checks what the maintainer scripts and the unit leave.
# Usage: install_check.sh PACKAGE.deb WORK_DIR
set -euo pipefail
deb="$1"
layers="$2/layers"

fail() { echo "FAIL: $*" >&2; exit 1; }

mkdir -p "$layers"
mount -t tmpfs tmpfs "$layers"
for dir in /usr /etc /var; do
  name="${dir#/}"
  mkdir -p "$layers/upper-$name" "$layers/work-$name"
  mount -t overlay overlay -o "lowerdir=$dir,upperdir=$layers/upper-$name,workdir=$layers/work-$name" "$dir"
done

export DEBIAN_FRONTEND=noninteractive
# Slim machine images tell dpkg to leave out man pages and docs; the checks
# below need all of the package.
dpkg --path-include='*' -i "$deb"
# Again, as an upgrade in place: the maintainer scripts must not trip over
# what the first run created.
dpkg --path-include='*' -i "$deb"

entry="$(getent passwd virn)" || fail "no user virn after the install"
IFS=: read -r _ _ uid _ _ home shell <<<"$entry"
[ "$uid" -lt 1000 ] || fail "virn is not a system user: $entry"
[ "$home" = /nonexistent ] && [ "$shell" = /usr/sbin/nologin ] || fail "virn has a home or a shell: $entry"
owner="$(stat -c '%U:%G %a' /var/spool/tavrix_data_in/models)"
[ "$owner" = "virn:virn 750" ] || fail "model directory is $owner"

runuser -u virn -- /usr/sbin/virn -h >/dev/null || fail "the installed virn -h exited with $? as user virn"
man -w virn >/dev/null || fail "man cannot find virn(8)"

out="$(systemd-analyze verify /lib/systemd/system/virn.service /lib/systemd/system/virn-clean.service \
  /lib/systemd/system/virn-clean.timer 2>&1)" || fail "systemd-analyze verify: $out"
[ -z "$out" ] || fail "systemd-analyze verify: $out"
[ -L /etc/systemd/system/timers.target.wants/virn-clean.timer ] || fail "virn-clean.timer is not enabled"
[ ! -e /etc/systemd/system/multi-user.target.wants/virn.service ] || fail "virn.service was enabled by the install"
grep -qx 'ExecStart=/usr/sbin/virn -c /etc/tavrix/tavrix_server.conf' /lib/systemd/system/virn.service ||
  fail "the unit does not start /usr/sbin/virn -c /etc/tavrix/tavrix_server.conf"
grep -qx 'ExecReload=/bin/kill -HUP $MAINPID' /lib/systemd/system/virn.service ||
  fail "the unit does not reload with SIGHUP"

dpkg --purge virn
[ ! -e /usr/sbin/virn ] && [ ! -e /lib/systemd/system/virn.service ] || fail "the purge left the program or the unit"
[ ! -e /etc/systemd/system/timers.target.wants/virn-clean.timer ] || fail "the purge left the timer enabled"
echo "installed, checked and purged in a throwaway view of the host"
