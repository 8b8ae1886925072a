#pragma once
// Folders whose content decides what a program does (registrations that root starts, a state
// folder that is emptied of temporary files), judged as sshd's strict modes judge its files.
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/FolderWalk.h"

namespace kivo::platform {

// Why a folder or file with this status cannot be trusted: not of the kind asked for, owned by a
// user other than root and this process's effective user, or writable by group or others.
// std::nullopt when it can.
std::optional<std::string> UntrustedReason(const struct stat& st, bool folder);

// Opens `folder` once, for reading relative to the descriptor. The path is walked from "/" one
// folder at a time, as the system would walk it but judging every step: every folder on the way
// must belong to root or this user and must not be writable by group or others, unless its sticky
// bit lets nobody else move what is in it; a link on the way (the folder's own place included) is
// followed only when it belongs to root or this user; the folder itself must be trusted
// (UntrustedReason). A trailing "/" or "." changes nothing. While the descriptor is held, no one
// can put another folder in its place. Throws Exception "<what> <folder>: <reason>" (a missing
// folder as "No such file or directory").
TFolderHandle OpenTrustedFolder(const std::filesystem::path& folder, const std::string& what);

// OpenTrustedFolder, making the folders missing on the way (mode `mode`, less the umask) one at a
// time, each folder on the way judged before anything is made in it: for a folder a program
// writes in and may have to make, as its log folder.
TFolderHandle OpenOrMakeTrustedFolder(const std::filesystem::path& folder, const std::string& what,
                                      mode_t mode);

// OpenTrustedFolder, and the name itself must be the folder, not a link to it (a trailing "/" or
// "." does not make a link a folder): for the folders a program keeps its own files in.
TFolderHandle OpenTrustedFolderItself(const std::filesystem::path& folder, const std::string& what);

// Reads a regular file in an open folder without following a link: std::nullopt when there is
// no such file; throws Exception "<what> <folder>/<name>: <reason>" for a file that cannot be
// trusted (UntrustedReason) or read.
std::optional<std::string> ReadTrustedFile(const TFolderHandle& folder,
                                           const std::filesystem::path& folderPath,
                                           const std::string& name, const std::string& what);

// True for the root folder and the system's own folders, which no program takes as a folder of
// its own: "/", every folder directly under it, and the folders directly under /usr, /var, /etc,
// /home and the other system trees. The path is taken as given (resolve it first).
bool IsSystemFolder(const std::filesystem::path& folder);

// A folder of this process's own: created (mode 0700, parents as needed) when missing; then it
// must pass OpenTrustedFolderItself (no link in its place, nothing on its way others can change),
// belong to this process's effective user, and not be a system folder. Throws Exception
// "<what> <folder>: <reason>".
void MakeOrCheckOwnFolder(const std::filesystem::path& folder, const std::string& what);

}  // namespace kivo::platform
