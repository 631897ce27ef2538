#!/usr/bin/env bash
# Builds the Debian package and checks what an operator gets from it: the
# files, dependencies from dpkg-shlibdeps, programs that run, man pages that
# cover every option their program's help lists, no lintian error, and an
# install (system user, model directory, a unit systemd accepts, a purge).
# The install happens in a private mount namespace over overlays of /usr,
# /etc and /var, so the host is left as it was; without the privilege for
# that, the unit is checked from the extracted package instead.
# Usage: package_test.sh [WORK_DIR]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
work="${1:-$(mktemp -d)}"
mkdir -p "$work"

fail() { echo "FAIL: $*" >&2; exit 1; }

bash "$root/scripts/package.sh" "$work/out"
version="$(sed -nE 's/^project.virn VERSION ([0-9.]+).*/\1/p' "$root/CMakeLists.txt")"
deb="$work/out/virn_${version}_$(dpkg --print-architecture).deb"
[ -f "$deb" ] || fail "no package at $deb"

echo "== contents"
contents="$(dpkg-deb -c "$deb" | awk '{print $6}')"
for path in ./usr/sbin/virn ./usr/bin/virn-series ./usr/bin/virn-replay \
  ./usr/share/man/man8/virn.8.gz ./usr/share/man/man1/virn-series.1.gz ./usr/share/man/man1/virn-replay.1.gz \
  ./lib/systemd/system/virn.service ./lib/systemd/system/virn-clean.service ./lib/systemd/system/virn-clean.timer \
  ./usr/share/doc/virn/examples/tavrix_server.conf \
  ./usr/share/doc/virn/README.md.gz ./usr/share/doc/virn/doc/operation.md.gz ./usr/share/doc/virn/copyright; do
  grep -qxF "$path" <<<"$contents" || fail "the package lacks $path"
done
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version $(dpkg-deb -f "$deb" Version), project $version"
depends="$(dpkg-deb -f "$deb" Depends)"
for dep in adduser libmariadb3 libc6; do
  grep -qE "(^|, )$dep( |,|$)" <<<"$depends" || fail "Depends lacks $dep: $depends"
done

echo "== programs and man pages"
extracted="$work/extracted"
rm -rf "$extracted"
dpkg -x "$deb" "$extracted"
# Every option and command a program's help names appears in its man page,
# and the page names the packaged version.
check_page() {
  local page="$1" help="$2" word roff
  zcat "$page" | head -n 1 | grep -qF "\"VIRN $version\"" || fail "$page does not name VIRN $version"
  for word in $(grep -oE -- '(^|[ ,])--?[a-z][a-z-]*' <<<"$help" | tr -d ' ,' | sort -u); do
    roff="${word//-/\\-}"
    zgrep -qF -- "$roff" "$page" || fail "$page does not describe $word"
  done
}
help="$("$extracted/usr/sbin/virn" -h)" || fail "virn -h exited with $?"
grep -qxF "VIRN Server $version" <<<"$help" || fail "virn -h does not name version $version"
[ "$("$extracted/usr/sbin/virn" --version)" = "virn $version" ] || fail "virn --version does not print virn $version"
check_page "$extracted/usr/share/man/man8/virn.8.gz" "$help"
help="$("$extracted/usr/bin/virn-series" -h)" || fail "virn-series -h exited with $?"
check_page "$extracted/usr/share/man/man1/virn-series.1.gz" "$help"
for command in show export import; do
  zgrep -qE "^\.BI? $command" "$extracted/usr/share/man/man1/virn-series.1.gz" || fail "virn-series.1 lacks $command"
done
help="$("$extracted/usr/bin/virn-replay" -h)" || fail "virn-replay -h exited with $?"
check_page "$extracted/usr/share/man/man1/virn-replay.1.gz" "$help"

echo "== units"
# The clean-up runs as the server does: same user, group and configuration.
units="$extracted/lib/systemd/system"
for key in User Group; do
  [ "$(grep "^$key=" "$units/virn.service")" = "$(grep "^$key=" "$units/virn-clean.service")" ] ||
    fail "virn-clean.service has another $key= than virn.service"
done
grep -qx 'ExecStart=/usr/sbin/virn -c /etc/tavrix/tavrix_server.conf -d' "$units/virn-clean.service" ||
  fail "virn-clean.service does not run /usr/sbin/virn -c /etc/tavrix/tavrix_server.conf -d"
grep -qx 'ReadWritePaths=/var/spool/tavrix_data_in/models' "$units/virn-clean.service" ||
  fail "virn-clean.service cannot write the model directory"
grep -qx 'OnCalendar=daily' "$units/virn-clean.timer" || fail "virn-clean.timer is not daily"
# Enabled at install by the maintainer scripts; the server is left to the operator.
control="$work/control"
rm -rf "$control"
dpkg-deb -e "$deb" "$control"
grep -q 'deb-systemd-helper.*enable.*virn-clean.timer' "$control/postinst" ||
  fail "the postinst does not enable virn-clean.timer"

echo "== lintian"
lintian --fail-on error --tag-display-limit 0 --info "$deb" || fail "lintian reports errors"

echo "== install"
# Can this machine give us a private overlay (root, a mount namespace,
# overlayfs over tmpfs), as the install below needs?
probe="$work/probe"
mkdir -p "$probe"
if [ "$(id -u)" -eq 0 ] && unshare -m --propagation private sh -c '
    mount -t tmpfs tmpfs "$1" && mkdir "$1/l" "$1/u" "$1/w" "$1/m" &&
    mount -t overlay overlay -o "lowerdir=$1/l,upperdir=$1/u,workdir=$1/w" "$1/m"' sh "$probe" 2>/dev/null; then
  unshare -m --propagation private bash "$here/install_check.sh" "$deb" "$work"
else
  echo "no private overlay here: checking the unit from the extracted package"
  unit_dir="$work/units"
  rm -rf "$unit_dir"
  mkdir -p "$unit_dir"
  for unit in virn.service virn-clean.service virn-clean.timer; do
    sed "s|^ExecStart=/usr/sbin/virn|ExecStart=$extracted/usr/sbin/virn|" \
      "$extracted/lib/systemd/system/$unit" >"$unit_dir/$unit"
  done
  out="$(cd "$unit_dir" && MANPATH="$extracted/usr/share/man" systemd-analyze verify virn.service \
    virn-clean.service virn-clean.timer 2>&1)" || fail "systemd-analyze verify: $out"
  [ -z "$out" ] || fail "systemd-analyze verify: $out"
fi
echo "package test passed: $deb"
