#!/usr/bin/env bash
# Installs every Debian and npm dependency that is missing; quick when all is present.
# Non-interactive and idempotent. Run as root (or with sudo available).
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  g++ cmake ninja-build pkg-config git python3 binutils
  libcurl4-openssl-dev libssl-dev libboost1.81-dev nlohmann-json3-dev libtomlplusplus-dev
  libcli11-dev libfmt-dev libhowardhinnant-date-dev libicu-dev libdbus-1-dev libsimdjson-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang-16 libclang-rt-16-dev
  dbus dbus-daemon gnome-keyring libsecret-tools
  tzdata ca-certificates openssl zstd nodejs npm
  zsh fish groff-base man-db dpkg-dev file lintian devscripts
  libncurses-dev libncursesw5-dev tmux
)

missing=()
for p in "${packages[@]}"; do
  # nodejs/npm may come from elsewhere; only a missing command counts.
  if [[ $p == nodejs ]] && command -v node >/dev/null; then continue; fi
  if [[ $p == npm ]] && command -v npm >/dev/null; then continue; fi
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ $status == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}" >&2
  SUDO=""
  [[ $(id -u) -eq 0 ]] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# npm packages of the simulators and the independent protocol checks (package-lock.json pins them).
if [[ ! -d node_modules/ws || ! -d node_modules/@stoqey/ib || package-lock.json -nt node_modules/.package-lock.json ]]; then
  npm ci --no-audit --no-fund --loglevel=error >&2
fi
