#pragma once
// Replacing a file whole, so that a crash or a full disk never leaves it half-written.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>

namespace kivo::platform {

// Writes `content` to a new temporary file in the same folder, flushes it to disk, renames it over
// `file` and flushes the folder. The new file gets `mode` when given; otherwise the mode of the
// file it replaces, or 0600 for a file that did not exist. On failure the old file is untouched,
// no temporary file is left, and an Exception names the file, the step and the system's reason.
// Temporary files that earlier writers of the file left behind (a writer killed before its
// rename) are removed first; one still being written is recognised by its lock and kept.
void ReplaceFileContents(const std::filesystem::path& file, std::string_view content,
                         std::optional<mode_t> mode = std::nullopt);

// Removes the temporary files that killed writers of `file` left ("<file>.~" and 6 letters or
// digits, no writer's lock held); ReplaceFileContents does it first, a reader may do it on open.
// A folder that cannot be listed (other than a missing one) raises ESystemCallFailed and nothing
// is removed.
void RemoveStaleTemporaries(const std::filesystem::path& file);

}  // namespace kivo::platform
