#!/usr/bin/env bash
# Builds the Debian package of VIRN with dpkg-buildpackage and leaves it in
# one folder (default build-deb/, or the folder given as the only argument):
#   virn_<version>_<arch>.deb, the -dbgsym package, .buildinfo and .changes.
# The build runs on a copy of the sources inside that folder, since
# dpkg-buildpackage writes its results beside the source tree and its build
# tree into it. Needs the packages of scripts/install-deps.sh.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

out="${1:-$root/build-deb}"
mkdir -p "$out"
out="$(cd "$out" && pwd)"

version="$(sed -nE 's/^project[(]virn VERSION ([0-9.]+).*/\1/p' "$root/CMakeLists.txt")"
[ -n "$version" ] || { echo "package: no project version in CMakeLists.txt" >&2; exit 1; }

stage="$out/stage"
rm -rf "$stage" "$out"/virn_* "$out"/virn-dbgsym_*
mkdir -p "$stage/virn-$version"
# What the package build reads: no tests, benchmarks or build trees.
tar -C "$root" -cf - CMakeLists.txt cmake libs src tools packaging debian doc README.md ARCHITECTURE.md |
  tar -C "$stage/virn-$version" -xf -

jobs="${VIRN_JOBS:-$(nproc)}"
(
  cd "$stage/virn-$version"
  DEB_BUILD_OPTIONS="parallel=$jobs ${DEB_BUILD_OPTIONS:-}" dpkg-buildpackage -b -us -uc
)
mv "$stage"/*.deb "$stage"/*.buildinfo "$stage"/*.changes "$out"/
rm -rf "$stage"

echo "package: $(ls "$out"/virn_*.deb)"
