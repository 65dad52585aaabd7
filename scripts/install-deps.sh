#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run. Quiet when all is there.
set -euo pipefail
packages=(
  # build tools
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # analysis engine and readings store
  libavformat-dev libavcodec-dev libavutil-dev libswresample-dev
  libfftw3-dev libsodium-dev nlohmann-json3-dev libglib2.0-dev
  # renderer: cairo for drawing and PNG (pixman under it for the banded whole-window copies), SDL2
  # for the window and the sound; ALSA to quiet its errors
  libcairo2-dev libpixman-1-dev libsdl2-dev libasound2-dev
  # X11 beside SDL: the desktop's scale (Xft.dpi in the X resource database) and the window
  # manager's keyboard move and size of the window; the window's pixels in memory shared with the
  # server (MIT-SHM, in libXext), kept while the window is resized
  libx11-dev libxext-dev
  # Wayland beside SDL: bringing the window forward with a launcher's activation token
  libwayland-dev
  # text: layout over pango, the fonts carried beside the executables
  libpango1.0-dev libfontconfig-dev fonts-inter-variable fonts-jetbrains-mono
  # updates: HTTP client and its TLS library
  libcurl4-openssl-dev libssl-dev
  # test fixtures: encoders and the reference decoders
  ffmpeg flac
  # a private session bus for the desktop tests (settings, dialogs, notifications, file manager)
  dbus-daemon
  # the desktop-entry check of the file-association tests, and GIO's answer to "Open With"
  desktop-file-utils libglib2.0-bin
  # the window tests: a virtual X display, synthetic input, a screen grab and window properties
  xvfb xdotool x11-apps x11-utils
  # the file dialog where no portal can show one: the real one comes up on a stopped session bus
  zenity
  # a window manager that frames the window, as a desktop's does (the tests of a window destroyed
  # by another program)
  openbox
  # the export's round trip through a spreadsheet (headless LibreOffice Calc)
  libreoffice-calc-nogui
  # the Wayland test: a headless compositor, typed keys and its screen grab; wl-copy and wl-paste
  # are the program's own clipboard check and fallback on Wayland
  sway wtype grim wl-clipboard
  # the playback check: a sound server of the test's own with a null sink, recorded with parec
  pulseaudio pulseaudio-utils
  # a slow network share stood in by a delaying FUSE file system (the restore test, library_bench)
  fuse3 python3-fusepy
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
