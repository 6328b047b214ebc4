#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# check_nvbufsurface_layout.sh CXX SOURCE_DIR WORK_DIR [MUTATION]
# Compiles the board-header check against our own nvbufsurface.h, or, with a
# sed expression as MUTATION, against a copy changed by it (the copy must
# differ, or the mutation named nothing).
set -eu
cxx=$1 src=$2 work=$3 mutation=${4:-}
include=$src/platform/nvbufsurface/include
if [ -n "$mutation" ]; then
    rm -rf "$work" && mkdir -p "$work"
    cp "$include"/*.h "$work"/
    sed -i "$mutation" "$work/nvbufsurface.h"
    if cmp -s "$include/nvbufsurface.h" "$work/nvbufsurface.h"; then
        echo "the mutation changed nothing" >&2
        exit 2
    fi
    include=$work
fi
exec "$cxx" -std=c++17 -fsyntax-only -I"$include" \
    "-DKAVO_LAYOUT_LIST=\"$src/platform/nvbufsurface/include/nvbufsurface_layout.h\"" \
    "$src/platform/nvbufsurface/layout_check.cpp"
