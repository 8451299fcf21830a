#!/usr/bin/env bash
# Installs the Debian 12 packages that tarvix-iot core needs to build, run and
# test, and only those that are missing. Runs apt-get directly as root and
# through sudo for a normal user; says nothing when everything is in place.
# `install.sh bench` adds what the benchmark suite drives and compares with;
# `install.sh fuzz` the compiler and runtime of the fuzzing harnesses;
# `install.sh scaleout` the cluster, load balancer and load of the scale-out
# check.
set -euo pipefail

packages=(
  # build: Boost's headers (Asio, Beast) and Boost.URL, the only compiled
  # Boost library; libgtest-dev brings googletest with it
  g++ cmake make pkg-config
  libboost1.81-dev libboost-url1.81-dev
  libssl-dev libmariadb-dev libtomlplusplus-dev libgtest-dev
  # Argon2id password hashing of the accounts
  libsodium-dev
  # run and test: private database and broker, test certificates
  mariadb-server mariadb-client mosquitto mosquitto-clients openssl ca-certificates
  # the README's session with the API
  curl
  # the test that reads GET /metrics with a real parser of the format
  python3-prometheus-client
  # the console's tests in a real browser
  chromium chromium-driver python3-selenium
)
for group in "$@"; do
  case $group in
    bench) packages+=(wrk nginx-light) ;;
    fuzz) packages+=(clang libfuzzer-14-dev libclang-rt-14-dev) ;;
    scaleout) packages+=(galera-4 haproxy rsync python3) ;;
    *) echo "install: unknown package group '$group'" >&2; exit 1 ;;
  esac
done

# One dpkg-query for all of them keeps the common case (nothing missing) fast.
declare -A installed=()
while read -r name status; do
  [[ $status == installed ]] && installed[$name]=1
done < <(dpkg-query -W -f='${Package} ${db:Status-Status}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for package in "${packages[@]}"; do
  [[ -n ${installed[$package]:-} ]] || missing+=("$package")
done
((${#missing[@]} == 0)) && exit 0

if ((EUID == 0)); then
  as_root=()
elif command -v sudo >/dev/null; then
  as_root=(sudo)
else
  echo "install: missing packages: ${missing[*]}" >&2
  echo "install: run this script as root or install sudo" >&2
  exit 1
fi

echo "install: installing ${missing[*]}" >&2
# A fresh machine's automatic upgrades may hold the package lock for a while.
lock_wait=(-o DPkg::Lock::Timeout=600)
"${as_root[@]}" apt-get "${lock_wait[@]}" update -qq
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
  apt-get "${lock_wait[@]}" install -y -qq --no-install-recommends "${missing[@]}"
