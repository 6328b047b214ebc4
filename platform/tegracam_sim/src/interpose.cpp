// SPDX-License-Identifier: LGPL-2.1-or-later
// Entry points that replace libc's while the virtual camera is preloaded.
