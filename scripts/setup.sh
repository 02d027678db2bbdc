#!/usr/bin/env bash
# Installs every Debian package Tollbeck needs to build, test, benchmark and run.
# Idempotent: when everything is present it prints nothing and changes nothing.
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config git clang-format
  clang libclang-rt-14-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  qt6-base-dev
  libsqlite3-dev
  libcurl4-openssl-dev nlohmann-json3-dev libcpp-httplib-dev
  libtiff-dev libjpeg62-turbo-dev libpng-dev libgif-dev
  libmupdf-dev libharfbuzz-dev libfreetype-dev libjbig2dec0-dev libopenjp2-7-dev libgumbo-dev libmujs-dev
  libmagic-dev libssl-dev
  libimage-exiftool-perl
  libjpeg-turbo-progs libtiff-tools netpbm
  libcli11-dev libfmt-dev
  hyperfine xvfb xauth chromium
  poppler-utils  # pdftoppm: an independent renderer the PDF page tests compare with
  desktop-file-utils  # desktop-file-validate: the install test checks the desktop entry
  bsdutils  # script(1): a test runs the command line on a pseudo-terminal
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
