// Generated from GoldenLib.ifd by tools/ifdgen; do not edit.
#include "GoldenLib_Intf.h"

#include <mutex>

static const char* const TGoldState_Values[] = {"gsOff", "gsOn"};
const TROEnumInfo TGoldState_Info{"TGoldState", TGoldState_Values};

// ---- TGoldBase

const TROTypeInfo TGoldBase::ClassInfo{"TGoldBase", nullptr, &TROCreateInstance<TGoldBase>, TROTypeKind::Record};

TGoldBase::TGoldBase() = default;
TGoldBase::~TGoldBase() = default;

void TGoldBase::Assign(const TROComplexType& Source) {
  TROComplexType::Assign(Source);
  if (!Source.ClassType().InheritsFrom(ClassInfo)) return;
  const auto& src = static_cast<const TGoldBase&>(Source);
  FZeta = src.FZeta;
}

void TGoldBase::ReadComplex(TROSerializer& Serializer) {
  if (Serializer.RecordStrictOrder()) {
    FZeta = Serializer.ReadInteger("Zeta");
    return;
  }
  FZeta = Serializer.ReadInteger("Zeta");
}

void TGoldBase::WriteComplex(TROSerializer& Serializer) const {
  if (Serializer.RecordStrictOrder()) {
    Serializer.ChangeClass(ClassInfo);
    Serializer.WriteInteger("Zeta", FZeta);
    return;
  }
  Serializer.WriteInteger("Zeta", FZeta);
}

std::optional<TROVariant> TGoldBase::GetFieldValue(std::string_view Name) const {
  if (Name == "Zeta") return TROVariant::FromInteger(FZeta);
  return TROComplexType::GetFieldValue(Name);
}

// ---- TGoldItem

const TROTypeInfo TGoldItem::ClassInfo{"TGoldItem", &TGoldBase::ClassInfo, &TROCreateInstance<TGoldItem>, TROTypeKind::Record};

TGoldItem::TGoldItem() = default;
TGoldItem::~TGoldItem() = default;

TROBinaryMemoryStream& TGoldItem::Data() const {
  if (!FData) FData = std::make_unique<TROBinaryMemoryStream>();
  return *FData;
}

TGoldTags& TGoldItem::Tags() const {
  if (!FTags) FTags = std::make_unique<TGoldTags>();
  return *FTags;
}

void TGoldItem::Assign(const TROComplexType& Source) {
  TGoldBase::Assign(Source);
  if (!Source.ClassType().InheritsFrom(ClassInfo)) return;
  const auto& src = static_cast<const TGoldItem&>(Source);
  FName = src.FName;
  Falpha = src.Falpha;
  FState = src.FState;
  Data().Assign(src.Data());
  Tags().Assign(src.Tags());
}

void TGoldItem::ReadComplex(TROSerializer& Serializer) {
  if (Serializer.RecordStrictOrder()) {
    TGoldBase::ReadComplex(Serializer);
    FName = Serializer.ReadAnsiString("Name");
    Falpha = Serializer.ReadBoolean("alpha");
    FState = static_cast<TGoldState>(Serializer.ReadEnumerated("State", TGoldState_Info));
    FData = Serializer.ReadBinary("Data");
    FTags = Serializer.ReadArrayAs<TGoldTags>("Tags", std::move(FTags));
    return;
  }
  Falpha = Serializer.ReadBoolean("alpha");
  FData = Serializer.ReadBinary("Data");
  FName = Serializer.ReadAnsiString("Name");
  FState = static_cast<TGoldState>(Serializer.ReadEnumerated("State", TGoldState_Info));
  FTags = Serializer.ReadArrayAs<TGoldTags>("Tags", std::move(FTags));
  FZeta = Serializer.ReadInteger("Zeta");
}

void TGoldItem::WriteComplex(TROSerializer& Serializer) const {
  if (Serializer.RecordStrictOrder()) {
    TGoldBase::WriteComplex(Serializer);
    Serializer.ChangeClass(ClassInfo);
    Serializer.WriteAnsiString("Name", FName);
    Serializer.WriteBoolean("alpha", Falpha);
    Serializer.WriteEnumerated("State", TGoldState_Info, static_cast<std::int32_t>(FState));
    Serializer.WriteBinary("Data", &Data());
    Serializer.WriteArray("Tags", &Tags(), TGoldTags::ClassInfo);
    return;
  }
  Serializer.WriteBoolean("alpha", Falpha);
  Serializer.WriteBinary("Data", &Data());
  Serializer.WriteAnsiString("Name", FName);
  Serializer.WriteEnumerated("State", TGoldState_Info, static_cast<std::int32_t>(FState));
  Serializer.WriteArray("Tags", &Tags(), TGoldTags::ClassInfo);
  Serializer.WriteInteger("Zeta", FZeta);
}

std::optional<TROVariant> TGoldItem::GetFieldValue(std::string_view Name) const {
  if (Name == "Name") return TROVariant::FromText(FName);
  if (Name == "alpha") return TROVariant::FromBoolean(Falpha);
  if (Name == "State") return TROVariant::FromInteger(static_cast<std::int32_t>(FState));
  return TGoldBase::GetFieldValue(Name);
}

const TROTypeInfo TGoldTags::ClassInfo{"TGoldTags", nullptr, &TROCreateInstance<TGoldTags>, TROTypeKind::Array};

const TROTypeInfo TGoldItems::ClassInfo{"TGoldItems", nullptr, &TROCreateInstance<TGoldItems>, TROTypeKind::Array};

// ---- EGoldFailed

const TROExceptionInfo EGoldFailed::ClassInfo{"EGoldFailed", &EROException::ClassInfo, &TROCreateException<EGoldFailed>};

EGoldFailed::EGoldFailed(const std::string& Message, std::int32_t Code)
    : EROException(Message), FCode(std::move(Code)) {}

void EGoldFailed::ReadException(TROSerializer& Serializer) {
  FCode = Serializer.ReadInteger("Code");
}

void EGoldFailed::WriteException(TROSerializer& Serializer) const {
  Serializer.WriteInteger("Code", FCode);
}

// ---- TGoldSvc_Proxy

std::unique_ptr<TROProxy> TGoldSvc_Proxy::CreateProxy(TROBinMessage& Message, IROTransportChannel& Channel) {
  return std::make_unique<TGoldSvc_Proxy>(Message, Channel);
}

std::unique_ptr<TGoldItem> TGoldSvc_Proxy::Get(const std::string& Key, bool& Found) {
  TCall call(*this, GoldenLib_LibraryName, "Get");
  call.Request().WriteAnsiString("Key", Key);
  call.Dispatch();
  auto Result = call.Reply().ReadStructAs<TGoldItem>("Result");
  Found = call.Reply().ReadBoolean("Found");
  return Result;
}

void TGoldSvc_Proxy::Ping() {
  TCall call(*this, GoldenLib_LibraryName, "Ping");
  call.Dispatch();
}

// ---- TGoldAliasSvc_Proxy

std::unique_ptr<TROProxy> TGoldAliasSvc_Proxy::CreateProxy(TROBinMessage& Message, IROTransportChannel& Channel) {
  return std::make_unique<TGoldAliasSvc_Proxy>(Message, Channel);
}

void TGoldSvc_Invoker::Register(TROServer& Server, IGoldSvc& Impl, std::string_view ServiceName) {
  Server.AddOperation(GoldenLib_LibraryName, ServiceName, "Get",
                      [&Impl](TROSerializer& Request, TROSerializer& Reply) {
        auto Key = Request.ReadAnsiString("Key");
        bool Found{};
        auto Result = Impl.Get(Key, Found);
        Reply.WriteStruct("Result", Result.get(), TGoldItem::ClassInfo);
        Reply.WriteBoolean("Found", Found);
                      });
  Server.AddOperation(GoldenLib_LibraryName, ServiceName, "Ping",
                      [&Impl](TROSerializer& Request, TROSerializer& Reply) {
        (void)Reply;
        (void)Request;
        Impl.Ping();
                      });
}

void TGoldAliasSvc_Invoker::Register(TROServer& Server, IGoldAliasSvc& Impl, std::string_view ServiceName) {
  TGoldSvc_Invoker::Register(Server, Impl, ServiceName);
}

// ---- GoldEvt

std::unique_ptr<TROEventWriter> TGoldEvt_Writer::CreateWriter(IROEventRepository& Repository) {
  return std::make_unique<TGoldEvt_Writer>(Repository);
}

void TGoldEvt_Writer::Changed(const TROGuid& Sender, const TGoldItem* Item) {
  TEvent event(*this, Sender, GoldenLib_LibraryName, "GoldEvt", "Changed");
  event.Params().WriteStruct("Item", Item, TGoldItem::ClassInfo);
  event.Send();
}

static std::unique_ptr<TROEventInvoker> CreateTGoldEvt_Invoker() {
  return std::make_unique<TGoldEvt_Invoker>();
}
const TROInvokerInfo TGoldEvt_Invoker::ClassInfo{"GoldEvt", &IGoldEvt::IID, &CreateTGoldEvt_Invoker};

bool TGoldEvt_Invoker::Invoke(std::string_view EventName, TROSerializer& Message, IROEventSink& Target) {
  if (ROSameText(EventName, "Changed")) {
    Invoke_Changed(Message, Target);
    return true;
  }
  return false;
}

// The objects read here are freed when this returns, also when the handler throws.
void TGoldEvt_Invoker::Invoke_Changed(TROSerializer& Message, IROEventSink& Target) {
  auto Item = Message.ReadStructAs<TGoldItem>("Item");
  ROSinkCast<IGoldEvt>(Target).Changed(Item.get());
}

// ---- registration

namespace {
std::mutex gGoldenLib_IntfMutex;
int gGoldenLib_IntfCount = 0;
}  // namespace

void GoldenLib_Intf_Initialize() {
  std::lock_guard lock(gGoldenLib_IntfMutex);
  if (gGoldenLib_IntfCount++ != 0) return;
  RegisterROClass(TGoldItem::ClassInfo);
  RegisterROClass(TGoldBase::ClassInfo);
  RegisterROClass(TGoldTags::ClassInfo);
  RegisterROClass(TGoldItems::ClassInfo);
  RegisterExceptionClass(EGoldFailed::ClassInfo);
  RegisterProxyClass(IGoldSvc::IID, &TGoldSvc_Proxy::CreateProxy);
  RegisterProxyClass(IGoldAliasSvc::IID, &TGoldAliasSvc_Proxy::CreateProxy);
  RegisterEventWriterClass(IGoldEvt::IID, &TGoldEvt_Writer::CreateWriter);
  RegisterEventInvokerClass("GoldEvt", TGoldEvt_Invoker::ClassInfo);
  RegisterEnumeration(TGoldState_Info);
  RegisterEnumMapping("TGoldState", "gsOff", "gsOff");
  RegisterEnumMapping("TGoldState", "gsOn", "gsOn");
}

void GoldenLib_Intf_Finalize() {
  std::lock_guard lock(gGoldenLib_IntfMutex);
  if (gGoldenLib_IntfCount == 0 || --gGoldenLib_IntfCount != 0) return;
  UnregisterROClass(TGoldItem::ClassInfo);
  UnregisterROClass(TGoldBase::ClassInfo);
  UnregisterROClass(TGoldTags::ClassInfo);
  UnregisterROClass(TGoldItems::ClassInfo);
  UnregisterExceptionClass(EGoldFailed::ClassInfo);
  UnregisterProxyClass(IGoldSvc::IID);
  UnregisterProxyClass(IGoldAliasSvc::IID);
  UnregisterEventWriterClass(IGoldEvt::IID);
  UnregisterEventInvokerClass("GoldEvt");
  UnregisterEnumMappings("TGoldState");
  UnregisterEnumeration("TGoldState");
}
