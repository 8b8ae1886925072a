// The core library's data side over the real runtime: its remote exceptions re-created from
// replies with their fields, its enumerations and texts on the wire, nested objects written
// present and empty, derived records where their parent is declared, its scalar arrays, and what
// its start-up registers.
#include <functional>

#include "PeripheryFixture.h"
#include "common/RecordingSerializer.h"
#include "interfaces/CVSvrCore_Intf.h"
#include "interfaces/CVSvrDocMan_Intf.h"

using namespace kivo;
using namespace kivo::remoting;
using namespace kivo::interfaces;

namespace {

// The fixture adds nothing to PeripheryTest; the service proxy source and the canned reply used in
// the bodies come from it unchanged.
class CoreData : public PeripheryTest {};

// A UTF-16 text of ASCII characters on the wire: code-unit count, then the code units.
TROBytes W(std::string_view ascii) {
  // Only the low byte of the four-byte count is filled, so the helper holds for texts of at most
  // 255 characters; "PH1" gives 03 00 00 00 followed by 50 00 48 00 31 00.
  TROBytes out{static_cast<std::uint8_t>(ascii.size()), 0, 0, 0};
  // Each ASCII character becomes one little-endian UTF-16 code unit: its own byte, then a zero
  // high byte.
  for (char c : ascii) out.insert(out.end(), {static_cast<std::uint8_t>(c), 0});
  return out;
}

// n four-byte zeros: untouched Integers, Booleans, enumerations and empty texts.
TROBytes Zeros(std::size_t n) {
  // Four zero bytes per value, so Zeros(10) is 40 bytes standing for ten such fields.
  return TROBytes(4 * n, 0);
}

// The struct name "R" does not reach the bytes: the expected images below begin with the presence
// byte 01 and the counted class name of the record actually written, even where a parent type is
// declared.
TROBytes Write(const TROComplexType* rec, const TROTypeInfo& declared) {
  TROBytes buf;
  TROBinaryWriter w(buf);
  w.WriteStruct("R", rec, declared);
  return buf;
}

// Mirrors Write; the default limits are used everywhere except the nesting-depth case of the
// damaged-records test, which passes its own MaxDepth.
std::unique_ptr<TROComplexType> Read(const TROBytes& bytes, const TROTypeInfo& declared,
                                     TROReaderLimits limits = {}) {
  TROBinaryReader r(bytes, limits);
  return r.ReadStruct("R", declared);
}

// Notes every value handed to it, enumerations with their type and ordinal.
struct TStrictLog : testsupport::TRecordingSerializer {
  // With EnumValues set, an enumeration field is logged as "Field:Type=ordinal", as in
  // "Status:TLoginDatabaseStatus=1"; other fields are logged by name and class boundaries as
  // "class X".
  TStrictLog() { EnumValues = true; }
};

using Log = std::vector<std::string>;

// The names part of a StillAlive reply: library, interface and operation, each with a byte count,
// such as 0x16 = 22 characters for the library and 0x0c = 12 for the service; the exception tests
// reuse it so that each canned reply answers that call.
const char* kStillAlive =
    R"(16000000 "KIVOServerFaxClientLib" 0c000000 "FaxClientSvc" 0a000000 "StillAlive")";

// An exception reply: class name and message as counted bytes, then the fields.
TROBytes ExceptionReply(const std::string& cls, const TROBytes& fields) {
  // The class name is counted in 8-bit bytes, not UTF-16 code units as W writes; as in W only the
  // low byte of the count is set.
  TROBytes name{static_cast<std::uint8_t>(cls.size()), 0, 0, 0};
  name.insert(name.end(), cls.begin(), cls.end());
  // Header(1) is used where the service tests use Header(0) for ordinary replies and Header(2) for
  // events; the message "why" is what the expected what() texts end with.
  return Concat({Header(1), Fx(kStillAlive), name, Fx(R"(03000000 "why")"), fields});
}

template <class E>
const E& As(const EROException& e) {
  // A wrong class throws instead of yielding a null reference, so a mismatch fails the case rather
  // than crashing the test.
  auto* p = dynamic_cast<const E*>(&e);
  if (!p) throw std::logic_error("not the expected class");
  return *p;
}

TEST_F(CoreData, ExceptionsArriveAsTheirClassWithTheirFieldsInBothOrders) {
  // Field-less exceptions leave fields, check and strict empty: the wire carries nothing after the
  // message, and there is nothing to check or log.
  struct Case {
    std::string cls;
    TROBytes fields;  // as the binary message carries them
    std::function<std::unique_ptr<EROException>()> make;
    std::function<void(const EROException&)> check;
    Log strict;  // what a strict-order writer is handed
  };
  const Case cases[] = {
      {"EDoctorNotFound",
       Fx("07000000"),
       [] { return std::make_unique<EDoctorNotFound>("m", 7); },
       [](const EROException& e) { EXPECT_EQ(As<EDoctorNotFound>(e).DoctorID(), 7); },
       {"class EDoctorNotFound", "DoctorID"}},
      {"EPatientNotFound",
       Fx("2a000000"),
       [] { return std::make_unique<EPatientNotFound>("m", 42); },
       [](const EROException& e) { EXPECT_EQ(As<EPatientNotFound>(e).PatientID(), 42); },
       {"class EPatientNotFound", "PatientID"}},
      {"EServerNotAvailable",
       {},
       [] { return std::make_unique<EServerNotAvailable>("m"); },
       {},
       {}},
      {"EServerVersionMismatch",
       {},
       [] { return std::make_unique<EServerVersionMismatch>("m"); },
       {},
       {}},
      {"EProviderNumberTypeInUse",
       Fx("ffffffff"),
       [] { return std::make_unique<EProviderNumberTypeInUse>("m", -1); },
       [](const EROException& e) {
         EXPECT_EQ(As<EProviderNumberTypeInUse>(e).ProviderNumberTypeID(), -1);
       },
       {"class EProviderNumberTypeInUse", "ProviderNumberTypeID"}},
      {"EReferProviderNumberTypeInUse",
       Fx("05000000"),
       [] { return std::make_unique<EReferProviderNumberTypeInUse>("m", 5); },
       [](const EROException& e) {
         EXPECT_EQ(As<EReferProviderNumberTypeInUse>(e).ReferNumberTypeID(), 5);
       },
       {"class EReferProviderNumberTypeInUse", "ReferNumberTypeID"}},
      {"EWebConnectorDeniedAccess",
       {},
       [] { return std::make_unique<EWebConnectorDeniedAccess>("m"); },
       {},
       {}},
      // The ID first, then the name, in both orders.
      {"ECopyFromPharmacyMasterListAlreadyExists",
       Concat({W("PH1"), Fx("04000000 4300 6100 6600 e900")}),  // "Café" as UTF-16
       [] {
         // The name is passed as UTF-8, with é as C3 A9; on the wire it is four code units ending
         // e9 00, so the two UTF-8 bytes become one UTF-16 code unit.
         return std::make_unique<ECopyFromPharmacyMasterListAlreadyExists>("m", "PH1",
                                                                           "Caf\xC3\xA9");
       },
       [](const EROException& e) {
         auto& x = As<ECopyFromPharmacyMasterListAlreadyExists>(e);
         EXPECT_EQ(x.ExistingPharmacyID(), "PH1");
         EXPECT_EQ(x.ExistingPharmacyName(), "Caf\xC3\xA9");
       },
       {"class ECopyFromPharmacyMasterListAlreadyExists", "ExistingPharmacyID",
        "ExistingPharmacyName"}},
  };
  // One proxy serves every case; only the canned reply is swapped before each call.
  auto svc = service.As<IFaxClientSvc>();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cls);
    // The next call on the proxy reads this reply instead of a real answer.
    canned = ExceptionReply(c.cls, c.fields);
    try {
      svc->StillAlive();
      // Reached only if StillAlive returned normally despite the exception reply.
      ADD_FAILURE() << "no exception";
    } catch (const EROException& e) {
      // ClassName repeats the server class from the reply; what() is a fixed prefix plus the
      // message "why".
      EXPECT_EQ(e.ClassName(), c.cls);
      EXPECT_STREQ(e.what(), "An exception was raised on the server: why");
      // Only cases with fields have a check to run.
      if (c.check) c.check(e);
    }
    // Written back: the fields alone in the binary message; a strict writer is told the class
    // first (an exception without fields has nothing to write).
    const auto made = c.make();
    TROBytes bytes;
    TROBinaryWriter w(bytes);
    // The binary writer gets the fields alone, with no class name or message, so a field-less
    // exception writes zero bytes.
    made->WriteException(w);
    EXPECT_EQ(ToHex(bytes), ToHex(c.fields));
    TStrictLog strict;
    // The recording serializer sees a "class X" entry before the field names.
    made->WriteException(strict);
    EXPECT_EQ(strict.log, c.strict);
    TStrictLog read;
    // Reading logs the fields without the leading class entry, so the expected log is c.strict
    // minus its first element; the empty case keeps begin() because begin()+1 on an empty vector
    // would be out of range.
    c.make()->ReadException(read);
    EXPECT_EQ(read.log,
              Log(c.strict.empty() ? c.strict.begin() : c.strict.begin() + 1, c.strict.end()));
  }
}

TEST_F(CoreData, DamagedExceptionRepliesGiveTheStreamErrorOrTheUnregisteredClass) {
  auto svc = service.As<IFaxClientSvc>();
  // Cut short inside the second field: the stream error, never a half-read exception.
  canned = ExceptionReply("ECopyFromPharmacyMasterListAlreadyExists",
                          Concat({W("PH1"), Fx("04000000 4300 6100")}));
  try {
    svc->StillAlive();
    ADD_FAILURE() << "no exception";
  } catch (const EROException& e) {
    // Reaching this handler would mean an exception object was raised from the partly read fields.
    ADD_FAILURE() << "raised as " << e.ClassName();
  } catch (const EROStreamError& e) {
    EXPECT_STREQ(e.what(), "Stream read error: Invalid string length \"4\"");
  }
  // Only two of PatientID's four bytes are present, so the read stops with the stream error.
  canned = ExceptionReply("EPatientNotFound", Fx("2a00"));
  EXPECT_THROW(svc->StillAlive(), EROStreamError);

  // A class name not in the exception registry gives the unregistered exception, which keeps the
  // server's class name and names it in what().
  canned = ExceptionReply("EPatientMissing", Fx("2a000000"));
  try {
    svc->StillAlive();
    ADD_FAILURE() << "no exception";
  } catch (const EROUnregisteredServerException& e) {
    EXPECT_EQ(e.ServerClassName(), "EPatientMissing");
    EXPECT_STREQ(e.what(), "An exception of type EPatientMissing was raised on the server: why");
  }
  // The proxy is still usable.
  canned.clear();
  EXPECT_THROW(svc->StillAlive(), EROUnregisteredServerException);  // nothing serves it
}

// A new record of class R with set applied.
template <class R, class F>
std::function<std::unique_ptr<TROComplexType>()> With(F set) {
  // set is captured by value so the factory outlives the caller's lambda; each call builds and
  // sets a new record.
  return [set] {
    auto r = std::make_unique<R>();
    set(*r);
    // Returned as the common base so that rows of different record classes fit one Case type.
    return std::unique_ptr<TROComplexType>(std::move(r));
  };
}

TEST_F(CoreData, EveryEnumerationFieldTravelsAsItsOrdinal) {
  // Each enumeration of the unit is the type of one record field; each row sets it to its last
  // value and shows what the writer is handed.
  struct Case {
    // A factory rather than a record, so the const case table can be built without copying record
    // objects.
    std::function<std::unique_ptr<TROComplexType>()> make;
    std::string expected;
  };
  // Each expected ordinal is the position of the set value counting from 0, e.g. zsStateCity gives
  // 2 and ldsOffline gives 1.
  const Case cases[] = {
      {With<TLoginDatabase>([](auto& r) { r.SetStatus(TLoginDatabaseStatus::ldsOffline); }),
       "Status:TLoginDatabaseStatus=1"},
      {With<TLoginServerStatus>([](auto& r) { r.SetState(TLoginServerStatusState::lssAvailable); }),
       "State:TLoginServerStatusState=1"},
      {With<TSuperbillPreprintedOptions>(
           [](auto& r) { r.SetPrintMode(TSuperbillPreprintedMode::spmByAppointments); }),
       "PrintMode:TSuperbillPreprintedMode=1"},
      {With<TPatientChartNumberIndexOptions>(
           [](auto& r) { r.SetSortBy(TPatientChartNumberIndexSortBy::sbChartNumber); }),
       "SortBy:TPatientChartNumberIndexSortBy=1"},
      {With<TPatientsByEmployerOptions>(
           [](auto& r) { r.SetSortBy(TPatientsByEmployerSortBy::esbPatientName); }),
       "SortBy:TPatientsByEmployerSortBy=1"},
      {With<TZipcodeListOptions>([](auto& r) { r.SetSortBy(TZipcodeListSortBy::zsStateCity); }),
       "SortBy:TZipcodeListSortBy=2"},
      {With<TProcedureListOptions>(
           [](auto& r) { r.SetSortBy(TProcedureListSortBy::psProcedurePrice); }),
       "SortBy:TProcedureListSortBy=2"},
      {With<TDiagnosisListOptions>(
           [](auto& r) { r.SetSortBy(TDiagnosisListOptionsSortBy::dlsDiagnosisName); }),
       "SortBy:TDiagnosisListOptionsSortBy=1"},
      {With<TExcuseOptions>([](auto& r) { r.SetExcuseType(TExcuseType::etSchool); }),
       "ExcuseType:TExcuseType=1"},
      {With<TEligibilityManagerSearch>([](auto& r) {
         r.SetRequestStatus(TEligibilityManagerSearchRequestStatus::emrsCompleted);
       }),
       "RequestStatus:TEligibilityManagerSearchRequestStatus=2"},
      {With<TPharmacyManagerSearch>([](auto& r) {
         r.SetFavoriteStatus(TPharmacyManagerSearchFavoriteStatus::favNotFavorite);
       }),
       "FavoriteStatus:TPharmacyManagerSearchFavoriteStatus=2"},
      {With<TPharmacyManagerSearch>([](auto& r) {
         r.SetSurescriptsStatus(TPharmacyManagerSearchSurescriptsStatus::ssNotSurescripts);
       }),
       "SurescriptsStatus:TPharmacyManagerSearchSurescriptsStatus=2"},
      {With<TNewPatientFormReportOptions>(
           [](auto& r) { r.SetFormType(TNewPatientFormType::npftPediatric); }),
       "FormType:TNewPatientFormType=1"},
      {With<TSigninSheetOptions>(
           [](auto& r) { r.SetHeaderType(TSigninSheetHeaderType::sshtSplit); }),
       "HeaderType:TSigninSheetHeaderType=1"},
      {With<TPharmacyManagerSearch>(
           [](auto& r) { r.SetPharmacyType(TPharmacyManagerSearchPharmacyType::ptMailOrderOnly); }),
       "PharmacyType:TPharmacyManagerSearchPharmacyType=2"},
      {With<TDiagnosisManagerSearch>(
           [](auto& r) { r.SetCodeType(TDiagnosisManagerSearchCodeType::ctICD10); }),
       "CodeType:TDiagnosisManagerSearchCodeType=2"},
      {With<TROPatientMessage>(
           [](auto& r) { r.SetDirection(TROPatientMessageDirection::mdFromOffice); }),
       "Direction:TROPatientMessageDirection=2"},
      // The shared library's three-state Boolean: boolFalse is 2, not 0.
      {With<TEDIFileManager>([](auto& r) { r.SetReprocessed(TKIVOBoolean::boolFalse); }),
       "Reprocessed:TKIVOBoolean=2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    // Each row builds its own record, so no value carries over from a previous row.
    const auto rec = c.make();
    TStrictLog log;
    rec->WriteComplex(log);
    // Searched for rather than compared by position, since the log also holds the record's other
    // fields and class entries.
    EXPECT_NE(std::find(log.log.begin(), log.log.end(), c.expected), log.log.end());
  }
}

TEST_F(CoreData, TextsAndEnumerationsOnTheWire) {
  // The unit's one 8-bit text: a byte count and Windows-1252 bytes.
  TLoginServerStatus status;
  // Fields are written in name order, which is why Msg comes before State in the expected bytes.
  status.SetState(TLoginServerStatusState::lssAvailable);
  // Set as UTF-8; the wire's count is 4, one per character, with é as the single byte e9, not the
  // five UTF-8 bytes.
  status.SetMsg("Caf\xC3\xA9");
  const TROBytes statusWire = Fx(R"(01 12000000 "TLoginServerStatus"
      04000000 "Caf" e9     # Msg
      01000000              # State lssAvailable)");
  EXPECT_EQ(ToHex(Write(&status, TLoginServerStatus::ClassInfo)), ToHex(statusWire));
  // Reading turns the single e9 back into the UTF-8 pair, so the round trip matches the value set.
  auto back = Read(statusWire, TLoginServerStatus::ClassInfo);
  EXPECT_EQ(dynamic_cast<TLoginServerStatus&>(*back).Msg(), "Caf\xC3\xA9");

  // Every other text as UTF-16; the direction as its 4-byte ordinal; the thread field spelt as
  // this record spells it.
  TROPatientMessage message;
  message.SetBeenRead(true);
  // mdToOffice travels as ordinal 1, four bytes, in contrast to mdFromOffice's 2 in the
  // enumeration test.
  message.SetDirection(TROPatientMessageDirection::mdToOffice);
  message.SetDoctorID(9);
  message.SetDoctorName("Caf\xC3\xA9");
  message.SetThreadId("T");
  // 2.0 as an IEEE 754 double is 0x4000000000000000, so little-endian it is seven zero bytes then
  // 40.
  message.SetDate(2.0);
  EXPECT_EQ(ToHex(Write(&message, TROPatientMessage::ClassInfo)),
            ToHex(Concat({Fx(R"(01 11000000 "TROPatientMessage"
                                01000000                      # BeenRead
                                0000000000000040              # Date 2.0
                                01000000                      # Direction mdToOffice
                                09000000                      # DoctorID
                                04000000 4300 6100 6600 e900  # DoctorName
                                00000000 00000000)"),          // Subject, Text
                          W("T"), Fx("0000000000000000")})));  // ThreadId, Time
}

TEST_F(CoreData, UntouchedNestedObjectsTravelPresentAndEmpty) {
  // A demographics record carries the full empty patients and doctor that its getters create.
  TDemographicsSync sync;
  TPatient patient;
  TDoctor doctor;
  // The three nested records appear in field-name order, each exactly as a fresh record of its own
  // class writes on its own.
  EXPECT_EQ(ToHex(Write(&sync, TDemographicsSync::ClassInfo)),
            ToHex(Concat({Fx(R"(01 11000000 "TDemographicsSync")"),
                          Write(&patient, TPatient::ClassInfo),      // Patient
                          Write(&doctor, TDoctor::ClassInfo),        // PatientDefaultProvider
                          Write(&patient, TPatient::ClassInfo)})));  // ResponsibleParty

  struct Case {
    const char* what;
    std::function<TROBytes()> write;
    TROBytes expected;
  };
  // The start of any present record: presence byte 01, four-byte class-name count and the name;
  // the rows append the zeros of the fields that follow.
  auto empty = [](std::string_view cls) {
    // Only the low count byte is set, which holds for the short class names used here.
    TROBytes out{1, static_cast<std::uint8_t>(cls.size()), 0, 0, 0};
    out.insert(out.end(), cls.begin(), cls.end());
    return out;
  };
  const Case cases[] = {
      {"TPatientPharmacy's service levels and specialty types",
       [] {
         TPatientPharmacy p;
         return Write(&p, TPatientPharmacy::ClassInfo);
       },
       Concat({empty("TPatientPharmacy"), Zeros(10),        // City ... PhoneNumber
               empty("TPharmacyServiceLevels"), Zeros(11),  // eleven Booleans
               empty("TPharmacySpecialtyTypes"), Zeros(6),  // six Booleans
               Zeros(4)})},                                 // State, Street, Street2, Zipcode
      {"TLegacySQL's table request",
       [] {
         TLegacySQL s;
         return Write(&s, TLegacySQL::ClassInfo);
       },
       Concat({empty("TLegacySQL"), empty("TableRequestInfo"),
               Fx("00000000 00000000 01 00000000 00000000"),  // IncludeSchema .. UserFilter
               Fx("00000000")})},                             // SQL
      {"TEDITransaction's two lists",
       [] {
         TEDITransaction t;
         return Write(&t, TEDITransaction::ClassInfo);
       },
       Concat({empty("TEDITransaction"), Fx("0000000000000000 00000000 00000000"),
               Fx("01 00000000 01 00000000")})},
      {"TItemDetails' two lists",
       [] {
         TItemDetails d;
         return Write(&d, TItemDetails::ClassInfo);
       },
       Concat({empty("TItemDetails"), Fx("01 00000000 01 00000000")})},
      {"TExcuseOptions' comments",
       [] {
         TExcuseOptions o;
         return Write(&o, TExcuseOptions::ClassInfo);
       },
       Concat({empty("TExcuseOptions"), Fx("01 00000000"),  // Comments: present, no bytes
               Fx("0000000000000000 00000000 00000000 00000000 00000000 00000000 00000000 "
                  "00000000 00000000 00000000 0000000000000000 0000000000000000")})},
      // Never-set dates travel as real dates: IsNull False, Value 0 (30 December 1899).
      {"TEligibilityManagerSearch's two dates",
       [] {
         TEligibilityManagerSearch s;
         return Write(&s, TEligibilityManagerSearch::ClassInfo);
       },
       Concat({empty("TEligibilityManagerSearch"), empty("TKIVODateNullable"),
               Fx("00000000 0000000000000000"),   // EndDate
               Fx("00000000 00000000 00000000"),  // PatientID, RequestStatus, ShowAll
               empty("TKIVODateNullable"), Fx("00000000 0000000000000000")})},  // StartDate
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Compared as hex text, so a mismatch shows where the byte images part.
    EXPECT_EQ(ToHex(c.write()), ToHex(c.expected));
  }
}

TEST_F(CoreData, DerivedRecordsTravelAsThemselvesWhereTheirParentIsDeclared) {
  // The full image where a plain image is declared: the inherited fields sorted in with the own
  // one (Image before ImageID).
  TImageRepositoryImageFull full;
  // Setting the own field and the inherited one checks that both survive the base-declared write.
  full.SetImageID("I");
  full.SetFolderID("F");
  // The image blob travels as presence byte 01, a four-byte count of 1 and the byte ab.
  full.Image().Bytes() = {0xAB};
  // 0x19 = 25 is the length of the derived class name; the fields follow in name order, FolderID,
  // Image, ImageID, then a four-byte zero.
  const TROBytes wire = Concat({Fx(R"(01 19000000 "TImageRepositoryImageFull")"), W("F"),
                                Fx("01 01000000 ab"), W("I"), Fx("00000000")});
  // Declared as the base, yet the bytes carry the derived class name and its fields.
  EXPECT_EQ(ToHex(Write(&full, TImageRepositoryImage::ClassInfo)), ToHex(wire));
  // Reading with the base declared creates the derived class named in the stream.
  auto back = Read(wire, TImageRepositoryImage::ClassInfo);
  auto* read = dynamic_cast<TImageRepositoryImageFull*>(back.get());
  // ASSERT stops the test here, so the field checks below never touch a null pointer.
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->ImageID(), "I");
  EXPECT_EQ(read->FolderID(), "F");
  EXPECT_EQ(read->Image().Bytes(), (std::vector<std::uint8_t>{0xAB}));
  // Not where a sibling is declared.
  EXPECT_THROW(Read(wire, TImageRepositoryImageThumbnail::ClassInfo), EROStreamError);

  // A record without fields of its own still travels under its own class name, and is accepted
  // where the report options base is declared only while its class is registered.
  TPatientSexGraphOptions graph;
  // The only field is the one from the report options base.
  graph.SetExportFilterID("X");
  // 0x17 = 23 is the length of the class name; the single field follows.
  const TROBytes graphWire = Concat({Fx(R"(01 17000000 "TPatientSexGraphOptions")"), W("X")});
  EXPECT_EQ(ToHex(Write(&graph, TKIVOReportOptions::ClassInfo)), ToHex(graphWire));
  auto options = Read(graphWire, TKIVOReportOptions::ClassInfo);
  EXPECT_EQ(options->ClassName(), "TPatientSexGraphOptions");
  EXPECT_EQ(dynamic_cast<TKIVOReportOptions&>(*options).ExportFilterID(), "X");
  // Lookup by name now fails, so the same bytes give the unknown-class stream error.
  UnregisterROClass(TPatientSexGraphOptions::ClassInfo);
  try {
    Read(graphWire, TKIVOReportOptions::ClassInfo);
    ADD_FAILURE() << "accepted an unregistered class";
  } catch (const EROStreamError& e) {
    EXPECT_STREQ(e.what(), "Unknown class \"TPatientSexGraphOptions\" found in stream.");
  }
  // Restored so later tests and the fixture's shutdown see the full registration.
  RegisterROClass(TPatientSexGraphOptions::ClassInfo);

  // A strict-order writer gets the base's field, then the own fields, the nested criteria last.
  TSuperbillPreprintedOptions superbill;
  TStrictLog strict;
  // Unlike the binary writer's name order, the strict log keeps base first, then own fields in
  // declaration order, so PrintMode comes before PatientID and DoctorID.
  superbill.WriteComplex(strict);
  EXPECT_EQ(strict.log,
            (Log{"class TKIVOReportOptions", "ExportFilterID", "class TSuperbillPreprintedOptions",
                 "PrintMode:TSuperbillPreprintedMode=0", "PatientID", "DoctorID"}));
  // The nested fee-schedule criteria come last, after the base's field and SortBy.
  TProcedureListOptions procedures;
  TStrictLog procedureLog;
  // The default SortBy is logged as ordinal 0, and the nested criteria field is named without a
  // class entry of its own.
  procedures.WriteComplex(procedureLog);
  EXPECT_EQ(procedureLog.log,
            (Log{"class TKIVOReportOptions", "ExportFilterID", "class TProcedureListOptions",
                 "SortBy:TProcedureListSortBy=0", "FeeSchedule"}));
}

// The two scalar arrays of the unit behave alike: an Integer array and a UTF-16 text array.
template <class A>
void ExpectScalarArray(typename A::TValue first, typename A::TValue second) {
  A a;
  // Add returns the index the new value took, 0 for the first and 1 for the second.
  EXPECT_EQ(a.Add(first), 0);
  EXPECT_EQ(a.Add(second), 1);
  // A by-property lookup answers -1, here with the name "anything" and the value 0.
  EXPECT_EQ(a.GetIndex("anything", TROVariant::FromInteger(0)), -1);
  EXPECT_EQ(a.Items(1), second);
  // One index below the range and one just past it (Count is 2); each must throw with the index in
  // the message.
  for (int bad : {-1, 2}) {
    try {
      (void)a.Items(bad);
      ADD_FAILURE() << bad;
    } catch (const EROListError& e) {
      EXPECT_EQ(std::string(e.what()), "Array index out of bounds (" + std::to_string(bad) + ").");
    }
  }
  // The failed reads left the count at 2.
  EXPECT_EQ(a.Count(), 2);
}

TEST_F(CoreData, ScalarArraysAddFindAndCheckTheirIndex) {
  {
    SCOPED_TRACE("TIntegerArray");
    ExpectScalarArray<TIntegerArray>(7, -3);
  }
  {
    SCOPED_TRACE("TPharmacyListOptionsPharmacyIDs");
    // The text array takes UTF-8 values, including the two-byte é, and returns them unchanged.
    ExpectScalarArray<TPharmacyListOptionsPharmacyIDs>("P1", "Caf\xC3\xA9");
  }
  // The IDs travel as UTF-16 texts, and an options record assigned from itself keeps them.
  TPharmacyListOptions options;
  options.PharmacyIDs().Add("P1");
  options.PharmacyIDs().Add("P2");
  // ExportFilterID is an empty text, then the array present with count 2 and each ID as UTF-16;
  // 0x14 = 20 is the class name's length.
  EXPECT_EQ(ToHex(Write(&options, TKIVOReportOptions::ClassInfo)),
            ToHex(Concat({Fx(R"(01 14000000 "TPharmacyListOptions")"), Zeros(1),  // ExportFilterID
                          Fx("01 02000000"), W("P1"), W("P2")})));
  // Self-assignment must keep the items; an Assign that cleared the target before copying from the
  // same object would leave none.
  options.Assign(options);
  ASSERT_EQ(options.PharmacyIDs().Count(), 2);
  EXPECT_EQ(options.PharmacyIDs().Items(1), "P2");
}

// The record, array and exception classes and the enumerations of the unit, by name.
const char* const kCoreClasses[] = {
    "TLoginResult", "TLoginDatabase", "TLoginServerStatus", "TFacilityListOptions",
    "TInitialSetupPlugIn", "TLoginPlugIn", "TPatientAlert", "TLocationListOptions",
    "TEDITransaction", "TEDIIncoming", "TEDIOutgoing", "TEDITransactionSearchOptions",
    "TPatientSexGraphOptions", "TEmployerListOptions", "TInsuranceGroupListOptions",
    "TInsuranceListOptions", "TLoginLocation", "TSuperbillPreprintedOptions",
    "TPatientChartNumberIndexOptions", "TPatientsByEmployerOptions", "TZipcodeListOptions",
    "TImageRepositoryFolder", "TImageRepositoryImage", "TImageRepositoryImageFull",
    "TImageRepositoryImageThumbnail", "TProcedureListOptions", "TPharmacyListOptions",
    "TEDIFileManager", "TDemographicsSync", "TReferListOptions", "TDiagnosisListOptions",
    "TWebConnector", "TDropDownManagerSearch", "TDiagnosisManagerSearch", "TProcedureManagerSearch",
    "TTOSCodeCollectionManagerSearch", "TPOSCodeCollectionManagerSearch", "TUnitManagerSearch",
    "TSuperbillManagerSearch", "TPharmacyManagerSearch", "TMailMergeManagerSearch",
    "TFacilityManagerSearch", "TLegacySQL", "TReferLocationManagerSearch",
    "TInsuranceManagerSearch", "TExcuseOptions", "TEDIProfile", "TItem", "TItemUpdate",
    "TItemDetails", "TItemAttachment", "TEligibilityResponseReportOptions",
    "TPharmacyMasterManagerSearch", "TCloudSettings", "TMeaningfulUseReportOptions",
    "TEligibilityManagerSearch", "TFaxTransmissionVerificationReportOptions",
    "TPayorIDGroupManagerSearch", "TNewPatientFormReportOptions", "TMeaningfulUseSettings",
    "TSigninSheetCutStyleOptions", "TSigninSheetOptions", "TPatientPharmacy",
    "TPharmacyServiceLevels", "TPharmacySpecialtyTypes", "TROPatientMessage",
    "TROIncomingPatientMessage", "TROPatientDoctor",
    // arrays
    "TIntegerArray", "TLoginDatabases", "TInitialSetupPlugInList", "TLoginPlugIns",
    "TPatientAlerts", "TEDITransactions", "TEDIIncomings", "TEDIOutgoings", "TLoginLocations",
    "TImageRepositoryFolders", "TImageRepositoryImageFulls", "TImageRepositoryImageThumbnails",
    "TPharmacyListOptionsPharmacyIDs", "TLegacySQLArray", "TEDIProfileList", "TItemList",
    "TItemUpdateList", "TItemAttachmentList", "TPatientPharmacyList", "TROPatientMessages",
    "TROPatientDoctors"};
const char* const kCoreExceptions[] = {
    "EDoctorNotFound",           "EPatientNotFound",
    "EServerNotAvailable",       "EServerVersionMismatch",
    "EProviderNumberTypeInUse",  "EReferProviderNumberTypeInUse",
    "EWebConnectorDeniedAccess", "ECopyFromPharmacyMasterListAlreadyExists"};
const char* const kCoreEnums[] = {"TLoginDatabaseStatus",
                                  "TLoginServerStatusState",
                                  "TSuperbillPreprintedMode",
                                  "TPatientChartNumberIndexSortBy",
                                  "TPatientsByEmployerSortBy",
                                  "TZipcodeListSortBy",
                                  "TProcedureListSortBy",
                                  "TDiagnosisListOptionsSortBy",
                                  "TExcuseType",
                                  "TEligibilityManagerSearchRequestStatus",
                                  "TPharmacyManagerSearchFavoriteStatus",
                                  "TPharmacyManagerSearchSurescriptsStatus",
                                  "TNewPatientFormType",
                                  "TSigninSheetHeaderType",
                                  "TPharmacyManagerSearchPharmacyType",
                                  "TDiagnosisManagerSearchCodeType",
                                  "TROPatientMessageDirection"};

// Each name is looked up in its own registry; an enumeration's mappings are empty exactly when it
// is not registered.
void ExpectCoreDataRegistered(bool registered) {
  for (const char* cls : kCoreClasses) {
    SCOPED_TRACE(cls);
    // Compared as bools, so the same helper checks both the registered and the removed state.
    EXPECT_EQ(FindROClass(cls) != nullptr, registered);
  }
  for (const char* cls : kCoreExceptions) {
    SCOPED_TRACE(cls);
    EXPECT_EQ(FindExceptionClass(cls) != nullptr, registered);
  }
  for (const char* e : kCoreEnums) {
    SCOPED_TRACE(e);
    EXPECT_EQ(IsEnumerationRegistered(e), registered);
    EXPECT_EQ(EnumMappings(e).empty(), !registered);
  }
}

TEST_F(CoreData, StartUpRegistersTheWholeDataSideAndShutdownRemovesIt) {
  // Fixed counts make a name added to or dropped from the lists a compile error instead of a
  // silent change in coverage.
  static_assert(std::size(kCoreClasses) == 89 && std::size(kCoreExceptions) == 8 &&
                std::size(kCoreEnums) == 17);
  ExpectCoreDataRegistered(true);
  // The mappings list names in ordinal order, so ctICD10 is ordinal 2, matching the CodeType row
  // of the enumeration test.
  EXPECT_EQ(EnumMappings("TDiagnosisManagerSearchCodeType"),
            (std::vector<std::string>{"ctAny", "ctICD9", "ctICD10"}));
  // Removes the whole server registration, so every name must now be missing.
  UnregisterServerInterfaces();
  ExpectCoreDataRegistered(false);
  RegisterServerInterfaces();  // for the fixture's own shutdown
}

TEST_F(CoreData, DamagedRecordsGiveTheFamilysMessages) {
  struct Case {
    const char* what;
    TROBytes wire;
    // A reference to a static ClassInfo, bound when the case table is aggregate-initialised.
    const TROTypeInfo& declared;
    std::string message;
    // Default limits unless a row sets them; only the nesting row does.
    TROReaderLimits limits{};
  };
  const std::string longName(257, 'T');
  // After the presence byte, 01 01 00 00 is the little-endian count 0x101 = 257, one byte over the
  // limit quoted in the message.
  TROBytes tooLong{1, 0x01, 0x01, 0, 0};  // a class name of 257 bytes
  tooLong.insert(tooLong.end(), longName.begin(), longName.end());
  // In the first row the incoming record inside the transaction's first list lies deeper than
  // MaxDepth 2; in the array row ffffff7f is 0x7fffffff = 2147483647.
  const Case cases[] = {
      {"a transaction nested past the reader's limit",
       Concat({Fx(R"(01 0f000000 "TEDITransaction" 0000000000000000 00000000 00000000
                     01 01000000 01 0c000000 "TEDIIncoming" 00000000
                     01 00000000)")}),
       TEDITransaction::ClassInfo,
       "Stream read error: Nesting deeper than 2 levels",
       {.MaxDepth = 2}},
      {"a class name over 256 bytes", tooLong, TLoginResult::ClassInfo,
       "Stream read error: Invalid string length \"257\""},
      {"a text count past the bytes",
       Concat({Fx(R"(01 0c000000 "TLoginPlugIn")"), Fx("05000000 4100")}), TLoginPlugIn::ClassInfo,
       "Stream read error: Invalid string length \"5\""},
      {"an array count past the bytes", Fx(R"(01 0c000000 "TItemDetails" 01 ffffff7f)"),
       TItemDetails::ClassInfo, "Stream read error: Invalid array length \"2147483647\""},
      {"a doctor where a patient's demographics are declared", Fx(R"(01 07000000 "TDoctor")"),
       TDemographicsSync::ClassInfo,
       "Unexpected class found in stream; class \"TDoctor\" does not descend from "
       "\"TDemographicsSync\"."},
      {"a location where a sign-in result is declared", Fx(R"(01 0e000000 "TLoginLocation")"),
       TLoginResult::ClassInfo,
       "Unexpected class found in stream; class \"TLoginLocation\" does not descend from "
       "\"TLoginResult\"."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      // Every row must throw a stream error whose message matches exactly; a successful read is a
      // failure.
      Read(c.wire, c.declared, c.limits);
      ADD_FAILURE() << "accepted";
    } catch (const EROStreamError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

}  // namespace
