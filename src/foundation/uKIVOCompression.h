#pragma once
// The compression framework: interfaces that compressors and decompressors implement, their base
// classes, two registries that find a back end by compression ID or by file extension, and the
// facade TKIVOCompression. The ZIP back end (uKIVOCompressionPkZip) registers itself at program
// start; it is the only back end (ID 1, ".ZIP").
//
// Ownership: compressor and decompressor objects are handed out as shared pointers and live as long
// as the caller keeps one. A callback is borrowed: it must outlive every object created with it.
// Nil callbacks are allowed everywhere.
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/AsciiText.h"
#include "platform/Exception.h"
#include "platform/MemoryStream.h"

namespace kivo::foundation {

// What a compressor or decompressor reports to its user while it works.
class IKIVOCompressionCallbackIntf {
 public:
  static constexpr const char* IID = "{BD4C5DFE-412B-4608-AB74-9D218F7018E6}";
  virtual ~IKIVOCompressionCallbackIntf() = default;
  // Progress 0..100 of the current archive operation; setting Cancel abandons the operation, which
  // then fails.
  virtual void CompressUpdateStatus(int Progress, const std::string& StatusMsg, bool& Cancel) = 0;
  virtual void CompressStart() = 0;
  // Called only after an operation has succeeded.
  virtual void CompressFinish() = 0;
};

class IKIVOCompressionCompressIntf {
 public:
  static constexpr const char* IID = "{BC804667-34F0-4F5E-9B68-2A625584974F}";
  virtual ~IKIVOCompressionCompressIntf() = default;
  virtual int GetCompressionID() const = 0;
  // Adds the files to the archive Filename (created when missing), each under its bare file name.
  virtual void AddFiles(const std::string& Filename, const std::vector<std::string>& Files) = 0;
  virtual void AddFile(const std::string& Filename, const std::string& FileToAdd) = 0;
  virtual void AddFilesToStream(const std::string& Filename, const std::vector<std::string>& Files,
                                platform::TMemoryStream* Stream) = 0;
  virtual void AddFileToStream(const std::string& Filename, const std::string& FileToAdd,
                               platform::TMemoryStream* Stream) = 0;
  // Adds the stream's whole content to the archive Filename as the entry FilenameOfStream.
  virtual void AddStream(const std::string& Filename, const std::string& FilenameOfStream,
                         platform::TMemoryStream* Stream) = 0;
  // Replaces CompStream with an archive that holds SrcStream's whole content as one entry.
  virtual void CompressStream(platform::TMemoryStream* SrcStream,
                              platform::TMemoryStream* CompStream) = 0;
};

class IKIVOCompressionDecompressIntf {
 public:
  static constexpr const char* IID = "{EAD49CC2-3EF1-4760-947E-75B875DB804A}";
  virtual ~IKIVOCompressionDecompressIntf() = default;
  virtual int GetCompressionID() const = 0;
  // Replaces Files with the stored names of the archive's entries, in archive order.
  virtual void ListFiles(const std::string& Filename, std::vector<std::string>* Files) = 0;
  // Extracts every entry below the folder ExtractTo.
  virtual void ExtractAll(const std::string& FileName, const std::string& ExtractTo) = 0;
  // Extracts the entries whose names match the mask FileToExtract below the folder ExtractTo.
  virtual void ExtractFile(const std::string& FileToExtract, const std::string& Filename,
                           const std::string& ExtractTo) = 0;
  // Replaces Stream's content with the entry FileToExtract; the position is 0 afterwards.
  virtual void ExtractFileToStream(const std::string& FileToExtract, const std::string& Filename,
                                   platform::TMemoryStream* Stream) = 0;
  // Replaces DecompStream with the content of the archive's first entry (empty for an archive
  // without entries).
  virtual void DecompressStream(platform::TMemoryStream* SrcStream,
                                platform::TMemoryStream* DecompStream) = 0;
  // Replaces the file DestFile with the entry FileToExtract, in bounded memory whatever the
  // entry's size: the form for documents that go on to a file anyway.
  virtual void ExtractFileToFile(const std::string& FileToExtract, const std::string& Filename,
                                 const std::string& DestFile) = 0;
};

// Common base of compressors and decompressors. Each concrete class also provides the static
// functions CompressionID(), CompressionFileExt() and IsDataThisType(); the class references below
// reach them without an instance.
class TKIVOCompressionHelper {
 public:
  explicit TKIVOCompressionHelper(IKIVOCompressionCallbackIntf* ACallback) : Callback(ACallback) {}
  virtual ~TKIVOCompressionHelper() = default;
  TKIVOCompressionHelper(const TKIVOCompressionHelper&) = delete;
  TKIVOCompressionHelper& operator=(const TKIVOCompressionHelper&) = delete;

  static bool IsDataThisType(const std::string& /*Filename*/) { return false; }

 protected:
  // Fails with "File does not exist: <name>" unless the name is an existing regular file.
  static void CheckFileExists(const std::string& Filename);
  static void CheckFilesExist(const std::vector<std::string>& Files);

  IKIVOCompressionCallbackIntf* Callback;  // borrowed; may be null
};

class TKIVOCompressionHelperCompress : public TKIVOCompressionHelper,
                                       public IKIVOCompressionCompressIntf {
 public:
  using TKIVOCompressionHelper::TKIVOCompressionHelper;

  // The base forms check that the named files exist; back ends call them first.
  void AddFiles(const std::string& Filename, const std::vector<std::string>& Files) override;
  void AddFilesToStream(const std::string& Filename, const std::vector<std::string>& Files,
                        platform::TMemoryStream* Stream) override;
  void AddFile(const std::string& Filename, const std::string& FileToAdd) override;
  void AddFileToStream(const std::string& Filename, const std::string& FileToAdd,
                       platform::TMemoryStream* Stream) override;
};

class TKIVOCompressionHelperDecompress : public TKIVOCompressionHelper,
                                         public IKIVOCompressionDecompressIntf {
 public:
  using TKIVOCompressionHelper::TKIVOCompressionHelper;
};

// Class references: what the registries hold. One instance per class, made by ClassOf<T>().
class TKIVOCompressionHelperClass {
 public:
  virtual ~TKIVOCompressionHelperClass() = default;
  virtual int CompressionID() const = 0;
  virtual std::string CompressionFileExt() const = 0;
  virtual bool IsDataThisType(const std::string& Filename) const = 0;
  virtual std::string ClassName() const = 0;
};

class TKIVOCompressionHelperCompressClass : public TKIVOCompressionHelperClass {
 public:
  virtual std::shared_ptr<IKIVOCompressionCompressIntf> Create(
      IKIVOCompressionCallbackIntf* ACallback) const = 0;
};

class TKIVOCompressionHelperDecompressClass : public TKIVOCompressionHelperClass {
 public:
  virtual std::shared_ptr<IKIVOCompressionDecompressIntf> Create(
      IKIVOCompressionCallbackIntf* ACallback) const = 0;
};

template <class T, class Base, class Intf>
class ClassRef final : public Base {
 public:
  int CompressionID() const override { return T::CompressionID(); }
  std::string CompressionFileExt() const override { return T::CompressionFileExt(); }
  bool IsDataThisType(const std::string& Filename) const override {
    return T::IsDataThisType(Filename);
  }
  std::string ClassName() const override { return T::ClassName(); }
  std::shared_ptr<Intf> Create(IKIVOCompressionCallbackIntf* ACallback) const override {
    return std::make_shared<T>(ACallback);
  }
};

template <class Base>
class ItemsOf {
 public:
  // Registers a class; registering the same class again changes nothing.
  void Add(const Base& cls) {
    std::lock_guard lock(mutex_);
    for (const Base* c : items_)
      if (c == &cls) return;
    items_.push_back(&cls);
  }
  // The first registered class with the ID, or null.
  const Base* FindByID(int CompressionID) const {
    std::lock_guard lock(mutex_);
    for (const Base* c : items_)
      if (c->CompressionID() == CompressionID) return c;
    return nullptr;
  }
  // The first registered class whose extension (with its dot) equals FileExt ignoring the case of
  // the letters a to z, or null.
  const Base* FindByFileExt(const std::string& FileExt) const;
  std::size_t Count() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<const Base*> items_;
};

template <class Base>
const Base* ItemsOf<Base>::FindByFileExt(const std::string& FileExt) const {
  std::lock_guard lock(mutex_);
  for (const Base* c : items_)
    if (platform::SameIgnoringAsciiCase(c->CompressionFileExt(), FileExt)) return c;
  return nullptr;
}

// ClassOf<TKIVOPkZipCompress>(): the class reference of a compressor or decompressor class.
template <class T>
const auto& ClassOf() {
  if constexpr (std::is_base_of_v<TKIVOCompressionHelperCompress, T>) {
    static const foundation::ClassRef<T, TKIVOCompressionHelperCompressClass,
                                      IKIVOCompressionCompressIntf>
        ref;
    return static_cast<const TKIVOCompressionHelperCompressClass&>(ref);
  } else {
    static_assert(std::is_base_of_v<TKIVOCompressionHelperDecompress, T>);
    static const foundation::ClassRef<T, TKIVOCompressionHelperDecompressClass,
                                      IKIVOCompressionDecompressIntf>
        ref;
    return static_cast<const TKIVOCompressionHelperDecompressClass&>(ref);
  }
}

class TKIVOCompressItems : public foundation::ItemsOf<TKIVOCompressionHelperCompressClass> {};
class TKIVODecompressItems : public foundation::ItemsOf<TKIVOCompressionHelperDecompressClass> {};

// The process-wide registries, created on first use (with the built-in back ends registered) and
// freed at program end.
TKIVOCompressItems& KIVOCompressItems();
TKIVODecompressItems& KIVODecompressItems();

// The facade: finds the back end for an ID or extension and hands out a new object of it.
class TKIVOCompression {
 public:
  // Null when no class has the ID.
  std::shared_ptr<IKIVOCompressionCompressIntf> GetCompressIntf(
      int CompressionID, IKIVOCompressionCallbackIntf* ACallback = nullptr) const;
  std::shared_ptr<IKIVOCompressionDecompressIntf> GetDecompressIntf(
      int CompressionID, IKIVOCompressionCallbackIntf* ACallback = nullptr) const;
  // By extension with its dot (".ZIP", any case); fails with "Could not find compression with ext:
  // " and the extension when no class has it.
  std::shared_ptr<IKIVOCompressionCompressIntf> GetCompressIntf(
      const std::string& FileExt, IKIVOCompressionCallbackIntf* ACallback = nullptr) const;
  std::shared_ptr<IKIVOCompressionDecompressIntf> GetDecompressIntf(
      const std::string& FileExt, IKIVOCompressionCallbackIntf* ACallback = nullptr) const;

  // One-entry forms. ACallback is not passed on: the back end runs without a callback. With an ID
  // that no class has nothing happens and the output stream keeps its content.
  void CompressStream(platform::TMemoryStream* SrcStream, platform::TMemoryStream* CompStream,
                      int CompressionID, IKIVOCompressionCallbackIntf* ACallback = nullptr) const;
  void DecompressStream(platform::TMemoryStream* SrcStream, platform::TMemoryStream* DecompStream,
                        int CompressionID, IKIVOCompressionCallbackIntf* ACallback = nullptr) const;
};

}  // namespace kivo::foundation
