#!/usr/bin/env bash
# Installs the Debian packages that Kesto needs to build and test, when any is missing.
# Idempotent and non-interactive; runs as root, or through sudo otherwise.
# Usage: scripts/install-deps.sh [extra-package ...]
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config
  qt6-base-dev
  qt6-translations-l10n   # Qt's own dialogs (file chooser, font, colour) in Chinese
  zlib1g-dev libjpeg62-turbo-dev
  libxlsxwriter-dev libzip-dev   # spreadsheet export: new workbooks, and filling .xlsx forms
  libgtest-dev libgmock-dev libbenchmark-dev
  libsqlite3-dev   # the engine's selection tests compare their results with SQLite's
  fonts-wqy-microhei
  fonts-arphic-uming   # a Ming face for receipts that name 細明體 (MingLiU)
  fonts-liberation     # metric stand-ins for Times New Roman and Arial on receipts
  poppler-utils        # pdfinfo and pdftotext: the print and receipt tests read the PDFs they print
  locales   # localedef: the number-text test builds a decimal-comma locale
  libsane-dev   # document scanning; the tests scan from the test backend that libsane1 ships
  "$@"
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  if [[ "$status" != "install ok installed" ]]; then
    missing+=("$p")
  fi
done

if [[ ${#missing[@]} -eq 0 ]]; then
  exit 0
fi

if ! command -v apt-get >/dev/null 2>&1; then
  echo "error: packages are missing (${missing[*]}) and there is no apt-get to install them:" \
       "this script installs Debian's packages; elsewhere install their equivalents by hand" >&2
  exit 1
fi
echo "Installing: ${missing[*]}"
if [[ $(id -u) -eq 0 ]]; then
  run=()
elif command -v sudo >/dev/null 2>&1; then
  run=(sudo)
else
  echo "error: packages are missing (${missing[*]}) and neither root nor sudo is available" >&2
  exit 1
fi
# sudo starts the command with a clean environment: the setting goes through env.
install() {
  "${run[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -y -qq </dev/null &&
    "${run[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
      "${missing[@]}" </dev/null
}
if ! install; then
  echo "error: apt-get could not install ${missing[*]} (its messages are above)" >&2
  exit 1
fi
