#!/usr/bin/env bash
# Builds the Debian package: a Release build in its own folder, then CPack's DEB generator.
# Prints the folder that holds vaultrix_<version>_amd64.deb.
#
#   VAULTRIX_PACKAGE_VERSION   the package's version when it is not the programs' own: a rebuild
#                              of the same programs, e.g. 1.0.0.0+b2 (upgrade tests use this)
#   VAULTRIX_PACKAGE_BUILD_DIR the build folder (default build/package)
#   VAULTRIX_UPDATE_PUBLIC_KEY the key self-updates are checked against (see the README)
#   CXXFLAGS                   extra compiler flags, e.g. the built-in mail defaults
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

BUILD_DIR=${VAULTRIX_PACKAGE_BUILD_DIR:-build/package}
# Debian's link hardening (relocations read-only, bound at start). The compile flags stay the
# project's Release ones, which the other builds of this machine share through ccache.
LD_FLAGS="$(DEB_BUILD_MAINT_OPTIONS=hardening=+bindnow dpkg-buildflags --get LDFLAGS) ${LDFLAGS:-}"

cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVAULTRIX_BUILD_TESTS=OFF \
  -DVAULTRIX_BUILD_DESKTOP=ON -DVAULTRIX_SANITIZE=OFF -DCMAKE_INSTALL_PREFIX=/ \
  "-DCMAKE_CXX_FLAGS=${CXXFLAGS:-}" "-DCMAKE_EXE_LINKER_FLAGS=$LD_FLAGS" \
  "-DVAULTRIX_UPDATE_PUBLIC_KEY=${VAULTRIX_UPDATE_PUBLIC_KEY:-}" \
  "-DVAULTRIX_PACKAGE_VERSION=${VAULTRIX_PACKAGE_VERSION:-}" >/dev/null
nice -n 5 cmake --build "$BUILD_DIR" -j "$(nproc)"

# Only this build's package in the output folder, so the printed folder names one file.
rm -f "$BUILD_DIR"/vaultrix_*.deb
(cd "$BUILD_DIR" && cpack -G DEB >/dev/null)
DEB=$(ls "$BUILD_DIR"/vaultrix_*_amd64.deb)
echo "Paket: $DEB"
cd "$BUILD_DIR" && pwd
