// SPDX-License-Identifier: LGPL-2.1-or-later
// Keeps the support library non-empty while it has no sources of its own.
