#!/usr/bin/env bash
# KestoServer posting into a real file system that fills up: a small ext4 image mounted
# through a loop device (or, where there is none, a size-limited tmpfs) holds the
# server's folder; the test fills the disk, posts until a posting is refused, checks
# that the refusal came as a reply and that every acknowledged posting is stored, frees
# the space and posts on, before and after a restart (FullDiskProcess.* in
# tests/server/soak_test.cpp). Mounting needs root: without it, or without a way to
# mount, the script says so and skips.
# Usage: scripts/full-disk.sh [size in MiB, default 24]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
size=${1:-24}
if [[ ! $size =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: scripts/full-disk.sh [size in MiB] (a whole number; got '$size')" >&2
  exit 2
fi
build=${KESTO_BUILD_DIR:-$root/build}
if [[ $(id -u) -ne 0 ]]; then
  echo "full-disk: skipped: mounting a small file system needs root"
  exit 0
fi
work=$(mktemp -d)
disk=$work/disk
mkdir "$disk"
cleanup() {
  # The server the test killed may still be closing its files: detach the mount lazily
  # then, so that the folder can go at once.
  umount "$disk" 2>/dev/null || umount -l "$disk" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
kind=
if command -v mkfs.ext4 >/dev/null && truncate -s "${size}M" "$work/disk.img" \
   && mkfs.ext4 -q -F "$work/disk.img" >/dev/null 2>&1 && mount -o loop "$work/disk.img" "$disk" 2>/dev/null; then
  kind="ext4 (loop device)"
elif mount -t tmpfs -o "size=${size}m" kesto-full-disk "$disk" 2>/dev/null; then
  kind=tmpfs
else
  echo "full-disk: skipped: neither a loop device nor a tmpfs could be mounted"
  exit 0
fi
echo "full-disk: a $size MiB $kind file system at $disk"
env TMPDIR="$disk" KESTO_FULL_DISK_DIR="$disk" KESTO_CHECK_PUBLISH=1 \
  "$build/tests/server_tests" --gtest_filter='FullDiskProcess.*'
