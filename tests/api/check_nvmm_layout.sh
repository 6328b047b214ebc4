#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# check_nvmm_layout.sh CXX SOURCE_DIR LIBRARY WORK_DIR [MUTATION]
# Compiles the board-header check of LIBRARY (nvbufsurface or nvbuf_utils)
# against our own header, or, with a sed expression as MUTATION, against a
# copy changed by it (the copy must differ, or the mutation named nothing).
set -eu
cxx=$1 src=$2 lib=$3 work=$4 mutation=${5:-}
include=$src/platform/$lib/include
if [ -n "$mutation" ]; then
    rm -rf "$work" && mkdir -p "$work"
    cp "$include"/*.h "$work"/
    sed -i "$mutation" "$work/$lib.h"
    if cmp -s "$include/$lib.h" "$work/$lib.h"; then
        echo "the mutation changed nothing" >&2
        exit 2
    fi
    include=$work
fi
exec "$cxx" -std=c++17 -fsyntax-only -I"$include" \
    "-DKAVO_LAYOUT_LIST=\"$src/platform/$lib/include/${lib}_layout.h\"" \
    "$src/platform/$lib/layout_check.cpp"
