#!/usr/bin/env bash
# A box with the real service manager: Debian's systemd booted as PID 1 in namespaces of its own
# (user, pid, mount, cgroup) on a cgroup2 subtree of this machine. The tests install the gateway
# into it as a user would: `service install` writes the unit, systemctl starts, stops and restarts
# it, and a restart of the box boots the enabled unit again.
#
#   systemd_box.sh start BOX [FOLDER...]  boot a box whose state lives in BOX; FOLDERs (and BOX)
#                                         are the only places it may write on this machine
#   systemd_box.sh run BOX COMMAND...     run COMMAND inside the box (its mounts, its processes,
#                                         its systemctl), in the caller's working folder
#   systemd_box.sh stop BOX               end every process of the box and remove its cgroup
#
# Exit status 77 from `start`, with the reason on standard error, means this machine cannot host
# the box (no rights for the namespaces, no cgroup2 hierarchy, no systemd): the tests skip.
#
# The box sees this machine's files, /sys and /proc/sys read-only, with its own /dev, /run,
# /var/log, /var/tmp and /var/lib/systemd, and its own /etc/systemd/system (BOX/units): whatever
# its systemd does at boot (the temporary-file cleaners among it) can reach nothing outside BOX
# and the FOLDERs, and the units that clean or log in are masked as well. Its network is this machine's: a gateway in the
# box listens on this machine's loopback address. A box lives at most TV_BOX_LIFETIME seconds
# (default 900) if nobody stops it.
set -euo pipefail

systemd_bin=/lib/systemd/systemd
# Units a gateway does not need and that would act on shared state or wait for a terminal.
masked_units=(
  systemd-tmpfiles-setup.service systemd-tmpfiles-setup-dev.service
  systemd-tmpfiles-setup-dev-early.service systemd-tmpfiles-clean.service
  systemd-tmpfiles-clean.timer systemd-logind.service getty.target console-getty.service
  getty@.service systemd-journal-flush.service systemd-update-utmp.service
  systemd-update-utmp-runlevel.service systemd-random-seed.service systemd-sysusers.service
  systemd-firstboot.service systemd-machine-id-commit.service ldconfig.service
  systemd-hwdb-update.service systemd-journal-catalog-update.service systemd-udevd.service
  systemd-udev-trigger.service e2scrub_reap.service apt-daily.timer apt-daily-upgrade.timer
  man-db.timer dpkg-db-backup.timer systemd-sysctl.service systemd-modules-load.service
  systemd-remount-fs.service dbus.service dbus.socket dev-mqueue.mount sys-kernel-debug.mount
  sys-kernel-tracing.mount sys-kernel-config.mount sys-fs-fuse-connections.mount
)

die() { echo "systemd_box: $*" >&2; exit 1; }
skip() { echo "systemd_box: SKIP: $*" >&2; exit 77; }

# The folder of this machine's cgroup2 hierarchy that holds this process: the whole hierarchy at
# /sys/fs/cgroup, or the unified one beside the legacy controllers.
cgroup2_here() {
  local root=""
  if [[ $(stat -f -c %T /sys/fs/cgroup 2>/dev/null) == cgroup2fs ]]; then
    root=/sys/fs/cgroup
  elif [[ $(stat -f -c %T /sys/fs/cgroup/unified 2>/dev/null) == cgroup2fs ]]; then
    root=/sys/fs/cgroup/unified
  else
    return 1
  fi
  local own
  own=$(sed -n 's/^0:://p' /proc/self/cgroup)
  echo "$root${own%/}"
}

box_pid() {
  local pid
  pid=$(cat "$1/pid" 2>/dev/null) || die "no box in $1"
  [[ -d /proc/$pid ]] || die "the box in $1 has ended"
  echo "$pid"
}

in_box() {
  local box=$1
  shift
  local pid
  pid=$(box_pid "$box")
  exec nsenter --target "$pid" --user --mount --pid --wd="$PWD" -- "$@"
}

# A /dev of the box's own, put together in /run and moved over the machine's: the few devices a
# gateway uses, its own terminals and shared memory. No console: the manager's messages stay in
# the box's journal.
own_dev() {
  local dev=/run/.box-dev n
  mkdir "$dev"
  mount -t tmpfs -o mode=0755,nosuid tmpfs "$dev"
  for n in null zero full random urandom tty; do
    touch "$dev/$n"
    mount --bind "/dev/$n" "$dev/$n"
  done
  mkdir "$dev/pts" "$dev/shm"
  mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$dev/pts"
  ln -s pts/ptmx "$dev/ptmx"
  mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$dev/shm"
  ln -s /proc/self/fd "$dev/fd"
  ln -s /proc/self/fd/0 "$dev/stdin"
  ln -s /proc/self/fd/1 "$dev/stdout"
  ln -s /proc/self/fd/2 "$dev/stderr"
  mount --move "$dev" /dev
  rmdir "$dev"
}

# Runs as PID 1 of throw-away namespaces: the kinds of mount a box makes, so that a kernel or a
# container that allows the namespaces but not these mounts skips the tests rather than failing
# them. Every mount here is in the private copy of the mount namespace and ends with it.
probe_box() {
  [[ $$ -eq 1 ]] || die "__probe runs only as the first process of a box"
  mount --make-rprivate /
  mount -t tmpfs tmpfs /run
  mkdir /run/pts /run/null
  mount -t devpts -o newinstance,ptmxmode=0666 devpts /run/pts
  touch /run/null/null
  mount --bind /dev/null /run/null/null
  mount -t proc proc /proc
  mount --bind /proc/sys /proc/sys
  mount -o remount,bind,ro /proc/sys
  mount -o remount,bind,ro /sys
  mount -t cgroup2 cgroup2 /sys/fs/cgroup
}

# Runs as PID 1 of the new namespaces: the box's mounts, then systemd in its place.
init_box() {
  local box=$1
  shift
  # Only ever in the namespaces `start` made: never remount this machine's own folders.
  [[ $$ -eq 1 ]] || die "__init runs only as the first process of a box"
  mount --make-rprivate /
  # Writable places first, each a mount of its own, so the read-only root leaves them writable.
  local f
  for f in "$box" "$@"; do mount --bind "$f" "$f"; done
  mount -o remount,bind,ro /
  # The box's root is this machine's user 0 where the tests run as root, so file rights keep it
  # out of nothing: the kernel's settings (/proc/sys, /sys) and its devices go read-only or are
  # the box's own, as the service manager expects in a container. (Left writable, its start sets
  # kernel limits of the whole machine and makes links in the machine's /dev.)
  mount -o remount,bind,ro /sys
  mount -t proc proc /proc
  for f in /proc/sys /proc/sysrq-trigger /proc/irq /proc/bus /proc/fs /proc/acpi /proc/scsi; do
    [[ -e $f ]] || continue
    mount --bind "$f" "$f"
    mount -o remount,bind,ro "$f"
  done
  mount -t tmpfs -o mode=0755 tmpfs /run
  own_dev
  for f in /var/log /var/tmp /var/lib/systemd; do
    [[ -d $f ]] && mount -t tmpfs -o mode=0755 tmpfs "$f"
  done
  mount -t cgroup2 cgroup2 /sys/fs/cgroup
  mount --bind "$box/units" /etc/systemd/system
  export container=tv-systemd-box
  exec "$systemd_bin" --system --unit=multi-user.target --log-target=console --log-level=notice
}

start_box() {
  local box=$1
  shift
  [[ -x $systemd_bin ]] || skip "systemd is not installed (apt-get install systemd)"
  if ! command -v unshare >/dev/null || ! command -v nsenter >/dev/null; then
    skip "util-linux is missing"
  fi
  local f
  for f in "$box" "$@"; do [[ -d $f ]] || die "$f is not a folder"; done
  box=$(cd "$box" && pwd)
  local parent
  parent=$(cgroup2_here) || skip "this machine has no cgroup2 hierarchy"
  if ! unshare --user --map-root-user --mount --pid --cgroup --fork true 2>/dev/null; then
    skip "the kernel refuses new user, pid, mount and cgroup namespaces here"
  fi
  local refused
  if ! refused=$(unshare --user --map-root-user --mount --pid --cgroup --fork "$0" __probe . 2>&1); then
    skip "the namespaces are allowed but not the mounts a box needs: ${refused%%$'\n'*}"
  fi
  local cg="$parent/tv-box-$$-$RANDOM"
  mkdir "$cg" 2>/dev/null || skip "cannot make a cgroup under $parent"
  echo "$cg" >"$box/cgroup"
  mkdir -p "$box/units"
  local u
  for u in "${masked_units[@]}"; do ln -sfn /dev/null "$box/units/$u"; done
  local writable=()
  for f in "$@"; do writable+=("$(cd "$f" && pwd)"); done
  # The box's first process joins the new cgroup before it makes the namespaces, so the cgroup
  # namespace's root is that subtree. PID 1 of the box is the child of unshare; the time limit
  # ends unshare, and with it (its parent-death signal) the whole box.
  (
    echo "$BASHPID" >"$cg/cgroup.procs"
    exec setsid timeout -s KILL "${TV_BOX_LIFETIME:-900}" \
      unshare --user --map-root-user --mount --pid --cgroup --fork --kill-child \
      "$0" __init "$box" "${writable[@]}"
  ) </dev/null >"$box/console.log" 2>&1 &
  # PID 1 of the box, as this machine numbers it: the process of the cgroup whose parent is
  # unshare.
  local pid="" deadline=$((SECONDS + 30))
  while [[ -z $pid && $SECONDS -lt $deadline ]]; do
    local p
    while read -r p; do
      if [[ $(cat "/proc/$p/comm" 2>/dev/null) == systemd ]]; then pid=$p; fi
    done < <(cat "$cg/cgroup.procs" "$cg"/*/cgroup.procs 2>/dev/null)
    [[ -n $pid ]] || sleep 0.2
  done
  if [[ -z $pid ]]; then
    stop_box "$box"
    die "systemd did not start; its output: $(tail -5 "$box/console.log")"
  fi
  echo "$pid" >"$box/pid"
  # Booted: the manager answers and has finished its start jobs ("degraded" when a unit this
  # container does not need failed).
  local state=""
  deadline=$((SECONDS + 60))
  while [[ $SECONDS -lt $deadline ]]; do
    state=$(nsenter --target "$pid" --user --mount --pid -- systemctl is-system-running \
      2>/dev/null || true)
    case $state in running | degraded) return 0 ;; esac
    sleep 0.2
  done
  stop_box "$box"
  die "systemd did not finish booting (state \"$state\"); its output: $(tail -5 "$box/console.log")"
}

stop_box() {
  local box=$1
  local cg
  cg=$(cat "$box/cgroup" 2>/dev/null) || return 0
  # The file is in a folder the box may write: only a box's own cgroup is ever ended.
  [[ $cg =~ /tv-box-[0-9]+-[0-9]+$ ]] || die "$box/cgroup names no box's cgroup: $cg"
  [[ -d $cg ]] || return 0
  if [[ -f $cg/cgroup.kill ]]; then
    echo 1 >"$cg/cgroup.kill"
  else
    local p
    while read -r p; do kill -KILL "$p" 2>/dev/null || true; done < <(find "$cg" -name cgroup.procs -exec cat {} +)
  fi
  local deadline=$((SECONDS + 10))
  while [[ -n $(find "$cg" -name cgroup.procs -exec cat {} + 2>/dev/null) && $SECONDS -lt $deadline ]]; do
    sleep 0.1
  done
  find "$cg" -depth -type d -exec rmdir {} + 2>/dev/null || true
  rm -f "$box/pid" "$box/cgroup"
}

[[ $# -ge 2 ]] || die "usage: systemd_box.sh start|run|stop BOX ..."
cmd=$1
box=$2
shift 2
case $cmd in
  start) start_box "$box" "$@" ;;
  run) in_box "$box" "$@" ;;
  stop) stop_box "$box" ;;
  __init) init_box "$box" "$@" ;;
  __probe) probe_box ;;
  *) die "unknown command $cmd" ;;
esac
