#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# One standard V4L2 client against the virtual camera (LD_PRELOAD and
# TEGRACAM_SIM_CONFIG come from the test's environment). Fails with the client's
# output when the client fails or its output lacks what a real camera shows.
set -uo pipefail
case_name=$1
out=$(mktemp)
frames=$(mktemp)
trap 'rm -f "$out" "$frames"' EXIT

expect() {
    if ! grep -q -- "$1" "$out"; then
        echo "expected \"$1\" in the output of $case_name:"
        cat "$out"
        exit 1
    fi
}

run() {
    if ! timeout 45 "$@" >"$out" 2>&1; then
        echo "$* failed:"
        cat "$out"
        exit 1
    fi
}

case $case_name in
v4l2ctl_all)
    run v4l2-ctl -d /dev/video0 --all
    expect "Driver name      : tegra-video"
    expect "Video Capture"
    expect "Width/Height      : 640/480"
    expect "serial_number 0x00983004"
    ;;
v4l2ctl_list_ctrls)
    run v4l2-ctl -d /dev/video3 --list-ctrls-menus
    expect "gain 0x009a2009"
    expect "trigger_mode 0x00981001 (menu)"
    expect "3: Line 3"
    ;;
v4l2ctl_list_devices)
    run v4l2-ctl --list-devices
    expect "/dev/video0"
    expect "/dev/video3"
    ;;
v4l2ctl_stream_mmap)
    run v4l2-ctl -d /dev/video0 --set-fmt-video=width=640,height=480,pixelformat=GREY \
        --stream-mmap --stream-count=12 --stream-to="$frames"
    size=$(stat -c %s "$frames")
    if [ "$size" -ne $((12 * 640 * 480)) ]; then
        echo "expected 12 frames of 640x480 GREY, got $size bytes"
        exit 1
    fi
    ;;
gst_v4l2src_mmap)
    run gst-launch-1.0 -q v4l2src device=/dev/video0 io-mode=mmap num-buffers=30 ! \
        video/x-raw,format=GRAY8,width=640,height=480 ! fakesink
    run gst-launch-1.0 v4l2src device=/dev/video0 io-mode=mmap num-buffers=30 ! fakesink
    expect "Got EOS"
    ;;
gst_v4l2src_dmabuf)
    run gst-launch-1.0 v4l2src device=/dev/video0 io-mode=dmabuf num-buffers=30 ! fakesink
    expect "Got EOS"
    ;;
sim_run)
    # The wrapper users start with: it must find the driver on its own.
    root=$(cd "$(dirname "$0")/../.." && pwd)
    config=$TEGRACAM_SIM_CONFIG
    unset LD_PRELOAD TEGRACAM_SIM_CONFIG
    run "$root/scripts/sim-run" --config "$config" -- v4l2-ctl --list-devices
    expect "/dev/video3"
    run "$root/scripts/sim-run" --config "$config" -- sh -c 'echo "plugins in $GST_PLUGIN_PATH"'
    expect "plugins in $KAVO_BUILD_DIR/src/kavotegrasrc"
    ;;
*)
    echo "unknown case $case_name"
    exit 2
    ;;
esac
