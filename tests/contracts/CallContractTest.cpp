// Calls through the renamed services the fax client binds, and through renames of renames: each
// request carries the literal of the library that declares the operation and the name of the
// service it was made through, and the runtime's server dispatch finds the handler by exactly
// those names.
#include <functional>

#include "ContractsFixture.h"

using namespace kivo;
using namespace kivo::remoting;
using namespace kivo::interfaces;

namespace {

// Names the test suite; ContractsTest registers the fax-client interface units before each test
// and unregisters them after.
class Calls : public ContractsTest {};

// One object serves both fax-client services, so both invokers below register the same instance;
// StillAlive, ReceivedFax and RegisterClient are the operations that leave a trace the tests can
// read.
class TFaxServer final : public IFaxClientSvc, public IFaxClientRegisterSvc {
 public:
  void FaxProgress(const TKIVOFaxProgress*) override {}
  void ReceivedFax(const TKIVOIncomingFax* Fax) override { received = Fax ? Fax->FileID() : ""; }
  void SentFax(const TKIVOSentFax*) override {}
  void UnregisterClient() override {}
  std::unique_ptr<TKIVOOutgoingFax> CheckForOutgoing() override { return nullptr; }
  void StillAlive() override { ++alive; }
  // Copies the client's FaxClientID into the profile's StationID, so the test can see that the
  // TKIVOFaxClient arrived decoded and that the profile came back through the reply.
  std::unique_ptr<TKIVOFaxClientProfile> RegisterClient(const TKIVOFaxClient* FaxClient) override {
    auto profile = std::make_unique<TKIVOFaxClientProfile>();
    profile->SetStationID(FaxClient ? FaxClient->FaxClientID() : "");
    return profile;
  }
  int alive = 0;
  std::string received;
};

// Serves both object-browser renames; last records the arguments of the latest delete or move,
// joined with > for a move.
class TBrowser final : public IPatientChartObjectBrowserSvc, public IFilingCabinetObjectBrowserSvc {
 public:
  std::unique_ptr<TKIVOObjectFolders> GetObjectFolders(const std::string&,
                                                       const std::string&) override {
    return std::make_unique<TKIVOObjectFolders>();
  }
  std::unique_ptr<TKIVOObjects> GetObjects(bool, bool, const std::string&,
                                           const std::string&) override {
    return nullptr;
  }
  void DeleteObject(const std::string& ObjectID) override { last = ObjectID; }
  void MoveObject(const std::string& ObjectID, const std::string& To) override {
    last = ObjectID + ">" + To;
  }
  std::string last;
};

// The data-access pack's operations, answered with something recognisable.
class TDataAbstractStub : public virtual IDataAbstractService {
 public:
  // The prefix makes the answer recognisable: GetSchema("x") through the send queue must come back
  // as schema:x.
  std::string GetSchema(const std::string& aFilter) override { return "schema:" + aFilter; }
  std::unique_ptr<TROBinaryMemoryStream> GetData(const StringArray*,
                                                 const TableRequestInfoArray*) override {
    return nullptr;
  }
  std::unique_ptr<TROBinaryMemoryStream> UpdateData(const TROBinaryMemoryStream*) override {
    return nullptr;
  }
  std::int32_t ExecuteCommand(const std::string&, const DataParameterArray*) override { return 0; }
  std::int32_t ExecuteCommandEx(const std::string&, const DataParameterArray*,
                                std::unique_ptr<DataParameterArray>&) override {
    return 0;
  }
  std::string GetTableSchema(const StringArray*) override { return {}; }
  std::string GetCommandSchema(const StringArray*) override { return {}; }
  std::unique_ptr<TROBinaryMemoryStream> SQLGetData(const std::string&, bool,
                                                    std::int32_t) override {
    return nullptr;
  }
  std::unique_ptr<TROBinaryMemoryStream> SQLGetDataEx(const std::string&, bool, std::int32_t,
                                                      const std::string&) override {
    return nullptr;
  }
  std::int32_t SQLExecuteCommand(const std::string&) override { return 0; }
  std::int32_t SQLExecuteCommandEx(const std::string&, const std::string&) override { return 0; }
  std::string GetDatasetScripts(const std::string&) override { return {}; }
  void RegisterForDataChangeNotification(const std::string&) override {}
  // The only data-access operation here that records its argument, read by the two-level folder
  // case.
  void UnregisterForDataChangeNotification(const std::string& aTableName) override {
    last = aTableName;
  }
  std::string last;
};

// Adds the send-queue operations to the data-access stub; NotifyNewFax writes the same last that
// the GetSchema case fills from its result.
class TSendQueue final : public TDataAbstractStub, public IFaxSendQueueSvc {
 public:
  void SetFaxStatus(const TKIVOStringArray*, TFaxStatus) override {}
  void DeleteFax(const TKIVOStringArray*) override {}
  void NotifyNewFax() override { last = "notified"; }
};

// DeleteObjectFolder and the inherited UnregisterForDataChangeNotification both write last, so one
// field shows which of the two levels was reached.
class TFolders final : public TDataAbstractStub, public IPatientChartObjectFolderSvc {
 public:
  void DeleteObjectFolder(const std::string& ObjectFolderID) override { last = ObjectFolderID; }
  std::unique_ptr<TROBinaryMemoryStream> ObjectFolderManager(
      const TKIVOObjectFolderManagerSearch*) override {
    return nullptr;
  }
};

// One object behind four services; the two TransferFileStart and two TransferFileChunk overloads
// override different interfaces' operations and are told apart by their parameters.
class TTransfers final : public IServerToClientFileTransferQueueSvc,
                         public IUpdServerToClientFileTransferQueueSvc,
                         public ITmpFileStorageSvc,
                         public IClientUpdateSvc {
 public:
  // The download queues.
  void TransferFileStart(const std::string& FileID, std::int64_t& TotalSize) override {
    // 0x100000002 needs more than 32 bits, so the test sees it only if the reply carries the whole
    // 64-bit value.
    TotalSize = FileID == "F-1" ? 0x100000002 : 0;
  }
  std::unique_ptr<TROBinaryMemoryStream> TransferFileChunk(const std::string& FileID,
                                                           std::int32_t Sequence) override {
    last = FileID + "#" + std::to_string(Sequence);
    // A fixed three-byte chunk that the test expects as the reply's Result.
    return std::make_unique<TROBinaryMemoryStream>(std::vector<std::uint8_t>{'a', 'b', 'c'});
  }
  void TransferFileFinished(const std::string& FileID) override { last = "finished " + FileID; }
  void TransferFileCancel(const std::string& FileID) override { last = "cancelled " + FileID; }
  // The temporary store.
  std::string TransferFileStart(const std::string& OrigFilename) override {
    // An empty name answers T-77, which lets the test check that an empty AnsiString travels as a
    // bare zero length.
    return OrigFilename.empty() ? "T-77" : "T-" + OrigFilename;
  }
  void TransferFileChunk(const std::string& FileID, const TROBinaryMemoryStream* Data) override {
    last = FileID + ":" + std::to_string(Data ? Data->Bytes().size() : 0);
  }
  void DeleteFile(const std::string& FileID) override { last = "deleted " + FileID; }
  void DeleteFiles(const TKIVOTmpFileStorageFiles* Files) override {
    last.clear();
    // Each item is followed by ;, so A1 and B2 give A1;B2; and a null list leaves last empty.
    for (std::int32_t i = 0; Files && i < Files->Count(); ++i) last += Files->Items(i) + ";";
  }
  // The update offers.
  bool UpdateToProduct(const std::string& AppID, const std::string&, std::string& FileID) override {
    // Builds the out FileID from the AppID, so FAX answers U-FAX alongside a true Result.
    FileID = "U-" + AppID;
    return true;
  }
  bool UpdateToServiceUpdater(const std::string&, const std::string&, std::string&) override {
    return false;
  }
  std::string last;
};

TEST_F(Calls, FaxClientRenamesCarryTheFaxClientLibraryAndTheirOwnNames) {
  TFaxServer impl;
  TFaxClientSvc_Invoker::Register(server, impl);
  TFaxClientRegisterSvc_Invoker::Register(server, impl);

  // The expected bytes serve for both request and reply: each name is preceded by its length in
  // four little-endian bytes, 16000000 being 22, the length of KIVOServerFaxClientLib.
  service.As<IFaxClientSvc>()->StillAlive();
  const TROBytes stillAlive = Concat(
      {Header(0),
       Fx(R"(16000000 "KIVOServerFaxClientLib" 0c000000 "FaxClientSvc" 0a000000 "StillAlive")")});
  EXPECT_EQ(ToHex(channel.LastRequest()), ToHex(stillAlive));  // empty body
  EXPECT_EQ(ToHex(channel.LastReply()), ToHex(stillAlive));
  // The handler ran exactly once, so the call went through the server dispatch and back.
  EXPECT_EQ(impl.alive, 1);

  TKIVOFaxClient client;
  client.SetComputerName("PC1");
  client.SetFaxClientID("ABC");
  auto profile = service.As<IFaxClientRegisterSvc>()->RegisterClient(&client);
  // After the three names comes the argument: 01 marks a present object, followed by its class
  // name and then its fields in order.
  EXPECT_EQ(ToHex(channel.LastRequest()),
            ToHex(Concat({Header(0), Fx(R"(16000000 "KIVOServerFaxClientLib"
                                            14000000 "FaxClientRegisterSvc"
                                            0e000000 "RegisterClient"
                                            01 0e000000 "TKIVOFaxClient"
                                            03000000 "PC1" 00000000   # ComputerName, DatabaseName
                                            03000000 "ABC" 00000000   # FaxClientID, Password
                                         )")})));
  ASSERT_TRUE(profile);
  // The StationID the handler copied from FaxClientID came back through the reply.
  EXPECT_EQ(profile->StationID(), "ABC");

  // The base services under their own names are not what this server serves.
  EXPECT_THROW(service.As<IKIVOFaxClientSvc>()->StillAlive(), EROUnregisteredServerException);
  EXPECT_EQ(impl.alive, 1);
}

TEST_F(Calls, InheritedOperationsCarryTheDeclaringLibraryAndTheDerivedServiceName) {
  TBrowser browser;
  TSendQueue queue;
  TFolders folders;
  TPatientChartObjectBrowserSvc_Invoker::Register(server, browser);
  TFilingCabinetObjectBrowserSvc_Invoker::Register(server, browser);
  TFaxSendQueueSvc_Invoker::Register(server, queue);
  TPatientChartObjectFolderSvc_Invoker::Register(server, folders);

  // One row per call: the names that request and reply must both carry, the call, a reader of what
  // the handler recorded, and the value it must show.
  struct Case {
    TROMessageNames names;
    std::function<void()> call;
    std::function<std::string()> seen;
    std::string expected;
  };
  const Case cases[] = {
      // A rename of a rename of the object browser.
      {{"KIVOServerObjectBrowserLib", "PatientChartObjectBrowserSvc", "MoveObject"},
       [&] { service.As<IPatientChartObjectBrowserSvc>()->MoveObject("O1", "F2"); },
       [&] { return browser.last; },
       "O1>F2"},
      {{"KIVOServerObjectBrowserLib", "FilingCabinetObjectBrowserSvc", "DeleteObject"},
       [&] { service.As<IFilingCabinetObjectBrowserSvc>()->DeleteObject("O3"); },
       [&] { return browser.last; },
       "O3"},
      // The data-access pack's operations under a derived service's name; its own operations
      // under its own library.
      {{"DataAbstract4", "FaxSendQueueSvc", "GetSchema"},
       [&] { queue.last = service.As<IFaxSendQueueSvc>()->GetSchema("x"); },
       [&] { return queue.last; },
       "schema:x"},
      {{"CVSvrDocMan", "FaxSendQueueSvc", "NotifyNewFax"},
       [&] { service.As<IFaxSendQueueSvc>()->NotifyNewFax(); },
       [&] { return queue.last; },
       "notified"},
      // Two levels: the data-access pack, the object browser's folder service, its rename.
      {{"DataAbstract4", "PatientChartObjectFolderSvc", "UnregisterForDataChangeNotification"},
       [&] {
         service.As<IPatientChartObjectFolderSvc>()->UnregisterForDataChangeNotification("T");
       },
       [&] { return folders.last; },
       "T"},
      {{"KIVOServerObjectBrowserLib", "PatientChartObjectFolderSvc", "DeleteObjectFolder"},
       [&] { service.As<IPatientChartObjectFolderSvc>()->DeleteObjectFolder("F9"); },
       [&] { return folders.last; },
       "F9"},
  };
  // The calls go through the same channel one after another, so LastRequest and LastReply always
  // belong to the row being checked.
  for (const auto& c : cases) {
    // Labels any failure with the service and operation of its row.
    SCOPED_TRACE(c.names.Interface + "." + c.names.Operation);
    c.call();
    EXPECT_EQ(NamesOf(channel.LastRequest()), c.names);
    // The reply carries the same three names as the request, the declaring library included.
    EXPECT_EQ(NamesOf(channel.LastReply()), c.names);
    EXPECT_EQ(c.seen(), c.expected);
  }
}

TEST_F(Calls, CoreAliasesCarryTheirBaseLibraryAndTheAliasName) {
  TTransfers impl;
  TServerToClientFileTransferQueueSvc_Invoker::Register(server, impl);
  TUpdServerToClientFileTransferQueueSvc_Invoker::Register(server, impl);
  TTmpFileStorageSvc_Invoker::Register(server, impl);
  TClientUpdateSvc_Invoker::Register(server, impl);

  // A chunk of the download queue: FileID and Sequence in, "Result" (a Binary) out. The update
  // queue differs only in the service name.
  struct Queue {
    const char* names;
    std::function<std::unique_ptr<TROBinaryMemoryStream>()> call;
  };
  // Same operation and same handler; only the service name's length and text differ between the
  // rows.
  const Queue queues[] = {
      {R"(19000000 "KIVOServerFileTransferLib" 22000000 "ServerToClientFileTransferQueueSvc"
          11000000 "TransferFileChunk")",
       [&] {
         return service.As<IServerToClientFileTransferQueueSvc>()->TransferFileChunk("F-1", 2);
       }},
      {R"(19000000 "KIVOServerFileTransferLib" 25000000 "UpdServerToClientFileTransferQueueSvc"
          11000000 "TransferFileChunk")",
       [&] {
         return service.As<IUpdServerToClientFileTransferQueueSvc>()->TransferFileChunk("F-1", 2);
       }},
  };
  // Both rows reach the same TransferFileChunk, so last reads F-1#2 each time; only the names in
  // the request tell the rows apart.
  for (const auto& q : queues) {
    SCOPED_TRACE(q.names);
    auto chunk = q.call();
    // Request body: FileID as length 3 and F-1, then Sequence 2 as four little-endian bytes.
    EXPECT_EQ(ToHex(channel.LastRequest()),
              ToHex(Concat({Header(0), Fx(q.names), Fx(R"(03000000 "F-1" 02000000)")})));
    // Reply body: 01 for a present Binary, then its length 3 and the bytes abc.
    EXPECT_EQ(ToHex(channel.LastReply()),
              ToHex(Concat({Header(0), Fx(q.names), Fx(R"(01 03000000 "abc")")})));
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->Bytes(), (std::vector<std::uint8_t>{'a', 'b', 'c'}));
    EXPECT_EQ(impl.last, "F-1#2");
  }

  // TransferFileStart of the download queue answers only the out TotalSize (no "Result").
  std::int64_t total = 0;
  // TotalSize is an out parameter, filled from the reply rather than returned.
  service.As<IServerToClientFileTransferQueueSvc>()->TransferFileStart("F-1", total);
  EXPECT_EQ(total, 0x100000002);
  // 0x100000002 travels low word first: 02000000 is the low word 2, 01000000 the high word 1.
  EXPECT_EQ(ToHex(BodyOf(channel.LastReply())), ToHex(Fx("02000000 01000000")));

  // TransferFileStart of the temporary store answers only "Result", the new file ID.
  EXPECT_EQ(service.As<ITmpFileStorageSvc>()->TransferFileStart(""), "T-77");
  // The temporary store shares its library name with the download queues; only its service name
  // differs.
  EXPECT_EQ(
      NamesOf(channel.LastRequest()),
      (TROMessageNames{"KIVOServerFileTransferLib", "TmpFileStorageSvc", "TransferFileStart"}));
  // The empty OrigFilename is sent as a zero length with no bytes after it.
  EXPECT_EQ(ToHex(BodyOf(channel.LastRequest())), ToHex(Fx("00000000")));
  EXPECT_EQ(ToHex(BodyOf(channel.LastReply())), ToHex(Fx(R"(04000000 "T-77")")));

  // Three file IDs: presence byte 1, count 3, three AnsiStrings.
  TKIVOTmpFileStorageFiles files;
  files.Add("A1");
  files.Add("B2");
  files.Add("C\xC3\xA9");  // "Cé": one byte in the system code page
  service.As<ITmpFileStorageSvc>()->DeleteFiles(&files);
  // The length 02000000 counts bytes after conversion: two, not the three UTF-8 bytes of the
  // test's string.
  EXPECT_EQ(ToHex(BodyOf(channel.LastRequest())),
            ToHex(Fx(R"(01 03000000 02000000 "A1" 02000000 "B2" 02000000 43 e9)")));
  // The handler sees the original UTF-8 text again.
  EXPECT_EQ(impl.last, "A1;B2;C\xC3\xA9;");

  // The update offers: "Result", then the out FileID.
  std::string fileID;
  EXPECT_TRUE(service.As<IClientUpdateSvc>()->UpdateToProduct("FAX", "<manifest/>", fileID));
  EXPECT_EQ(fileID, "U-FAX");
  // The update service carries a library name of its own, unlike the transfer services.
  EXPECT_EQ(NamesOf(channel.LastRequest()),
            (TROMessageNames{"KIVOServerClientUpdateLib", "ClientUpdateSvc", "UpdateToProduct"}));
  // Result comes first, true as 01000000, then the out FileID as length 5 and U-FAX.
  EXPECT_EQ(ToHex(BodyOf(channel.LastReply())), ToHex(Fx(R"(01000000 05000000 "U-FAX")")));
}

}  // namespace
