// SPDX-License-Identifier: LGPL-2.1-or-later
// How the virtual nodes look in the file system: /dev entries, stat results and
// the sysfs attributes that tools read to tell a video node from others.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

namespace tegracam_sim
{

// Node name ("video3") for a path "/dev/video3", or empty.
std::string node_of_path(const char* path);

// A descriptor with a sysfs attribute's content; -2 when the path is none of ours.
int sysfs_open(const char* path);
// The same through stdio; null when the path is none of ours.
FILE* sysfs_fopen(const char* path, const char* mode);

// True when st was filled for a virtual node.
bool stat_path(const char* path, struct stat* st);
bool stat_fd(int fd, struct stat* st);
void stat_to_statx(const struct stat& st, struct statx* sx);

bool is_dev_dir(const char* name);
bool is_dev_dir(int fd);
// Adds the virtual nodes to a listing of /dev that d reads.
DIR* overlay_dev(DIR* d);
struct dirent* overlay_readdir(DIR* d, struct dirent* (*real_readdir)(DIR*));
void forget_overlay(DIR* d);
// scandir() of /dev, virtual nodes included.
int scan_dev(const char* dir, struct dirent*** list, int (*filter)(const struct dirent*),
             int (*compar)(const struct dirent**, const struct dirent**));

} // namespace tegracam_sim
