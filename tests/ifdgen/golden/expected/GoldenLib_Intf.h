// Generated from GoldenLib.ifd by tools/ifdgen; do not edit.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "uROArray.h"
#include "uROEvents.h"
#include "uROException.h"
#include "uROProxy.h"
#include "uROServer.h"
#include "uROTypes.h"

// The library literal that every call and event of this unit carries.
inline constexpr const char* GoldenLib_LibraryName = "GoldenLib";

class TGoldBase;
class TGoldItem;
class TGoldTags;
class TGoldItems;

enum class TGoldState : std::int32_t { gsOff, gsOn };
extern const TROEnumInfo TGoldState_Info;

class TGoldBase : public TROComplexType {
 public:
  static const TROTypeInfo ClassInfo;
  const TROTypeInfo& ClassType() const override { return ClassInfo; }
  TGoldBase();
  ~TGoldBase() override;
  std::int32_t Zeta() const { return FZeta; }
  void SetZeta(std::int32_t Value) { FZeta = Value; }

  void Assign(const TROComplexType& Source) override;
  void ReadComplex(TROSerializer& Serializer) override;
  void WriteComplex(TROSerializer& Serializer) const override;
  std::optional<TROVariant> GetFieldValue(std::string_view Name) const override;

 protected:
  std::int32_t FZeta{0};
};

class TGoldItem : public TGoldBase {
 public:
  static const TROTypeInfo ClassInfo;
  const TROTypeInfo& ClassType() const override { return ClassInfo; }
  TGoldItem();
  ~TGoldItem() override;
  const std::string& Name() const { return FName; }
  void SetName(std::string Value) { FName = std::move(Value); }
  bool alpha() const { return Falpha; }
  void Setalpha(bool Value) { Falpha = Value; }
  TGoldState State() const { return FState; }
  void SetState(TGoldState Value) { FState = Value; }
  // Created on first access.
  TROBinaryMemoryStream& Data() const;
  void SetData(std::unique_ptr<TROBinaryMemoryStream> Value) { FData = std::move(Value); }
  // Created on first access.
  TGoldTags& Tags() const;
  void SetTags(std::unique_ptr<TGoldTags> Value) { FTags = std::move(Value); }

  void Assign(const TROComplexType& Source) override;
  void ReadComplex(TROSerializer& Serializer) override;
  void WriteComplex(TROSerializer& Serializer) const override;
  std::optional<TROVariant> GetFieldValue(std::string_view Name) const override;

 protected:
  std::string FName{};
  bool Falpha{false};
  TGoldState FState{};
  mutable std::unique_ptr<TROBinaryMemoryStream> FData;
  mutable std::unique_ptr<TGoldTags> FTags;
};

class TGoldTags final : public TROScalarArray<TROUnicodeStringElement> {
 public:
  static const TROTypeInfo ClassInfo;
  const TROTypeInfo& ClassType() const override { return ClassInfo; }
};

class TGoldItems final : public TRORecordArray<TGoldItem> {
 public:
  static const TROTypeInfo ClassInfo;
  const TROTypeInfo& ClassType() const override { return ClassInfo; }
};

class EGoldFailed : public EROException {
 public:
  static const TROExceptionInfo ClassInfo;
  const TROExceptionInfo& ClassType() const override { return ClassInfo; }
  explicit EGoldFailed(const std::string& Message, std::int32_t Code = {});
  std::int32_t Code() const { return FCode; }
  void SetCode(std::int32_t Value) { FCode = Value; }
  void ReadException(TROSerializer& Serializer) override;
  void WriteException(TROSerializer& Serializer) const override;
  [[noreturn]] void Raise() const override { throw *this; }

 protected:
  std::int32_t FCode{0};
};

// Service "GoldSvc"; GUID {FA43C96F-FC69-5AFB-9F27-930E55AC3CE3}.
class IGoldSvc {
 public:
  static constexpr TROGuid IID = TROGuid{{0x6F, 0xC9, 0x43, 0xFA, 0x69, 0xFC, 0xFB, 0x5A, 0x9F, 0x27, 0x93, 0x0E, 0x55, 0xAC, 0x3C, 0xE3}};
  virtual ~IGoldSvc() = default;
  virtual std::unique_ptr<TGoldItem> Get(const std::string& Key, bool& Found) = 0;
  virtual void Ping() = 0;
};

// Service "GoldAliasSvc"; GUID {759B8AF7-324E-525A-861D-9F6B46BF495F}.
class IGoldAliasSvc : public virtual IGoldSvc {
 public:
  static constexpr TROGuid IID = TROGuid{{0xF7, 0x8A, 0x9B, 0x75, 0x4E, 0x32, 0x5A, 0x52, 0x86, 0x1D, 0x9F, 0x6B, 0x46, 0xBF, 0x49, 0x5F}};
};

class TGoldSvc_Proxy : public TROProxy, public virtual IGoldSvc {
 public:
  using TROProxy::TROProxy;
  static std::unique_ptr<TROProxy> CreateProxy(TROBinMessage& Message, IROTransportChannel& Channel);
  std::string_view DefaultInterfaceName() const override { return "GoldSvc"; }
  std::unique_ptr<TGoldItem> Get(const std::string& Key, bool& Found) override;
  void Ping() override;
};

class TGoldAliasSvc_Proxy : public TGoldSvc_Proxy, public virtual IGoldAliasSvc {
 public:
  using TGoldSvc_Proxy::TGoldSvc_Proxy;
  static std::unique_ptr<TROProxy> CreateProxy(TROBinMessage& Message, IROTransportChannel& Channel);
  std::string_view DefaultInterfaceName() const override { return "GoldAliasSvc"; }
};

// Serves IGoldSvc (inherited operations included) on a TROServer under ServiceName;
// Impl is borrowed and must outlive the registration.
class TGoldSvc_Invoker {
 public:
  static void Register(TROServer& Server, IGoldSvc& Impl,
                       std::string_view ServiceName = "GoldSvc");
};

// Serves IGoldAliasSvc (inherited operations included) on a TROServer under ServiceName;
// Impl is borrowed and must outlive the registration.
class TGoldAliasSvc_Invoker {
 public:
  static void Register(TROServer& Server, IGoldAliasSvc& Impl,
                       std::string_view ServiceName = "GoldAliasSvc");
};

// Event sink "GoldEvt"; GUID {DEE4B673-68EB-581E-A7A6-AB0432713378}.
class IGoldEvt : public virtual IROEventSink {
 public:
  static constexpr TROGuid IID = TROGuid{{0x73, 0xB6, 0xE4, 0xDE, 0xEB, 0x68, 0x1E, 0x58, 0xA7, 0xA6, 0xAB, 0x04, 0x32, 0x71, 0x33, 0x78}};
  virtual void Changed(const TGoldItem* Item) = 0;
};

class IGoldEvt_Writer {
 public:
  static constexpr TROGuid IID = IGoldEvt::IID;
  virtual ~IGoldEvt_Writer() = default;
  virtual void Changed(const TROGuid& Sender, const TGoldItem* Item) = 0;
};

// Used by a server only.
class TGoldEvt_Writer final : public TROEventWriter, public IGoldEvt_Writer {
 public:
  using TROEventWriter::TROEventWriter;
  static std::unique_ptr<TROEventWriter> CreateWriter(IROEventRepository& Repository);
  void Changed(const TROGuid& Sender, const TGoldItem* Item) override;
};

class TGoldEvt_Invoker final : public TROEventInvoker {
 public:
  static const TROInvokerInfo ClassInfo;
  bool Invoke(std::string_view EventName, TROSerializer& Message, IROEventSink& Target) override;
  void Invoke_Changed(TROSerializer& Message, IROEventSink& Target);
};

// Registers the unit's classes with the runtime; runs once however often it is called
// (a nesting counter), before any call or event.
void GoldenLib_Intf_Initialize();
// Removes the registrations, in the same order, when the counter returns to zero.
void GoldenLib_Intf_Finalize();
