#pragma once
// SHA-256 digests as small hexadecimal digits (64 of them), the form the journal, the refused
// update record and the update manifest's check keep them in.
#include <filesystem>
#include <string>
#include <string_view>

namespace kivo::foundation {

// SHA-256 of Data; raises Exception when the digest cannot be computed.
std::string Sha256Hex(std::string_view Data);

// SHA-256 of a file's bytes, read in pieces (a file of any size in bounded memory); raises
// Exception "Cannot read <file>" when it cannot be opened or read.
std::string FileSha256Hex(const std::filesystem::path& File);

}  // namespace kivo::foundation
