#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Runs v4l2-compliance on a virtual camera (LD_PRELOAD and TEGRACAM_SIM_CONFIG
# come from the environment): every check, streaming in every format and
# DMA-buffer import from a second camera. Fails when a check fails that is not
# one of the known failures listed in platform/tegracam_sim/README.md, or when a
# known failure starts to pass (then take it off both lists).
set -uo pipefail
known_failures=(
    "VIDIOC_(UN)SUBSCRIBE_EVENT/DQEVENT"
)
out=$(mktemp)
trap 'rm -f "$out"' EXIT
timeout 120 v4l2-compliance -d /dev/video0 -s -f -e /dev/video1 >"$out" 2>&1
if ! grep -q "^Total for tegra-video device /dev/video0" "$out"; then
    echo "v4l2-compliance did not finish:"
    cat "$out"
    exit 1
fi
status=0
while IFS= read -r line; do
    name=${line#*test }
    name=${name%: FAIL*}
    known=false
    for k in "${known_failures[@]}"; do
        [ "$name" = "$k" ] && known=true
    done
    if ! $known; then
        echo "unexpected failure: $line"
        status=1
    fi
done < <(grep -E "^[[:space:]]*test .*: FAIL" "$out")
for k in "${known_failures[@]}"; do
    if ! grep -qF "test $k: FAIL" "$out"; then
        echo "known failure no longer fails: $k"
        status=1
    fi
done
if [ $status -ne 0 ]; then
    grep -E "fail:|FAIL|warn:|^Total" "$out"
fi
grep "^Total" "$out"
exit $status
