#!/usr/bin/env bash
# Checks the README's two commands on a Debian 12 that has nothing but its base system: makes a
# minimal root with debootstrap (--variant=minbase bookworm) from this machine's own apt sources,
# copies in only the machine's package-client settings (apt sources and network settings, npm and
# pip configuration, the certificate bundle and the local CA certificates) with an /etc/hosts and
# /etc/resolv.conf, clones the checkout's committed HEAD into it and runs, inside a chroot,
#   scripts/run.sh version      then      scripts/test.sh [ARGS]
# printing each command's result and time. Run as root; it takes most of an hour. Not part of CI:
# run it after every change to the set-up files (scripts/setup.sh, scripts/build_ui.sh), the UI's
# packages or the test peers (docs/TESTING.md).
#
#   scripts/check_fresh_debian.sh [options] [-- ARGS for scripts/test.sh]
#     --root DIR    where the root is made (default: fresh-debian beside the checkout's folder;
#                   never inside a git work tree)
#     --reuse       use the root left by --keep as it is (no new debootstrap); the clone is moved
#                   to the checkout's HEAD and keeps its build folders
#     --keep        leave the root in place afterwards (it is removed by default)
#     --only WHAT   run only "run" (scripts/run.sh version) or "test" (scripts/test.sh)
#     --exec CMD    run CMD (bash -c, in the clone's folder) inside the root instead of the two
#                   commands, e.g. to build a few targets and run some suites while looking into
#                   a failure
#     --ccache DIR  share this compiler cache with the root (faster; the default is the root's own,
#                   empty cache)
#   JOBS, CTEST_JOBS are passed on (default: 2 and 4); JOBS also bounds run.sh's build.
set -euo pipefail

REPO=$(cd "$(dirname "$0")/.." && pwd)
ROOT=""
REUSE=0
KEEP=0
ONLY=""
EXEC=""
CCACHE_SHARE=""
while [ $# -gt 0 ]; do
  case "$1" in
    --root) ROOT=$2; shift 2 ;;
    --reuse) REUSE=1; KEEP=1; shift ;;
    --keep) KEEP=1; shift ;;
    --only) ONLY=$2; shift 2 ;;
    --exec) EXEC=$2; shift 2 ;;
    --ccache) CCACHE_SHARE=$(cd "$2" && pwd); shift 2 ;;
    --) shift; break ;;
    -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "check_fresh_debian: unknown option $1 (--help)" >&2; exit 2 ;;
  esac
done
case "$ONLY" in "" | run | test) ;; *) echo "check_fresh_debian: --only run|test" >&2; exit 2 ;; esac
TEST_ARGS=("$@")
ROOT=${ROOT:-$(dirname "$REPO")/fresh-debian}
JOBS=${JOBS:-2}
CTEST_JOBS=${CTEST_JOBS:-4}

if [ "$(id -u)" -ne 0 ]; then
  echo "check_fresh_debian: run as root (debootstrap, chroot and mounts)" >&2
  exit 2
fi
if ! command -v debootstrap >/dev/null 2>&1; then
  echo "check_fresh_debian: debootstrap is missing: apt-get install -y debootstrap" >&2
  exit 2
fi
mkdir -p "$ROOT"
ROOT=$(cd "$ROOT" && pwd)
if git -C "$ROOT" rev-parse --git-dir >/dev/null 2>&1; then
  echo "check_fresh_debian: $ROOT is inside a git work tree; choose another --root" >&2
  exit 2
fi

say() { printf 'check_fresh_debian: %s\n' "$*"; }

# Everything mounted below the root, in the order mounted; unmounted in reverse on any exit.
MOUNTED=()
unmount_all() {
  local i
  for ((i = ${#MOUNTED[@]} - 1; i >= 0; i--)); do
    umount "${MOUNTED[i]}" 2>/dev/null || umount -l "${MOUNTED[i]}" 2>/dev/null ||
      echo "check_fresh_debian: could not unmount ${MOUNTED[i]}" >&2
  done
  MOUNTED=()
}
# Refuses to delete a root that still has anything mounted below it.
remove_root() {
  if grep -q " $ROOT/" /proc/mounts; then
    echo "check_fresh_debian: something is still mounted below $ROOT; not removing it" >&2
    return 1
  fi
  rm -rf --one-file-system "$ROOT"
}
finish() {
  local rc=$?
  unmount_all
  if [ "$KEEP" -eq 0 ] && [ -d "$ROOT" ]; then remove_root || true; fi
  exit "$rc"
}
trap finish EXIT
trap 'exit 130' INT TERM

# The first URI of the machine's Debian sources (deb822 or one-line form).
mirror() {
  local f uri=""
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    uri=$(awk '/^URIs:/ { print $2; exit }' "$f")
    [ -n "$uri" ] && break
  done
  if [ -z "$uri" ] && [ -f /etc/apt/sources.list ]; then
    uri=$(awk '$1 == "deb" && $0 !~ /security/ { for (i = 2; i <= NF; i++) if ($i ~ /:\/\//) { print $i; exit } }' /etc/apt/sources.list)
  fi
  echo "${uri:-http://deb.debian.org/debian}"
}

# The machine's package-client settings, and nothing else of it.
copy_settings() {
  local f
  rm -f "$ROOT"/etc/apt/sources.list "$ROOT"/etc/apt/sources.list.d/*
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && cp "$f" "$ROOT$f"
  done
  # apt's own network settings (a proxy, validity of a snapshot's lists), not what packages put there
  for f in /etc/apt/apt.conf /etc/apt/apt.conf.d/*; do
    [ -f "$f" ] || continue
    if grep -q 'Acquire' "$f" && ! dpkg -S "$f" >/dev/null 2>&1; then cp "$f" "$ROOT$f"; fi
  done
  # npm and pip configuration
  for f in /root/.npmrc /etc/npmrc /etc/pip.conf /root/.config/pip/pip.conf /root/.pip/pip.conf; do
    if [ -f "$f" ]; then mkdir -p "$ROOT$(dirname "$f")" && cp "$f" "$ROOT$f"; fi
  done
  # The certificate bundle, and the local CAs it was made with, so that the root's own
  # update-ca-certificates (when ca-certificates is installed there) keeps them.
  mkdir -p "$ROOT/etc/ssl/certs" "$ROOT/usr/local/share/ca-certificates"
  [ -f /etc/ssl/certs/ca-certificates.crt ] && cp /etc/ssl/certs/ca-certificates.crt "$ROOT/etc/ssl/certs/"
  cp -r /usr/local/share/ca-certificates/. "$ROOT/usr/local/share/ca-certificates/" 2>/dev/null || true
  cp -L /etc/resolv.conf "$ROOT/etc/resolv.conf"
  # Debian's own /etc/hosts for a new machine
  echo fresh-debian >"$ROOT/etc/hostname"
  cat >"$ROOT/etc/hosts" <<'EOF'
127.0.0.1	localhost
127.0.1.1	fresh-debian
::1		localhost ip6-localhost ip6-loopback
ff02::1		ip6-allnodes
ff02::2		ip6-allrouters
EOF
}

COMMIT=$(git -C "$REPO" rev-parse HEAD)
if [ "$REUSE" -eq 1 ] && [ -x "$ROOT/bin/bash" ]; then
  say "reusing the root $ROOT"
else
  if [ -e "$ROOT/bin" ]; then remove_root && mkdir -p "$ROOT"; fi
  MIRROR=$(mirror)
  say "making a minimal Debian 12 root in $ROOT from $MIRROR"
  t0=$(date +%s)
  keyring=()
  [ -f /usr/share/keyrings/debian-archive-keyring.gpg ] &&
    keyring=(--keyring=/usr/share/keyrings/debian-archive-keyring.gpg)
  debootstrap --variant=minbase "${keyring[@]}" bookworm "$ROOT" "$MIRROR" >"$ROOT.debootstrap.log" 2>&1 || {
    tail -20 "$ROOT.debootstrap.log" >&2
    echo "check_fresh_debian: debootstrap failed (log: $ROOT.debootstrap.log)" >&2
    exit 1
  }
  say "root made in $(($(date +%s) - t0))s"
fi
copy_settings

# The checkout's committed HEAD (what is not committed is not checked).
CLONE=/root/gateway
if [ -d "$ROOT$CLONE/.git" ]; then
  git -C "$ROOT$CLONE" fetch -q "$REPO" "$COMMIT"
  git -C "$ROOT$CLONE" checkout -q --detach "$COMMIT"
else
  git clone -q --no-hardlinks "$REPO" "$ROOT$CLONE"
  git -C "$ROOT$CLONE" checkout -q --detach "$COMMIT"
fi
if [ -n "$(git -C "$REPO" status --porcelain --untracked-files=no)" ]; then
  say "note: the checkout has changes that are not committed; the root has $COMMIT only"
fi
say "checking $(git -C "$REPO" log -1 --format='%h %s' "$COMMIT")"

mount_in() { # type-or-bind source target [options]
  mkdir -p "$ROOT$3"
  if [ "$1" = bind ]; then mount --bind "$2" "$ROOT$3"; else mount -t "$1" ${4:+-o "$4"} "$2" "$ROOT$3"; fi
  MOUNTED+=("$ROOT$3")
}
mount_in proc proc /proc
mount_in bind /sys /sys
mount_in bind /dev /dev
mount_in bind /dev/pts /dev/pts
mount_in tmpfs tmpfs /dev/shm mode=1777
if [ -n "$CCACHE_SHARE" ]; then
  mount_in bind "$CCACHE_SHARE" /root/.cache/ccache
fi

# A clean environment: what a root shell on a new machine has, the job counts, and the machine's
# own variables that point package clients at its certificates (a TLS-inspecting proxy's CA).
ENVIRONMENT=(HOME=/root USER=root LOGNAME=root SHELL=/bin/bash TERM=dumb LANG=C.UTF-8
  PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
  JOBS="$JOBS" CTEST_JOBS="$CTEST_JOBS" CMAKE_BUILD_PARALLEL_LEVEL="$JOBS")
for v in NODE_EXTRA_CA_CERTS SSL_CERT_FILE SSL_CERT_DIR CURL_CA_BUNDLE REQUESTS_CA_BUNDLE PIP_CERT GIT_SSL_CAINFO; do
  [ -n "${!v:-}" ] && ENVIRONMENT+=("$v=${!v}")
done
if [ -n "$CCACHE_SHARE" ]; then
  # The machine's size limit holds: the root has no configuration of its own, and its default
  # would shrink the shared cache. (Its compiler, from the same package, has the same size and
  # time as the machine's: ccache's usual check finds the machine's results.)
  ENVIRONMENT+=("CCACHE_MAXSIZE=$(ccache -k max_size 2>/dev/null || echo 30G)")
fi

in_root() { chroot "$ROOT" /usr/bin/env -i "${ENVIRONMENT[@]}" /bin/bash -c "cd $CLONE && $1"; }

RESULTS=()
failed=0
step() { # name command
  local t0 rc=0 took
  say "---- $1"
  t0=$(date +%s)
  in_root "$2" || rc=$?
  took=$(($(date +%s) - t0))
  RESULTS+=("$(printf '%-40s exit %-3s %dm%02ds' "$1" "$rc" $((took / 60)) $((took % 60)))")
  say "$1: exit $rc after ${took}s"
  if [ "$rc" -ne 0 ]; then failed=1; fi
}

if [ -n "$EXEC" ]; then
  step "$EXEC" "$EXEC"
else
  if [ "$ONLY" != test ]; then step "scripts/run.sh version" "scripts/run.sh version"; fi
  if [ "$ONLY" != run ]; then
    args=""
    [ ${#TEST_ARGS[@]} -gt 0 ] && args=$(printf ' %q' "${TEST_ARGS[@]}")
    step "scripts/test.sh$args" "scripts/test.sh$args"
  fi
fi

say "==== $(git -C "$REPO" log -1 --format=%h "$COMMIT") in a fresh Debian 12 root (JOBS=$JOBS CTEST_JOBS=$CTEST_JOBS)"
for r in "${RESULTS[@]}"; do say "$r"; done
exit "$failed"
