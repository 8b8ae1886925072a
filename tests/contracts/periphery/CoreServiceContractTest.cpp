// The core library's services and sinks over the real runtime: every interface binds to a proxy
// that sends its own service name, each kind of operation carries the literal of the library that
// declares it, request bodies and reply values go in the declared order, and the two sinks
// deliver their events.
#include <functional>
#include <set>
#include <stdexcept>

#include "PeripheryFixture.h"
#include "interfaces/CVSvrCore_Intf.h"

using namespace kivo;
using namespace kivo::remoting;
using namespace kivo::interfaces;

namespace {

// The fixture adds nothing to PeripheryTest; the service and canned reply used in the bodies come
// from it.
class CoreServices : public PeripheryTest {};

// A UTF-16 text of ASCII characters: code-unit count, then the code units.
TROBytes W(std::string_view ascii) {
  // Only the low count byte is set, so the helper holds for texts of at most 255 characters; "X"
  // gives 01 00 00 00 58 00.
  TROBytes out{static_cast<std::uint8_t>(ascii.size()), 0, 0, 0};
  for (char c : ascii) out.insert(out.end(), {static_cast<std::uint8_t>(c), 0});
  return out;
}

// One row per service interface: the name the CORE macro turns into text, the interface ID for the
// proxy lookup, and a function that binds the proxy.
struct Bound {
  const char* name;
  TROGuid iid;
  std::function<std::string(const TRORemoteService&)> sends;  // the interface name it sends
};

// Binds I and answers the interface name the proxy sends.
#define CORE(S)                                                              \
  Bound {                                                                    \
#S, I##S::IID, [](const TRORemoteService& s) {                             \
      auto proxy = s.As<I##S>();                                               \
      return std::string(dynamic_cast<const TROProxy&>(*proxy).InterfaceName()); \
    } \
  }

// Every service interface of the unit, in the order it registers them.
const Bound kCoreServices[] = {
    CORE(EDIClientSvc),
    CORE(PatientSvc),
    CORE(DoctorSvc),
    CORE(TmpFileStorageSvc),
    CORE(ClientUpdateSvc),
    CORE(ServerAutoUpdateSvc),
    CORE(ServerToClientFileTransferQueueSvc),
    CORE(WhatsNewSvc),
    CORE(EventSvc),
    CORE(GeneralServerSvc),
    CORE(LongProcessQueueSvc),
    CORE(ImportSvc),
    CORE(LoginSvc),
    CORE(LoginPostSvc),
    CORE(ObjManSvc),
    CORE(ReportsCoreSvc),
    CORE(UpdServerToClientFileTransferQueueSvc),
    CORE(EDIClientRegisterSvc),
    CORE(InitialSetupSvc),
    CORE(PatientAlertSvc),
    CORE(DatabaseAdminSvc),
    CORE(FacilitiesSvc),
    CORE(LocationsSvc),
    CORE(EDITransSvc),
    CORE(SessionAdminSvc),
    CORE(ObjManAdminSvc),
    CORE(EDIProfileSvc),
    CORE(MailMergeSvc),
    CORE(UnitSvc),
    CORE(InsuranceSvc),
    CORE(LegacySvc),
    CORE(SearchIndexAdminSvc),
    CORE(MailMergeCriteriaCoreSvc),
    CORE(ImageRepositorySvc),
    CORE(ChatSvc),
    CORE(ZipcodeSvc),
    CORE(FeeScheduleSvc),
    CORE(EDIClientAdminSvc),
    CORE(EDIFileSvc),
    CORE(SQLDirectSvc),
    CORE(EligibilitySvc),
    CORE(ProcedureSvc),
    CORE(LogSvc),
    CORE(DiagnosticToolsSvc),
    CORE(EDIQueueSvc),
    CORE(DataMiningSvc),
    CORE(UserAuthenticationAdminSvc),
    CORE(WebConnectorRegisterSvc),
    CORE(WebConnectorSvc),
    CORE(WebConnectorAdminSvc),
    CORE(WorkflowSvc),
    CORE(ContactSvc),
    CORE(SelectDataSvc),
    CORE(EmployerSvc),
    CORE(PayorIDGroupSvc),
    CORE(DropDownSvc),
    CORE(DiagnosisSvc),
    CORE(POSTOSSvc),
    CORE(SuperbillSvc),
    CORE(PharmacySvc),
    CORE(TasksSvc),
    CORE(LegacyDataSvc),
    CORE(ReferLocationSvc),
    CORE(MeaningfulUseSvc),
    CORE(WebPatientsSvc),
    CORE(ProfilingSvc),
    CORE(ItemsSvc),
    CORE(PharmacyMasterSvc),
    CORE(CloudAdminSvc),
    CORE(FeedSvc),
    CORE(NotificationsSvc),
    CORE(PatientPharmacySvc),
    CORE(WebConnectorPatientMessageSvc),
    CORE(WebConnectorDoctorSvc),
};

TEST_F(CoreServices, EveryInterfaceBindsToAProxySendingItsOwnName) {
  // A fixed count makes an interface added to or dropped from the table fail to compile.
  static_assert(std::size(kCoreServices) == 74);
  for (const auto& b : kCoreServices) {
    SCOPED_TRACE(b.name);
    // A proxy class must be registered under the interface ID before the binding is tried.
    ASSERT_NE(FindProxyClass(b.iid), nullptr);
    EXPECT_EQ(b.sends(service), b.name);
  }
  // A framework service and the core's rename of it are different proxies with their own names.
  auto chat = service.As<IKIVOChatSvc>();
  auto renamed = service.As<IChatSvc>();
  EXPECT_EQ(dynamic_cast<const TROProxy&>(*chat).InterfaceName(), "KIVOChatSvc");
  EXPECT_EQ(dynamic_cast<const TROProxy&>(*renamed).InterfaceName(), "ChatSvc");
  // Different dynamic types, shown by comparing their typeid names.
  EXPECT_EQ(typeid(*chat).name() == typeid(*renamed).name(), false);
}

TEST_F(CoreServices, EachKindOfOperationCarriesItsDeclaringLibrary) {
  struct Case {
    std::function<void(const TRORemoteService&)> call;
    // Library, interface and operation the request must carry.
    TROMessageNames names;
  };
  const Case cases[] = {
      // An own operation directly on the proxy base, and one of a data service.
      {[](auto& s) { s.template As<ILoginSvc>()->VersionCheck("7"); },
       {"CVSvrCore", "LoginSvc", "VersionCheck"}},
      {[](auto& s) { s.template As<IPatientSvc>()->LegacyADTUpdate(1); },
       {"CVSvrCore", "PatientSvc", "LegacyADTUpdate"}},
      {[](auto& s) { s.template As<IInsuranceSvc>()->LegacyADTUpdate(1); },
       {"CVSvrCore", "InsuranceSvc", "LegacyADTUpdate"}},
      // The data-access pack's operations under the derived service's name.
      {[](auto& s) { s.template As<IPatientSvc>()->GetData(nullptr, nullptr); },
       {"DataAbstract4", "PatientSvc", "GetData"}},
      {[](auto& s) { s.template As<ILogSvc>()->GetSchema(""); },
       {"DataAbstract4", "LogSvc", "GetSchema"}},
      // Renames keep the base's library.
      {[](auto& s) { s.template As<IEventSvc>()->SyncEventIDs(nullptr); },
       {"KIVOServerSharedLib", "EventSvc", "SyncEventIDs"}},
      {[](auto& s) { s.template As<ISessionAdminSvc>()->GetSessions(); },
       {"KIVOServerAdminLib", "SessionAdminSvc", "GetSessions"}},
      {[](auto& s) { s.template As<ITmpFileStorageSvc>()->DeleteFile("F"); },
       {"KIVOServerFileTransferLib", "TmpFileStorageSvc", "DeleteFile"}},
      // Three levels: the pack's operations, the framework's, none of the core's own.
      {[](auto& s) { s.template As<ISQLDirectSvc>()->GetData(nullptr, nullptr); },
       {"DataAbstract4", "SQLDirectSvc", "GetData"}},
      {[](auto& s) { s.template As<ISQLDirectSvc>()->ExecuteSQLCommand("x"); },
       {"KIVOServerSQLDirectLib", "SQLDirectSvc", "ExecuteSQLCommand"}},
      {[](auto& s) { s.template As<IWorkflowSvc>()->GetData(nullptr, nullptr); },
       {"DataAbstract4", "WorkflowSvc", "GetData"}},
      // A rename with an operation of its own: two literals under one service name.
      {[](auto& s) { s.template As<IWhatsNewSvc>()->GetAllItems(""); },
       {"KIVOServerWhatsNewLib", "WhatsNewSvc", "GetAllItems"}},
      {[](auto& s) { s.template As<IWhatsNewSvc>()->ReportItems("1", "2", ""); },
       {"CVSvrCore", "WhatsNewSvc", "ReportItems"}},
      // Same-named operations stay apart by service.
      {[](auto& s) { s.template As<IEDIClientSvc>()->ProcessFiles("P", nullptr); },
       {"CVSvrCore", "EDIClientSvc", "ProcessFiles"}},
      {[](auto& s) { s.template As<IEDIProfileSvc>()->ProcessFiles("P", nullptr); },
       {"CVSvrCore", "EDIProfileSvc", "ProcessFiles"}},
      {[](auto& s) { s.template As<IEDIProfileSvc>()->Delete("Z"); },
       {"CVSvrCore", "EDIProfileSvc", "Delete"}},
      {[](auto& s) { s.template As<IZipcodeSvc>()->Delete("Z"); },
       {"CVSvrCore", "ZipcodeSvc", "Delete"}},
      {[](auto& s) { s.template As<IPatientAlertSvc>()->Delete("Z"); },
       {"CVSvrCore", "PatientAlertSvc", "Delete"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.names.Interface + "." + c.names.Operation);
    // The canned reply echoes the expected names and carries an EServerNotAvailable exception with
    // message "later", so every call ends in that exception and no result needs reading.
    canned = Concat({Header(1), Names(c.names.Library, c.names.Interface, c.names.Operation),
                     Text("EServerNotAvailable"), Text("later")});
    // A core exception through a core proxy arrives as its class.
    EXPECT_THROW(c.call(service), EServerNotAvailable);
    // The request's names show which library's literal the operation sent, whatever the proxy
    // class it went through.
    EXPECT_EQ(NamesOf(channel.LastRequest()), c.names);
  }
}

TEST_F(CoreServices, RequestBodiesCarryTheParametersInDeclaredOrder) {
  struct Case {
    const char* what;
    std::function<void(const TRORemoteService&)> call;
    TROBytes body;
  };
  const Case cases[] = {
      {"GetPatientNameInsurances: 4, 8 and 4 bytes",
       [](auto& s) { s.template As<IPatientSvc>()->GetPatientNameInsurances(7, 2.0, true); },
       Fx("07000000 0000000000000040 01000000")},
      {"GetDoctors without an array",
       [](auto& s) { s.template As<IDoctorSvc>()->GetDoctors(nullptr); }, Fx("00")},
      {"a report without options",
       [](auto& s) { s.template As<IReportsCoreSvc>()->Excuse(nullptr); }, Fx("00")},
      {"a report with options: the class name, the base's field sorted in",
       [](auto& s) {
         TPatientSexGraphOptions options;
         options.SetExportFilterID("X");
         s.template As<IReportsCoreSvc>()->PatientSexGraph(&options);
       },
       Concat({Fx("01"), Text("TPatientSexGraphOptions"), W("X")})},
      {"WriteConfig", [](auto& s) { s.template As<ILegacySvc>()->WriteConfig("C", 3, "V"); },
       Concat({W("C"), Fx("03000000"), W("V")})},
      {"ReadConfig", [](auto& s) { s.template As<ILegacySvc>()->ReadConfig("C", 3); },
       Concat({W("C"), Fx("03000000")})},
      {"ChangeTaskDoctor",
       [](auto& s) { s.template As<ITasksSvc>()->ChangeTaskDoctor(1, 2, 3, "D"); },
       Concat({Fx("01000000 02000000 03000000"), W("D")})},
      {"ChangeTaskDoctorID",
       [](auto& s) { s.template As<ITasksSvc>()->ChangeTaskDoctorID("D", 1, 2); },
       Concat({W("D"), Fx("01000000 02000000")})},
      {"GetByPlugInID", [](auto& s) { s.template As<IPatientAlertSvc>()->GetByPlugInID(5, "P"); },
       Concat({Fx("05000000"), W("P")})},
      {"AddImages with an empty array: present, count 0",
       [](auto& s) {
         TImageRepositoryImageFulls none;
         s.template As<IImageRepositorySvc>()->AddImages(&none);
       },
       Fx("01 00000000")},
      {"no parameters: an empty body",
       [](auto& s) { s.template As<IWebConnectorSvc>()->GetConfiguration(); },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // With no usable reply only the outgoing request matters, so the exception the call then
    // raises is swallowed.
    canned.clear();
    try {
      c.call(service);
    } catch (const EROUnregisteredServerException&) {
      // nothing serves it; the request went out all the same
    }
    // BodyOf gives the parameters after the names; parameters follow declaration order, not name
    // order, e.g. ChangeTaskDoctor's three integers precede its text.
    EXPECT_EQ(ToHex(BodyOf(channel.LastRequest())), ToHex(c.body));
  }
}

TEST_F(CoreServices, RepliesAreReadResultFirstThenTheOutsInDeclaredOrder) {
  struct Case {
    TROMessageNames names;
    TROBytes body;
    std::function<void(const TRORemoteService&)> callAndCheck;
  };
  const Case cases[] = {
      {{"CVSvrCore", "LoginSvc", "PlugInCheck"},
       Concat({Fx("01000000"), W("no")}),
       [](auto& s) {
         bool success = false;
         std::string failed;
         s.template As<ILoginSvc>()->PlugInCheck(nullptr, success, failed);
         EXPECT_TRUE(success);
         EXPECT_EQ(failed, "no");
       }},
      {{"CVSvrCore", "DiagnosticToolsSvc", "CodeSiteGetConfig"},
       Concat({Fx("01000000 00000000"), W("f"), W("h"), Fx("8d0d0000")}),
       [](auto& s) {
         bool live = false, file = true;
         std::string name, host;
         std::int32_t port = 0;
         s.template As<IDiagnosticToolsSvc>()->CodeSiteGetConfig(live, file, name, host, port);
         EXPECT_TRUE(live);
         EXPECT_FALSE(file);
         EXPECT_EQ(name, "f");
         EXPECT_EQ(host, "h");
         EXPECT_EQ(port, 3469);
       }},
      {{"CVSvrCore", "CloudAdminSvc", "TestConnection"},
       Concat({Fx("01000000"), W("ok")}),
       [](auto& s) {
         std::string msgs;
         EXPECT_TRUE(s.template As<ICloudAdminSvc>()->TestConnection(msgs));
         EXPECT_EQ(msgs, "ok");
       }},
      {{"CVSvrCore", "ZipcodeSvc", "GetZipcode"},
       Concat({Fx("01000000"), W("C"), W("S")}),
       [](auto& s) {
         std::string city, state;
         EXPECT_TRUE(s.template As<IZipcodeSvc>()->GetZipcode("1", city, state));
         EXPECT_EQ(city + "/" + state, "C/S");
       }},
      {{"CVSvrCore", "LegacySvc", "InboxTaskCounts"},
       Fx("03000000 04000000"),
       [](auto& s) {
         std::int32_t inbox = 0, tasks = 0;
         s.template As<ILegacySvc>()->InboxTaskCounts(inbox, tasks);
         EXPECT_EQ(inbox, 3);
         EXPECT_EQ(tasks, 4);
       }},
      {{"CVSvrCore", "EDIQueueSvc", "GetQueues"},
       Fx("00  01 00000000  00  01 00000000  00  01 00000000"),  // six arrays, every other absent
       [](auto& s) {
         std::unique_ptr<TEDIOutgoingQueueItems> q[6];
         s.template As<IEDIQueueSvc>()->GetQueues("P", q[0], q[1], q[2], q[3], q[4], q[5]);
         for (int i = 0; i < 6; ++i) EXPECT_EQ(q[i] != nullptr, i % 2 == 1) << i;
       }},
      {{"CVSvrCore", "EligibilitySvc", "AddRequest"},
       Concat({W("R"), Fx("09000000")}),
       [](auto& s) {
         std::string id;
         std::int32_t unique = 0;
         s.template As<IEligibilitySvc>()->AddRequest(1, 2, 3, 4.0, id, unique);
         EXPECT_EQ(id, "R");
         EXPECT_EQ(unique, 9);
       }},
      {{"CVSvrCore", "WebConnectorSvc", "PatientLogin"},
       Concat({Fx("01000000"), W("S")}),
       [](auto& s) {
         std::string session;
         EXPECT_TRUE(s.template As<IWebConnectorSvc>()->PatientLogin("u", "p", session));
         EXPECT_EQ(session, "S");
       }},
      {{"CVSvrCore", "LoginPostSvc", "GetUserInfo"},
       Fx("00"),
       [](auto& s) { EXPECT_EQ(s.template As<ILoginPostSvc>()->GetUserInfo(), nullptr); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.names.Operation);
    canned =
        Concat({Header(0), Names(c.names.Library, c.names.Interface, c.names.Operation), c.body});
    c.callAndCheck(service);
  }
}

TEST_F(CoreServices, ShortRepliesAndDamagedArraysGiveTheStreamErrorAndLeaveTheProxyUsable) {
  auto zip = service.As<IZipcodeSvc>();
  const TROBytes names = Names("CVSvrCore", "ZipcodeSvc", "GetZipcode");
  struct Case {
    const char* what;
    TROBytes body;
  };
  // Each body stops before all outs are read: after the result, after the city, or inside the
  // state text, whose count 5 has one code unit behind it.
  const Case cases[] = {
      {"the result only", Fx("01000000")},
      {"the result and one out", Concat({Fx("01000000"), W("C")})},
      {"a text cut short", Concat({Fx("01000000"), W("C"), Fx("05000000 5300")})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    canned = Concat({Header(0), names, c.body});
    std::string city = "stale", state = "stale";
    EXPECT_THROW(zip->GetZipcode("1", city, state), EROStreamError);
  }
  // An out array whose count runs past the bytes.
  canned = Concat({Header(0), Names("DataAbstract4", "LogSvc", "ExecuteCommandEx"),
                   Fx("00000000 01 ffffff7f")});
  // Starts non-null so the check below can see it was reset.
  std::unique_ptr<DataParameterArray> out = std::make_unique<DataParameterArray>();
  EXPECT_THROW(service.As<ILogSvc>()->ExecuteCommandEx("c", nullptr, out), EROStreamError);
  EXPECT_EQ(out, nullptr);  // emptied before the call, never half-filled
  // The same proxy, the next call: fine.
  canned = Concat({Header(0), names, Fx("01000000"), W("C"), W("S")});
  std::string city, state;
  EXPECT_TRUE(zip->GetZipcode("1", city, state));
  EXPECT_EQ(state, "S");
}

// A folder that counts its destructions, so that the test sees when the invoker frees it.
int gFoldersFreed = 0;
// Registered under its own name so the event reader creates it where a folder is declared; the
// destructor lets the test see when the object is freed.
class TCountedFolder final : public TImageRepositoryFolder {
 public:
  static const TROTypeInfo ClassInfo;
  // Gives the runtime this class's own type information rather than the parent's.
  const TROTypeInfo& ClassType() const override { return ClassInfo; }
  ~TCountedFolder() override { ++gFoldersFreed; }
};
// The parent link lets the class stand where TImageRepositoryFolder is declared; the factory
// builds it by name when read.
const TROTypeInfo TCountedFolder::ClassInfo{"TCountedFolder", &TImageRepositoryFolder::ClassInfo,
                                            &TROCreateInstance<TCountedFolder>,
                                            TROTypeKind::Record};

// Serves both sinks and records each call in order as "Event argument;".
class TRepositoryHandler final : public IImageRepositoryEvt, public IEDIClientAdminEvt {
 public:
  void FolderDeleted(const std::string& FolderID) override {
    calls += "FolderDeleted " + FolderID + ";";
  }
  void FolderModified(const TImageRepositoryFolder* Folder) override {
    // Snapshot of the free count while the handler runs; 0 shows the folder was still alive during
    // the call.
    freedDuringCall = gFoldersFreed;
    // ASSERT in a void method returns early, so a null folder is never dereferenced.
    ASSERT_NE(Folder, nullptr);
    calls += "FolderModified " + Folder->FolderName() + ";";
    // A Global folder makes the handler throw, to test freeing while the exception leaves
    // Dispatch.
    if (Folder->Global()) throw std::runtime_error("handler failed");
  }
  void ImageDeleted(const std::string& ImageID) override {
    calls += "ImageDeleted " + ImageID + ";";
  }
  void ImageModified(const std::string& ImageID) override {
    calls += "ImageModified " + ImageID + ";";
  }
  void EDIClientConnected(const std::string& ID) override { calls += "Connected " + ID + ";"; }
  void EDIClientDisconnected(const std::string& ID) override {
    calls += "Disconnected " + ID + ";";
  }
  std::string calls;
  int freedDuringCall = -1;
};

class CoreEvents : public CoreServices {
 protected:
  // The counted folder is registered after the base set-up and the counter reset, so every test
  // starts at 0 frees.
  void SetUp() override {
    CoreServices::SetUp();
    RegisterROClass(TCountedFolder::ClassInfo);
    gFoldersFreed = 0;
  }
  // Unregistered first, undoing set-up in reverse order.
  void TearDown() override {
    UnregisterROClass(TCountedFolder::ClassInfo);
    CoreServices::TearDown();
  }
  // Members are destroyed in reverse order, so the dispatcher goes before the handler it was
  // given.
  TRepositoryHandler handler;
  TROEventDispatcher dispatcher;
};

// The server's writers build the messages; the client's dispatch reads them back.
struct TRepository final : IROEventRepository {
  // Keeps only the latest message and ignores the other arguments, so each test step reads what
  // the last write produced.
  void StoreEventData(const TROGuid&, TROBytes EventMessage, const std::string&, bool,
                      bool) override {
    stored = std::move(EventMessage);
  }
  TROBytes stored;
};

TEST_F(CoreEvents, BothSinksDeliverTheirEventsAndFreeTheFolderAfterTheHandler) {
  dispatcher.RegisterEventHandler(IImageRepositoryEvt::IID, handler);
  dispatcher.RegisterEventHandler(IEDIClientAdminEvt::IID, handler);
  TRepository repository;
  // The registry returns a writer factory by sink ID; the writer it builds stores its messages in
  // repository.
  auto writer = FindEventWriterClass(IImageRepositoryEvt::IID)(repository);
  auto& images = dynamic_cast<IImageRepositoryEvt_Writer&>(*writer);

  images.ImageDeleted(kClient, "I7");
  // An event message is Header(2), the sink's names, then the arguments, here the ID as UTF-16.
  EXPECT_EQ(ToHex(repository.stored),
            ToHex(Concat(
                {Header(2), Names("CVSvrCore", "ImageRepositoryEvt", "ImageDeleted"), W("I7")})));
  // Dispatch answers true when a registered handler took the event.
  EXPECT_TRUE(dispatcher.Dispatch(repository.stored));

  // Each write replaces the stored message, so each must be dispatched before the next is written.
  for (auto send : std::initializer_list<std::function<void(IImageRepositoryEvt_Writer&)>>{
           [](auto& w) { w.FolderDeleted(kClient, "F1"); },
           [](auto& w) { w.ImageModified(kClient, "I8"); }}) {
    send(images);
    EXPECT_TRUE(dispatcher.Dispatch(repository.stored));
  }
  auto admin = FindEventWriterClass(IEDIClientAdminEvt::IID)(repository);
  dynamic_cast<IEDIClientAdminEvt_Writer&>(*admin).EDIClientConnected(kClient, "E1");
  EXPECT_EQ(NamesOf(repository.stored),
            (TROMessageNames{"CVSvrCore", "EDIClientAdminEvt", "EDIClientConnected"}));
  EXPECT_TRUE(dispatcher.Dispatch(repository.stored));
  dynamic_cast<IEDIClientAdminEvt_Writer&>(*admin).EDIClientDisconnected(kClient, "E1");
  EXPECT_TRUE(dispatcher.Dispatch(repository.stored));
  // Events reach the handler in dispatch order, across both sinks.
  EXPECT_EQ(handler.calls,
            "ImageDeleted I7;FolderDeleted F1;ImageModified I8;Connected E1;Disconnected E1;");

  // The folder read for FolderModified lives during the call only, also when the handler throws.
  // In name order: FolderID, FolderName, Global.
  const TROBytes modified = Names("CVSvrCore", "ImageRepositoryEvt", "FolderModified");
  // The folder record is present and named TCountedFolder, with FolderID "F", FolderName "Scans"
  // and Global false in name order.
  EXPECT_TRUE(dispatcher.Dispatch(Concat({Header(2), modified, Fx("01"), Text("TCountedFolder"),
                                          W("F"), W("Scans"), Fx("00000000")})));
  EXPECT_EQ(handler.freedDuringCall, 0);
  EXPECT_EQ(gFoldersFreed, 1);
  // Global true makes the handler throw; the exception leaves Dispatch, and the count of 2 shows
  // the folder was freed all the same.
  EXPECT_THROW(dispatcher.Dispatch(Concat({Header(2), modified, Fx("01"), Text("TCountedFolder"),
                                           W("F"), W("All"), Fx("01000000")})),
               std::runtime_error);
  EXPECT_EQ(gFoldersFreed, 2);
}

TEST_F(CoreEvents, EventsWithoutAHandlerOrOfAnUnknownSinkOrNameAreDropped) {
  dispatcher.RegisterEventHandler(IImageRepositoryEvt::IID, handler);
  const TROBytes body = W("X");
  // No handler is registered for the admin sink in this test, so its event is refused.
  EXPECT_FALSE(dispatcher.Dispatch(
      Concat({Header(2), Names("CVSvrCore", "EDIClientAdminEvt", "EDIClientConnected"), body})));
  // A sink name that is not registered.
  EXPECT_FALSE(dispatcher.Dispatch(
      Concat({Header(2), Names("CVSvrCore", "ImageRepositoryEvents", "ImageDeleted"), body})));
  // A known sink with an event name it does not declare.
  EXPECT_FALSE(dispatcher.Dispatch(
      Concat({Header(2), Names("CVSvrCore", "ImageRepositoryEvt", "ImageRenamed"), body})));
  // None of the refused events reached the handler.
  EXPECT_EQ(handler.calls, "");
}

TEST_F(CoreServices, TheCoresShutdownLeavesTheAliasUnitsBindingsInForce) {
  // These four services stay bound after the core alone is finalized, since the test expects them
  // to keep their proxies.
  const std::set<std::string> aliases{"TmpFileStorageSvc", "ClientUpdateSvc",
                                      "ServerToClientFileTransferQueueSvc",
                                      "UpdServerToClientFileTransferQueueSvc"};
  // The core goes first, as a host that finalizes it alone would.
  CVSvrCore_Intf_Finalize();
  for (const auto& b : kCoreServices) {
    SCOPED_TRACE(b.name);
    const bool alias = aliases.count(b.name) != 0;
    // Every other core interface loses its proxy; the four aliases keep theirs and still send
    // their own names.
    EXPECT_EQ(FindProxyClass(b.iid) != nullptr, alias);
    if (alias) {
      EXPECT_EQ(b.sends(service), b.name);
    }
  }
  // The sink writers, invokers, enumerations and record classes went with the core.
  EXPECT_EQ(FindEventWriterClass(IImageRepositoryEvt::IID), nullptr);
  EXPECT_EQ(FindEventWriterClass(IEDIClientAdminEvt::IID), nullptr);
  EXPECT_EQ(FindEventInvokerClass("ImageRepositoryEvt"), nullptr);
  EXPECT_EQ(FindEventInvokerClass("EDIClientAdminEvt"), nullptr);
  EXPECT_FALSE(IsEnumerationRegistered("TROPatientMessageDirection"));
  EXPECT_EQ(FindROClass("TLoginResult"), nullptr);

  // Then the rest, the alias unit among them: nothing of the unit binds any more.
  UnregisterServerInterfaces();
  for (const auto& b : kCoreServices) {
    SCOPED_TRACE(b.name);
    EXPECT_EQ(FindProxyClass(b.iid), nullptr);
  }
}

}  // namespace
