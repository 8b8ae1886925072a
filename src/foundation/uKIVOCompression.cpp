/*
 * Holds the two process-wide back-end registries and the facade that picks a back end from them.
 * Both registries live in one function-local static, whose constructor registers the built-in back
 * ends. As a result, the first call to either accessor already finds them filled. The facade finds
 * a class by ID or by extension and creates a fresh object with the caller's callback, and the
 * one-entry stream forms pass their work to that object.
 */
#include "foundation/uKIVOCompression.h"

#include <filesystem>

#include "foundation/uKIVOLogger.h"

namespace kivo::foundation {

using namespace kivo::platform;

// Defined by the ZIP back end. Naming it here keeps the linker from dropping the back end's unit
// out of the static library when no caller names a ZIP class directly.
void RegisterBuiltInBackEnds(TKIVOCompressItems& compress, TKIVODecompressItems& decompress);

namespace {

struct Registries {
  TKIVOCompressItems compress;
  TKIVODecompressItems decompress;
  // Registration runs inside the constructor, so both registries are filled before either accessor
  // returns.
  Registries() { RegisterBuiltInBackEnds(compress, decompress); }
};

Registries& TheRegistries() {
  // A function-local static is created on first call (thread-safe since C++11) and destroyed at
  // program end.
  static Registries registries;
  return registries;
}

}  // namespace

TKIVOCompressItems& KIVOCompressItems() {
  return foundation::TheRegistries().compress;
}
TKIVODecompressItems& KIVODecompressItems() {
  return foundation::TheRegistries().decompress;
}

// is_regular_file with ec returns false on any error, so a missing name, a folder and a path that
// cannot be examined all fail the same way.
void TKIVOCompressionHelper::CheckFileExists(const std::string& Filename) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(Filename, ec))
    throw Exception("File does not exist: " + Filename);
}

void TKIVOCompressionHelper::CheckFilesExist(const std::vector<std::string>& Files) {
  // Stops at the first missing file; the files after it are not checked.
  for (const auto& f : Files) CheckFileExists(f);
}

void TKIVOCompressionHelperCompress::AddFiles(const std::string&,
                                              const std::vector<std::string>& Files) {
  // The archive name is ignored here; only the input files are checked.
  CheckFilesExist(Files);
}

void TKIVOCompressionHelperCompress::AddFilesToStream(const std::string&,
                                                      const std::vector<std::string>& Files,
                                                      TMemoryStream*) {
  CheckFilesExist(Files);
}

void TKIVOCompressionHelperCompress::AddFile(const std::string&, const std::string& FileToAdd) {
  CheckFileExists(FileToAdd);
}

void TKIVOCompressionHelperCompress::AddFileToStream(const std::string&,
                                                     const std::string& FileToAdd, TMemoryStream*) {
  CheckFileExists(FileToAdd);
}

std::shared_ptr<IKIVOCompressionCompressIntf> TKIVOCompression::GetCompressIntf(
    int CompressionID, IKIVOCompressionCallbackIntf* ACallback) const {
  KIVO_TRACE("TKIVOCompression.GetCompressIntf");
  KIVOLog().SendValue("CompressionID", CompressionID);
  // An unknown ID yields null rather than throwing; for example, ID 2 gives null when only the ZIP
  // back end (ID 1) is registered.
  const auto* cls = KIVOCompressItems().FindByID(CompressionID);
  return cls ? cls->Create(ACallback) : nullptr;
}

std::shared_ptr<IKIVOCompressionDecompressIntf> TKIVOCompression::GetDecompressIntf(
    int CompressionID, IKIVOCompressionCallbackIntf* ACallback) const {
  KIVO_TRACE("TKIVOCompression.GetDecompressIntf");
  KIVOLog().SendValue("CompressionID", CompressionID);
  const auto* cls = KIVODecompressItems().FindByID(CompressionID);
  return cls ? cls->Create(ACallback) : nullptr;
}

std::shared_ptr<IKIVOCompressionCompressIntf> TKIVOCompression::GetCompressIntf(
    const std::string& FileExt, IKIVOCompressionCallbackIntf* ACallback) const {
  const auto* cls = KIVOCompressItems().FindByFileExt(FileExt);
  // The extension forms throw where the ID forms return null. After a match, the lookup is
  // repeated by the class's ID, so that ID's first registered class is the one created.
  if (!cls) throw Exception("Could not find compression with ext: " + FileExt);
  return GetCompressIntf(cls->CompressionID(), ACallback);
}

std::shared_ptr<IKIVOCompressionDecompressIntf> TKIVOCompression::GetDecompressIntf(
    const std::string& FileExt, IKIVOCompressionCallbackIntf* ACallback) const {
  const auto* cls = KIVODecompressItems().FindByFileExt(FileExt);
  if (!cls) throw Exception("Could not find compression with ext: " + FileExt);
  return GetDecompressIntf(cls->CompressionID(), ACallback);
}

void TKIVOCompression::CompressStream(TMemoryStream* SrcStream, TMemoryStream* CompStream,
                                      int CompressionID, IKIVOCompressionCallbackIntf*) const {
  KIVO_TRACE("TKIVOCompression.CompressStream");
  // An unknown ID gives a null interface, and then nothing happens and CompStream is left as it
  // was. The callback parameter is unused, and nullptr is passed instead.
  if (auto intf = GetCompressIntf(CompressionID, nullptr))
    intf->CompressStream(SrcStream, CompStream);
}

void TKIVOCompression::DecompressStream(TMemoryStream* SrcStream, TMemoryStream* DecompStream,
                                        int CompressionID, IKIVOCompressionCallbackIntf*) const {
  KIVO_TRACE("TKIVOCompression.DecompressStream");
  // Same as CompressStream: an unknown ID leaves DecompStream untouched.
  if (auto intf = GetDecompressIntf(CompressionID, nullptr))
    intf->DecompressStream(SrcStream, DecompStream);
}

}  // namespace kivo::foundation
