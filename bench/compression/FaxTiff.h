#pragma once
// A synthetic fax document for benchmarks: Group 4 pages of 1728 x 2255 at 204 x 196 dpi with
// lines of text-like marks, as many pages as it takes to reach the wanted size.
#include <cstddef>
#include <filesystem>
#include <string>

namespace kivo {

namespace benchfax {

// Writes the TIFF and returns its size in bytes (at least minBytes).
std::size_t WriteFaxTiff(const std::filesystem::path& path, std::size_t minBytes = 1 << 20);
std::string ReadAll(const std::filesystem::path& path);

}  // namespace benchfax

}  // namespace kivo
