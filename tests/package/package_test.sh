#!/usr/bin/env bash
# Builds the Debian package and checks it without installing it on this
# machine: its file list, modes, conffiles and dependencies, the maintainer
# scripts' syntax, the systemd unit (systemd-analyze verify, where it works),
# and a run of the packaged binary, unpacked into a throwaway root, with the
# packaged config.toml and .env against a private MariaDB and mosquitto.
#
#   tests/package/package_test.sh [--fresh-root] [BUILD_DIR]
#
# BUILD_DIR (default build-package/ in the repository) is configured for
# Debian's layout (prefix /usr) and kept between runs. Exits non-zero on the
# first failed check.
#
# --fresh-root also installs the package the way a user does, with
# `apt install ./file.deb`, into a fresh Debian 12 root made by debootstrap
# (as root; it fetches from the Debian mirror, so it is not part of the test
# suite), runs the service's command there as its user with the installed
# configuration, and purges the package again.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
services=$repo/scripts/services.sh
fresh_root=0
if [[ ${1:-} == --fresh-root ]]; then
  fresh_root=1
  shift
fi
build=${1:-$repo/build-package}
package=tarvix-iot-core

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
pass() { echo "ok: $*"; }

work=$(mktemp -d /tmp/tarvix-package.XXXXXX)
server_pid=
cleanup() {
  if [[ -n $server_pid ]] && kill -0 "$server_pid" 2>/dev/null; then
    kill -KILL "$server_pid" 2>/dev/null || true
  fi
  if [[ -d $work/fresh/proc ]] && mountpoint -q "$work/fresh/proc"; then
    umount "$work/fresh/proc" || umount -l "$work/fresh/proc" || true
  fi
  "$services" mosquitto-stop "$work/mosquitto" >/dev/null 2>&1 || true
  "$services" mariadb-stop "$work/mariadb" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# ---------------------------------------------------------------- build
cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DTARVIX_TESTS=OFF >"$work/cmake.log" 2>&1 || { cat "$work/cmake.log" >&2; fail "configure"; }
cmake --build "$build" --target "$package" -j"$(nproc)" >"$work/build.log" 2>&1 ||
  { tail -n 40 "$work/build.log" >&2; fail "build"; }
rm -f "$build"/"$package"_*.deb
(cd "$build" && cpack -G DEB) >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log" >&2; fail "cpack"; }
debs=("$build"/"$package"_*.deb)
[[ -f ${debs[0]} ]] || fail "cpack made no .deb"
deb=${debs[0]}
pass "built $(basename "$deb")"

# ---------------------------------------------------------------- contents
contents=$(dpkg-deb --contents "$deb")
# expect_file MODE PATH
expect_file() {
  grep -Eq "^$1 root/root +[0-9]+ [0-9-]+ [0-9:]+ \.$2\$" <<<"$contents" ||
    fail "$2 with mode $1 owned by root is not in the package"
}
expect_file -rwxr-xr-x /usr/bin/$package
expect_file -rw-r--r-- /usr/share/$package/schema.sql
expect_file -rw-r--r-- /lib/systemd/system/$package.service
expect_file -rw-r----- /etc/$package/config.toml
expect_file -rw-r----- /etc/$package/.env
pass "file list and modes"

dpkg-deb --control "$deb" "$work/control"
diff <(sort "$work/control/conffiles") <(printf '/etc/%s/.env\n/etc/%s/config.toml\n' "$package" "$package") ||
  fail "conffiles should list exactly config.toml and .env"
for script in postinst prerm postrm; do
  [[ -x $work/control/$script ]] || fail "$script is missing or not executable"
  sh -n "$work/control/$script" || fail "$script is not valid sh"
done
grep -q 'adduser .*--system' "$work/control/postinst" || fail "postinst creates no system user"
grep -q 'dpkg-statoverride .*root tarvix-iot 0640' "$work/control/postinst" ||
  fail "postinst does not give the configuration to root:tarvix-iot 0640"
grep -Eq 'systemctl (enable|start)|--now' "$work/control/postinst" &&
  fail "postinst must not enable or start the service on its own"
pass "conffiles and maintainer scripts"

# Every shared library the binary needs must come from a declared dependency.
root=$work/root
dpkg-deb -x "$deb" "$root"
depends=$(dpkg-deb --field "$deb" Depends)
# The package names, without versions; alternatives count too.
depend_names=$(tr ',|' '\n\n' <<<"$depends" | sed 's/(.*//; s/[[:space:]]//g')
while read -r library; do
  # awk reads to the end: leaving early would kill ldconfig with SIGPIPE once
  # its list outgrows the pipe, and pipefail would end the check there.
  path=$(ldconfig -p | awk -v lib="$library" '!path && $1 == lib && /x86-64|x86_64|AArch64|aarch64/ { path = $NF } END { print path }')
  [[ -n $path ]] || path=$(ldconfig -p | awk -v lib="$library" '!path && $1 == lib { path = $NF } END { print path }')
  [[ -n $path ]] || fail "shared library $library not found on this machine"
  # dpkg knows the path a package ships, which may lie behind the /lib link.
  owner=
  for candidate in "$path" "$(readlink -f "$path")"; do
    owner=$(dpkg -S "$candidate" 2>/dev/null | head -n1 | cut -d: -f1) && [[ -n $owner ]] && break
  done
  [[ -n $owner ]] || fail "no package owns $path"
  grep -Fxq "$owner" <<<"$depend_names" || fail "$library comes from $owner, which Depends lacks: $depends"
done < <(objdump -p "$root/usr/bin/$package" | awk '$1 == "NEEDED" { print $2 }')
pass "dependencies cover every shared library: $depends"

# ---------------------------------------------------------------- unit
unit=$root/lib/systemd/system/$package.service
for setting in "User=tarvix-iot" "WorkingDirectory=/etc/$package" "ExecStart=/usr/bin/$package" \
    "NoNewPrivileges=yes" "ProtectSystem=strict" "Restart=on-failure" "KillSignal=SIGTERM"; do
  grep -qx "$setting" "$unit" || fail "the unit lacks $setting"
done
if command -v systemd-analyze >/dev/null; then
  # verify wants the executable at its path: point the copy at the unpacked one.
  mkdir -p "$work/unit"
  sed "s|^ExecStart=/usr/bin/|ExecStart=$root/usr/bin/|" "$unit" >"$work/unit/$package.service"
  out=$(systemd-analyze verify "$work/unit/$package.service" 2>&1) || fail "systemd-analyze verify: $out"
  # Unknown or malformed settings are only warnings there; they count here.
  [[ -z $out ]] || fail "systemd-analyze verify: $out"
  pass "systemd-analyze verify"
else
  echo "skip: systemd-analyze is not installed"
fi

if ((fresh_root)) && ((EUID != 0)); then
  fail "--fresh-root needs root (debootstrap and chroot)"
fi

# ---------------------------------------------------------------- run
template=$repo/.state/mariadb-template
"$services" mariadb-template "$template"
db_port=$("$services" free-port)
"$services" mariadb-start "$work/mariadb" "$db_port" "$template" >/dev/null
"$services" mariadb-schema "$work/mariadb" tarvixiot
mqtt_port=$("$services" free-port)
"$services" mosquitto-start "$work/mosquitto" "$mqtt_port" >/dev/null

# serve LOG COMMAND...: starts COMMAND (the server, on $http_port), waits for
# its start line and GET /health, logs in with the account that .env holds,
# then stops it with SIGTERM and expects exit status 0 and "server exiting".
serve() {
  local log=$1 body status
  shift
  "$@" 2>"$log" &
  server_pid=$!
  for _ in $(seq 150); do
    grep -q "starting server on :$http_port" "$log" && break
    kill -0 "$server_pid" 2>/dev/null || { cat "$log" >&2; fail "the packaged binary exited at start"; }
    sleep 0.1
  done
  grep -q "starting server on :$http_port" "$log" || { cat "$log" >&2; fail "no \"starting server on\" line"; }
  for _ in $(seq 50); do
    body=$(curl -fsS "http://127.0.0.1:$http_port/health" 2>/dev/null) && break
    sleep 0.1
  done
  [[ ${body:-} == '{"status":"ok"}' ]] || { cat "$log" >&2; fail "GET /health answered '${body:-}'"; }
  body=$(curl -sS "http://127.0.0.1:$http_port/login" \
    -d '{"username":"admin","password":"package-test-password"}')
  [[ $body == '{"token":"'*'"}' ]] || { cat "$log" >&2; fail "login with the account of .env answered $body"; }
  kill -TERM "$server_pid"
  status=0
  wait "$server_pid" || status=$?
  server_pid=
  ((status == 0)) || { cat "$log" >&2; fail "exit status $status after SIGTERM"; }
  grep -q "server exiting" "$log" || { cat "$log" >&2; fail "no \"server exiting\" line"; }
}

# settle_env FILE: fills the packaged .env in as an administrator would.
settle_env() {
  sed -i 's/^JWT_SECRET=$/JWT_SECRET=package-test-key/; s/^ADMIN_PASSWORD=$/ADMIN_PASSWORD=package-test-password/' "$1"
}

# The service's working directory, as the package installs it.
cp -a "$root/etc/$package" "$work/etc"
settle_env "$work/etc/.env"
http_port=$("$services" free-port)
server_env=(SERVER_PORT="$http_port" DB_HOST=127.0.0.1 DB_PORT="$db_port" DB_USER=root
            DB_NAME=tarvixiot MQTT_BROKER="tcp://127.0.0.1:$mqtt_port")
serve "$work/server.log" bash -c 'cd "$1" && shift && exec env -i PATH=/usr/bin:/bin LANG=C.UTF-8 "$@"' \
  _ "$work/etc" "${server_env[@]}" "$root/usr/bin/$package"
pass "the packaged binary serves with the packaged configuration and stops on SIGTERM"

# ---------------------------------------------------------------- fresh root
if ((fresh_root)); then
  command -v debootstrap >/dev/null ||
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap >/dev/null
  fresh=$work/fresh
  debootstrap --variant=minbase bookworm "$fresh" http://deb.debian.org/debian >"$work/debootstrap.log" 2>&1 ||
    { tail -n 20 "$work/debootstrap.log" >&2; fail "debootstrap"; }
  mount -t proc proc "$fresh/proc"
  cp /etc/resolv.conf "$fresh/etc/resolv.conf"
  cp "$deb" "$fresh/tmp/"
  in_root() { chroot "$fresh" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive "$@"; }
  in_root apt-get update -qq >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; fail "apt-get update in the fresh root"; }
  in_root apt-get install -y -qq "./tmp/$(basename "$deb")" >>"$work/apt.log" 2>&1 ||
    { cat "$work/apt.log" >&2; fail "apt install ./$(basename "$deb") in the fresh root"; }
  pass "apt install ./$(basename "$deb") on a fresh Debian 12 root"

  user=$(in_root getent passwd tarvix-iot) || fail "no tarvix-iot user after the install"
  IFS=: read -r _ _ uid _ _ _ shell <<<"$user"
  ((uid < 1000)) || fail "tarvix-iot is not a system user (uid $uid)"
  [[ $shell == */nologin || $shell == */false ]] || fail "tarvix-iot has the login shell $shell"
  for file in .env config.toml; do
    owner=$(in_root stat -c '%U:%G %a' "/etc/$package/$file")
    [[ $owner == "root:tarvix-iot 640" ]] || fail "/etc/$package/$file is $owner, not root:tarvix-iot 640"
  done
  pass "system user tarvix-iot; configuration root:tarvix-iot 0640"

  # The service's command, user and working directory, against this machine's
  # private database (a chroot shares the network).
  settle_env "$fresh/etc/$package/.env"
  serve "$work/fresh-server.log" chroot --userspec=tarvix-iot:tarvix-iot "$fresh" \
    bash -c 'cd "$1" && shift && exec env -i PATH=/usr/bin:/bin LANG=C.UTF-8 "$@"' \
    _ "/etc/$package" "${server_env[@]}" "/usr/bin/$package"
  pass "the installed service command runs as tarvix-iot and reads its configuration"

  in_root apt-get purge -y -qq "$package" >>"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; fail "apt-get purge"; }
  [[ ! -e $fresh/usr/bin/$package && ! -e $fresh/etc/$package ]] || fail "purge left files behind"
  in_root dpkg-statoverride --list | grep -q "/etc/$package/" && fail "purge left the statoverrides"
  pass "apt-get purge removes the package, its configuration and its statoverrides"
fi

echo "package test passed: $deb"
