#!/usr/bin/env bash
# Builds the Debian packages of velmora and quistel with CPack:
#   build-package/velmora_<version>_amd64.deb and build-package/quistel_<version>_amd64.deb
# By default from a Release build of its own in build-package/. PACKAGE_BUILD_DIR=<dir> packages
# the programs already built in that build directory instead (no compile); PACKAGE_OUT_DIR
# (default: the build directory) is where the .deb files go; PACKAGE_COMPRESSION (default xz)
# picks dpkg-deb's compression (gzip is quicker).
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -n "${PACKAGE_BUILD_DIR:-}" ]; then
  build_dir=$PACKAGE_BUILD_DIR
  [ -f "$build_dir/CPackConfig.cmake" ] || { echo "package: $build_dir is not a configured build directory" >&2; exit 1; }
  for svc in velmora quistel; do
    [ -x "$build_dir/center/$svc/$svc" ] || { echo "package: $build_dir/center/$svc/$svc is not built" >&2; exit 1; }
  done
else
  build_dir=build-package
  scripts/deps.sh
  BUILD_DIR=$build_dir BUILD_TYPE=Release scripts/build.sh --target velmora quistel
fi
out_dir=${PACKAGE_OUT_DIR:-$build_dir}
mkdir -p "$out_dir"
out_dir=$(cd "$out_dir" && pwd)

# cpack only stages and packs what the build directory holds; dpkg-shlibdeps fills in Depends.
compression=()
[ -z "${PACKAGE_COMPRESSION:-}" ] || compression=(-D "CPACK_DEBIAN_COMPRESSION_TYPE=$PACKAGE_COMPRESSION")
(cd "$build_dir" && cpack --config CPackConfig.cmake -B "$out_dir" "${compression[@]}" >"$out_dir/cpack.log" 2>&1) || {
  echo "package: cpack failed; its output:" >&2
  cat "$out_dir/cpack.log" >&2
  exit 1
}
rm -rf "$out_dir/_CPack_Packages"
for deb in "$out_dir"/velmora_*.deb "$out_dir"/quistel_*.deb; do
  [ -f "$deb" ] || { echo "package: cpack made no $(basename "$deb")" >&2; exit 1; }
  echo "package: $deb"
done
