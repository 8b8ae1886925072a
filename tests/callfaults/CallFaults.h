#pragma once
// The system calls this test program stands in for: each passes every call through to the system
// but those the calling thread asked to fail. Faults are armed per thread, so that no other
// thread of the program meets them.
#include <filesystem>
#include <string>

namespace kivo::callfaults {

// The next `count` getdents64 calls of this thread fail with `error` (after `passed` that work).
void FailListings(int error, int count = 1, int passed = 0);
// Listings of this thread give no type for any name (DT_UNKNOWN), as file systems that keep none
// do: the caller must ask lstat.
void ListWithoutTypes(bool without = true);
// The next poll of this thread fails with `error`.
void FailNextPoll(int error);
// Opens of `path` for appending in this thread fail with `error`, `count` of them.
void FailAppendOpens(const std::filesystem::path& path, int error, int count = 1);
// Opens (any kind) of a path matching the shell pattern `pattern` ("/proc/*/stat") in this
// thread fail with `error`, `count` of them.
void FailOpensOf(const std::string& pattern, int error, int count = 1);
// lstat calls on a path matching the shell pattern `pattern` in this thread fail with `error`,
// `count` of them (after `passed` that work).
void FailLstatsOf(const std::string& pattern, int error, int count = 1, int passed = 0);
// stat calls (through a link) on a path matching the shell pattern `pattern` in this thread fail
// with `error`, `count` of them.
void FailStatsOf(const std::string& pattern, int error, int count = 1);
// fstatat calls on a name matching the shell pattern `pattern` (the name as given, relative to its
// folder) in this thread fail with `error`, `count` of them.
void FailStatsAtOf(const std::string& pattern, int error, int count = 1);
// Reads of a descriptor open on a path matching the shell pattern `pattern` in this thread fail
// with `error`, `count` of them (after `passed` that work): a disk that fails part-way.
void FailReadsOf(const std::string& pattern, int error, int count = 1, int passed = 0);
// The next `count` kill calls of this thread that send `signal` are dropped: they answer success
// and nothing is sent, as to a process that does not end by it (in an uninterruptible sleep).
void DropKills(int signal, int count = 1);
// Renames onto `path` in this thread fail with `error` until disarmed (count -1) or counted out;
// answers how many were tried since.
void FailRenamesOnto(const std::filesystem::path& path, int error, int count = -1);
int RenamesTriedOnto();
// Looks at a name matching the shell pattern `pattern` (fstatat without following a link, the
// name as the call gives it) in this thread find another file there than the one there is,
// `count` of them: as if a writer of the folder gave the name to a new file before each look.
void MoveNamesOf(const std::string& pattern, int count);
// Every fault of this thread disarmed.
void ClearFaults();

}  // namespace kivo::callfaults
