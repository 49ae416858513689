#!/usr/bin/env bash
# Builds the Debian package of quorvane-cli: installs what is missing, makes a hardened Release
# build of the program alone (no tests) in build-package/ (QUORVANE_PACKAGE_DIR overrides) and
# runs CPack. Prints the path of the .deb on standard output; install it with
#   sudo apt install ./build-package/quorvane-cli_<version>_<arch>.deb
#
# The package: the program in /usr/bin, the manual page, the bash, zsh and fish completions,
# config.example.toml, README.md, copyright and changelog in /usr/share/doc/quorvane-cli;
# dependencies from the binary (dpkg-shlibdeps) plus ICU (loaded at run time) and tzdata.
# Hardening: see cmake/QuorvaneHardening.cmake (on in Release builds).
#
# lintian on the package prints no tag at all (errors, warnings and informational ones);
# tests/package/check_package.sh checks that, the hardening and the installed files.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${QUORVANE_PACKAGE_DIR:-build-package}
jobs=${QUORVANE_JOBS:-$(nproc)}

scripts/install-deps.sh
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVANE_BUILD_TESTS=OFF -DQUORVANE_HARDENING=ON >/dev/null
ninja -C "$dir" -j "$jobs" quorvane-cli quorvane_docs >&2
rm -f "$dir"/quorvane-cli_*.deb
(cd "$dir" && cpack -G DEB >&2)
ls "$PWD/$dir"/quorvane-cli_*.deb
