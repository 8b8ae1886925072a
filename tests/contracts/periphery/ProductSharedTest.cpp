// The product's shared and report libraries over the real runtime: a patient with its nested
// insured party on the wire and copied, derived records where their parent is declared, the
// strict order, the values whose kinds differ from their neighbours, the EDI client's events, the
// registration, and patients the writer or the reader must refuse.
#include <functional>
#include <stdexcept>

#include "PeripheryFixture.h"
#include "common/RecordingSerializer.h"
#include "remoting/uROEvents.h"

using namespace kivo;
using namespace kivo::remoting;
using namespace kivo::interfaces;

namespace {

class ProductShared : public PeripheryTest {};

// Serializes one record as a struct named "R" against the declared type and returns the bytes.
// maxDepth caps nesting, so a write deeper than the cap throws EROStreamError instead of
// returning.
TROBytes Write(const TROComplexType* rec, const TROTypeInfo& declared, int maxDepth = 64) {
  TROBytes buf;
  TROBinaryWriter w(buf, maxDepth);
  w.WriteStruct("R", rec, declared);
  return buf;
}

// Parses one "R" struct against the declared type. The returned object's class is the one named in
// the bytes, so it may be a descendant of the declared type.
std::unique_ptr<TROComplexType> Read(const TROBytes& bytes, const TROTypeInfo& declared) {
  TROBinaryReader r(bytes);
  return r.ReadStruct("R", declared);
}

// A present record of class cls with the given field bytes.
TROBytes R(const std::string& cls, const TROBytes& fields) {
  // The leading 01 byte marks the record as present. The class name follows as counted text, and
  // then the fields in the order the caller gives them.
  return Concat({Fx("01"), Text(cls), fields});
}
// n empty texts, zero Integers or False Booleans (4 zero bytes each).
TROBytes Z(int n) {
  // For example, Z(8) gives 32 zero bytes, which are eight empty or zero fields.
  return TROBytes(static_cast<std::size_t>(4 * n), 0);
}

// A TPatient never touched, as the binary message carries it: every sub-record present and
// empty, Insurances an empty array. Fields: Address, Demographics, Employer, Insurances, Name,
// PatientID, Phone.
TROBytes UntouchedPatient() {
  // Fields follow in alphabetical order. Insurances is written as "01 00000000": present, with a
  // count of 0. PatientID is the single Z(1).
  return R(
      "TPatient",
      Concat(
          {R("TPatientSubStructAddr", Z(8)),
           // Age BirthDate ChartNumber DoctorID Inactive Locked Race ResponsiblePatientID
           // Sex SocialSecurity; BirthDate a real date: IsNull False, Value 0
           R("TPatientSubStructMinDemo",
             Concat({Z(1), R("TKIVODateNullable", Concat({Z(1), Fx("0000000000000000")})), Z(8)})),
           R("TPatientSubStructEmployer", Z(2)), Fx("01 00000000"),
           R("TPatientSubStructName", Z(5)), Z(1), R("TPatientSubStructPhone", Z(4))}));
}

// Only the patient's ID, first name and one insurance are set. The insurance's Insured is never
// touched, so it must travel as UntouchedPatient() inside the insurance record.
TEST_F(ProductShared, APatientWithOneInsuranceTravelsWithTheInsuredAsAFullPatient) {
  TPatient patient;
  patient.SetPatientID(1);
  patient.Name().SetFirst("Ann");
  auto& insurance = patient.Insurances().Add();
  insurance.SetPatientInsuranceID(5);
  insurance.SetCopay(125000);  // 12.50
  insurance.Insurance().SetInsuranceName("Acme");
  insurance.Insurance().ClaimAddress().SetCity("X");

  // TInsurance: ClaimAddress EMCPrimaryClaimsOnly InsuranceID InsuranceMailingName InsuranceName
  // InsuranceType InsuranceTypeCode InsuranceTypeCodeMSP LabProcedureRequiresReferral
  // MainPhoneNumber PayorID SignaturesDoctor SignaturesPatient
  const TROBytes carrier =
      R("TInsurance", Concat({R("TAddress", Concat({Wide("X"), Z(4)})), Z(3), Wide("Acme"), Z(8)}));
  // TPatientSubStructInsurance: ClaimIDNumber Copay GroupNumber Insurance Insured OrderID
  // PatientInsuranceID RelationshipToInsured
  const TROBytes insuranceWire =
      R("TPatientSubStructInsurance", Concat({Z(1), Fx("48e8010000000000"), Z(1), carrier,
                                              UntouchedPatient(), Z(1), Fx("05000000"), Z(1)}));
  // Insurances is "01 01000000": present, with one element, then that element. Copay 125000 is
  // 0x1E848, written as the little-endian 64-bit value 48 e8 01 00 00 00 00 00. PatientID 1 is
  // 01000000.
  const TROBytes wire = R(
      "TPatient",
      Concat(
          {R("TPatientSubStructAddr", Z(8)),
           R("TPatientSubStructMinDemo",
             Concat({Z(1), R("TKIVODateNullable", Concat({Z(1), Fx("0000000000000000")})), Z(8)})),
           R("TPatientSubStructEmployer", Z(2)), Fx("01 01000000"), insuranceWire,
           R("TPatientSubStructName", Concat({Wide("Ann"), Z(4)})), Fx("01000000"),
           R("TPatientSubStructPhone", Z(4))}));
  // Comparing hex strings makes a failure show the differing bytes, not just a size mismatch.
  EXPECT_EQ(ToHex(Write(&patient, TPatient::ClassInfo)), ToHex(wire));

  // Reading the same bytes back must rebuild the nested insured party as a full TPatient.
  auto back = Read(wire, TPatient::ClassInfo);
  auto* read = dynamic_cast<TPatient*>(back.get());
  ASSERT_NE(read, nullptr);
  ASSERT_EQ(read->Insurances().Count(), 1);
  const auto* ins = read->Insurances().Items(0);
  EXPECT_EQ(ins->Copay(), 125000);
  EXPECT_EQ(ins->Insurance().ClaimAddress().City(), "X");
  // The insured arrives as its own patient, with an empty Insurances list rather than the outer
  // patient's list.
  EXPECT_EQ(ins->Insured().Insurances().Count(), 0);
  EXPECT_EQ(read->Name().First(), "Ann");
}

// Assign must clone the whole insured subtree. Sharing or shallow-copying any nested object would
// let the later edits to the source show up in the target.
TEST_F(ProductShared, AssignCopiesTheInsuredsWholeTreeIntoTheTargetsOwnObjects) {
  TPatientSubStructInsurance source;
  source.Insured().Name().SetLast("Roe");
  source.Insured().Insurances().Add().Insurance().SetInsuranceName("Inner");
  source.Insurance().ClaimAddress().SetZipcode("12345");

  TPatientSubStructInsurance target;
  target.Assign(source);
  // The target keeps its own Insured object, so Assign copies values rather than repointing to the
  // source's object.
  EXPECT_NE(&target.Insured(), &source.Insured());
  source.Insured().Name().SetLast("changed");
  source.Insured().Insurances().Items(0)->Insurance().SetInsuranceName("changed");
  // Adding a second insurance to the source checks that the target's list length was copied, not
  // shared.
  source.Insured().Insurances().Add();
  source.Insurance().ClaimAddress().SetZipcode("changed");

  EXPECT_EQ(target.Insured().Name().Last(), "Roe");
  ASSERT_EQ(target.Insured().Insurances().Count(), 1);
  EXPECT_EQ(target.Insured().Insurances().Items(0)->Insurance().InsuranceName(), "Inner");
  EXPECT_EQ(target.Insurance().ClaimAddress().Zipcode(), "12345");
}

// Each case writes a descendant where only its parent type is declared. The read must rebuild the
// descendant's class, not the declared parent.
TEST_F(ProductShared, DerivedRecordsTravelWhereTheParentIsDeclaredAndArriveAsThemselves) {
  struct Case {
    std::function<std::unique_ptr<TROComplexType>()> make;
    const TROTypeInfo& declared;
  };
  const Case cases[] = {
      {[] { return std::make_unique<TPatientNameMinDemo>(); }, TPatientName::ClassInfo},
      {[] { return std::make_unique<TPatientNameAddr>(); }, TPatientName::ClassInfo},
      {[] { return std::make_unique<TPatientNameInsurances>(); }, TPatientName::ClassInfo},
      {[] { return std::make_unique<TMeaningfulUseMetricDoctorData>(); },
       TMeaningfulUseMetricData::ClassInfo},
      {[] { return std::make_unique<TReportCriteriaDoctor>(); }, TKIVOReportCriteria::ClassInfo},
      {[] { return std::make_unique<TReportCriteriaFacility>(); }, TKIVOReportCriteria::ClassInfo},
      {[] { return std::make_unique<TReportCriteriaLocation>(); }, TKIVOReportCriteria::ClassInfo},
      {[] { return std::make_unique<TFeeScheduleReportCriteria>(); },
       TKIVOReportCriteria::ClassInfo},
      {[] { return std::make_unique<TReferDoctorReportCriteria>(); },
       TKIVOReportCriteria::ClassInfo},
      {[] { return std::make_unique<TReportCriteriaProcedureType>(); },
       TKIVOReportCriteria::ClassInfo},
      {[] { return std::make_unique<TReportCriteriaInsuranceGroup>(); },
       TKIVOReportCriteria::ClassInfo},
  };
  for (const auto& c : cases) {
    auto rec = c.make();
    SCOPED_TRACE(std::string(rec->ClassName()));
    // The same declared type is used for both write and read, so the class name carried in the
    // bytes is the only thing that can select the descendant.
    auto back = Read(Write(rec.get(), c.declared), c.declared);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->ClassName(), rec->ClassName());
  }

  // The doctor data as a metric's OfficeData, where TMeaningfulUseMetricData is declared.
  TMeaningfulUseMetric metric;
  // A descendant stored in a field whose declared type is the parent, TMeaningfulUseMetricData,
  // must keep its own class through the whole metric's round trip.
  auto doctor = std::make_unique<TMeaningfulUseMetricDoctorData>();
  doctor->SetDoctorName("Dr A");
  metric.SetOfficeData(std::move(doctor));
  auto back =
      Read(Write(&metric, TMeaningfulUseMetric::ClassInfo), TMeaningfulUseMetric::ClassInfo);
  // The dynamic_cast yields null if OfficeData came back as the plain parent class, which the
  // assert below rejects.
  auto* office = dynamic_cast<TMeaningfulUseMetricDoctorData*>(
      &static_cast<TMeaningfulUseMetric&>(*back).OfficeData());
  ASSERT_NE(office, nullptr);
  EXPECT_EQ(office->DoctorName(), "Dr A");
}

// The recording serializer logs a "class X" entry each time the class changes, and each field name
// in the order written. Inherited fields come first under the parent's name, then the descendant's
// own fields.
TEST_F(ProductShared, TheStrictOrderWritesTheParentsPartFirstThenChangesClass) {
  using Log = std::vector<std::string>;
  struct Case {
    std::function<std::unique_ptr<TROComplexType>()> make;
    Log expected;
  };
  // These logged orders follow declaration, not the alphabet. For example, Numerator comes before
  // Denominator here, while the binary form of TMeaningfulUseMetricData below writes Denominator
  // first.
  const Case cases[] = {
      {[] { return std::make_unique<TPatientNameInsurances>(); },
       {"class TPatientName", "PatientID", "Name", "class TPatientNameInsurances", "MinDemo",
        "Insurances"}},
      {[] { return std::make_unique<TMeaningfulUseMetricDoctorData>(); },
       {"class TMeaningfulUseMetricData", "Numerator", "Denominator", "Percentage",
        "MeetsThreshold", "class TMeaningfulUseMetricDoctorData", "DoctorID", "DoctorName"}},
      {[] { return std::make_unique<TReportCriteriaDoctor>(); },
       {"class TReportCriteriaDoctor", "AllDoctors", "DoctorID", "DoctorName"}},
  };
  for (const auto& c : cases) {
    auto rec = c.make();
    SCOPED_TRACE(std::string(rec->ClassName()));
    testsupport::TRecordingSerializer s;
    // WriteComplex drives the serializer directly, so only the record's own field order is
    // recorded, with no binary framing.
    rec->WriteComplex(s);
    EXPECT_EQ(s.log, c.expected);
  }
  // In the binary message the same criterion has the same order, and no inherited field.
  TReportCriteriaDoctor doctor;
  doctor.SetDoctorID(3);
  // The three fields are AllDoctors 0, DoctorID 3 and DoctorName empty, with nothing added for
  // TKIVOReportCriteria, matching its log above, which has no parent part.
  EXPECT_EQ(ToHex(Write(&doctor, TKIVOReportCriteria::ClassInfo)),
            ToHex(R("TReportCriteriaDoctor", Fx("00000000 03000000 00000000"))));
}

// Each case writes an untouched or lightly set record and compares it byte for byte. It then reads
// the bytes back and writes them again, so both the writer and the reader must agree on every
// field's kind.
TEST_F(ProductShared, ValuesWhoseKindsDifferFromTheirNeighbours) {
  struct Case {
    std::function<std::unique_ptr<TROComplexType>()> make;
    TROBytes wire;
  };
  const Case cases[] = {
      // Percentage 12.5 as the scaled 64-bit integer 125000: Denominator MeetsThreshold
      // Numerator Percentage
      {[] {
         auto d = std::make_unique<TMeaningfulUseMetricData>();
         // This is 125000 rather than 12.5: the field is a scaled 64-bit integer, and it gives the
         // same 48 e8 01 00... bytes as the copay above.
         d->SetPercentage(125000);
         return d;
       },
       R("TMeaningfulUseMetricData", Concat({Z(3), Fx("48e8010000000000")}))},
      // Untouched file data present and empty: ActionID EDIClaimProfileID FileData
      {[] { return std::make_unique<TEDIClientAction>(); },
       R("TEDIClientAction", Concat({Z(2), Fx("01 00000000")}))},
      // EDIFileCompressionType EDIFileData EDIFileID EDIFileName FormatID
      {[] { return std::make_unique<TEDIFile>(); },
       R("TEDIFile", Concat({Z(1), Fx("01 00000000"), Z(3)}))},
      // An untouched BirthDate: present, IsNull False, Value 0
      {[] { return std::make_unique<TPatientSubStructMinDemo>(); },
       R("TPatientSubStructMinDemo",
         Concat({Z(1), R("TKIVODateNullable", Concat({Z(1), Fx("0000000000000000")})), Z(8)}))},
      // ProcedureTypeID as UTF-16 text: AllProcedureTypes ProcedureTypeID ProcedureTypeName
      {[] {
         auto p = std::make_unique<TReportCriteriaProcedureType>();
         p->SetProcedureTypeID("P1");
         return p;
       },
       R("TReportCriteriaProcedureType", Concat({Z(1), Wide("P1"), Z(1)}))},
      // Identifiers that are text: PharmacyID (PharmacyID PharmacyInactive PharmacyName)
      {[] {
         auto p = std::make_unique<TPharmacy>();
         p->SetPharmacyID("R7");
         return p;
       },
       R("TPharmacy", Concat({Wide("R7"), Z(2)}))},
      // MainPhone text, MainAddress Boolean: MainPhone PatientPhoneID PhoneNumber PhoneType
      {[] {
         auto p = std::make_unique<TPatientSubStructPhone>();
         p->SetMainPhone("Y");
         return p;
       },
       R("TPatientSubStructPhone", Concat({Wide("Y"), Z(3)}))},
  };
  for (const auto& c : cases) {
    auto rec = c.make();
    SCOPED_TRACE(std::string(rec->ClassName()));
    // rec->ClassType() is used as the declared type, so no class change is involved and only the
    // field encodings are tested.
    EXPECT_EQ(ToHex(Write(rec.get(), rec->ClassType())), ToHex(c.wire));
    auto back = Read(c.wire, rec->ClassType());
    // Rewriting what was read proves the reader consumed each field with the same width and kind
    // that the writer produced.
    EXPECT_EQ(ToHex(Write(back.get(), rec->ClassType())), ToHex(c.wire));
  }
  // Three separate lists of one array type.
  TMeaningfulUseResults results;
  // Filling CoreMetrics must leave MenuMetrics empty. The lists are distinct objects even though
  // they share one array type.
  results.CoreMetrics().Add().SetID("C");
  EXPECT_EQ(results.MenuMetrics().Count(), 0);
  EXPECT_NE(&results.CoreMetrics(), &results.MenuMetrics());
}

// An action status that counts its destructions.
int gFreed = 0;
// The class is registered under its own name with TEDIClientActionStatus as parent. An event
// carrying "TCountedStatus" is therefore built as this class, and its destruction becomes
// observable.
class TCountedStatus final : public TEDIClientActionStatus {
 public:
  static const TROTypeInfo ClassInfo;
  const TROTypeInfo& ClassType() const override { return ClassInfo; }
  // gFreed is file-global, so the counts checked below accumulate across dispatches within this
  // test.
  ~TCountedStatus() override { ++gFreed; }
};
const TROTypeInfo TCountedStatus::ClassInfo{"TCountedStatus", &TEDIClientActionStatus::ClassInfo,
                                            &TROCreateInstance<TCountedStatus>,
                                            TROTypeKind::Record};

// The handler implements both event interfaces and records the last call in `seen`, so one object
// can be registered for both sinks.
class TEDIHandler final : public IEDIClientEvt, public IEDIClientActionEvt {
 public:
  void ActionReady(const std::string& EDIClaimProfileID) override {
    seen = "ActionReady " + EDIClaimProfileID;
  }
  void FireAllProfilesNow() override { seen = "FireAllProfilesNow"; }
  void ConfigurationChanged() override { seen = "ConfigurationChanged"; }
  void ActionStatusChanged(const TEDIClientActionStatus* Status) override {
    seen = "ActionStatusChanged " + Status->ActionID() + " " +
           std::to_string(static_cast<int>(Status->ActionState()));
    // The handler records how many statuses were destroyed before it ran. This shows whether the
    // status it received is still alive during the call.
    freedDuringCall = gFreed;
    // Throwing here tests that the dispatcher still frees the status when the handler fails.
    if (fail) throw std::runtime_error("handler failed");
  }
  std::string seen;
  int freedDuringCall = -1;
  bool fail = false;
};

// Events are built as message bytes and fed to the dispatcher. Each known name must reach the
// matching handler method, and an unknown name must make Dispatch return false without calling
// anything.
TEST_F(ProductShared, EDIClientEventsReachTheHandlerAndUnknownOnesAreDropped) {
  // Registration is needed so the reader can create "TCountedStatus" from its name. It is undone
  // at the end of the client part.
  RegisterROClass(TCountedStatus::ClassInfo);
  TEDIHandler handler;
  TROEventDispatcher dispatcher;
  dispatcher.RegisterEventHandler(IEDIClientEvt::IID, handler);
  dispatcher.RegisterEventHandler(IEDIClientActionEvt::IID, handler);
  // Events use Header(2), where Reply uses 0 and ExceptionReply uses 1. The library name and sink
  // name select the registered interface.
  auto event = [](const char* sink, const char* name, const TROBytes& body) {
    return Concat({Header(2), Names("CVServerSharedLib", sink, name), body});
  };
  struct Case {
    TROBytes message;
    std::string seen;
  };
  const Case cases[] = {
      {event("EDIClientEvt", "ActionReady", Wide("PR1")), "ActionReady PR1"},
      {event("EDIClientEvt", "FireAllProfilesNow", {}), "FireAllProfilesNow"},
      {event("EDIClientEvt", "ConfigurationChanged", {}), "ConfigurationChanged"},
      // ActionID ActionState Progress StatusMsg
      {event("EDIClientActionEvt", "ActionStatusChanged",
             R("TEDIClientActionStatus", Concat({Wide("A1"), Fx("02000000"), Z(2)}))),
       "ActionStatusChanged A1 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seen);
    // Dispatch returns true when the message's sink and operation name a registered handler
    // method.
    EXPECT_TRUE(dispatcher.Dispatch(c.message));
    EXPECT_EQ(handler.seen, c.seen);
  }
  // The status record is freed after the handler, also when the handler throws.
  const TROBytes counted = event("EDIClientActionEvt", "ActionStatusChanged",
                                 R("TCountedStatus", Concat({Wide("A2"), Z(3)})));
  // The status travels as ActionID "A2" followed by three zero fields. After the handler returns,
  // exactly one TCountedStatus has been destroyed.
  EXPECT_TRUE(dispatcher.Dispatch(counted));
  // 0 means the record was still alive while the handler ran, so it is freed only after the call.
  EXPECT_EQ(handler.freedDuringCall, 0);
  EXPECT_EQ(gFreed, 1);
  handler.fail = true;
  // The handler's exception propagates out of Dispatch rather than being swallowed.
  EXPECT_THROW(dispatcher.Dispatch(counted), std::runtime_error);
  // During the second call only the first status had been freed (1). After the throw, gFreed is 2,
  // so the thrown-through status was freed as well.
  EXPECT_EQ(handler.freedDuringCall, 1);
  EXPECT_EQ(gFreed, 2);

  handler.seen.clear();
  // These event names are not in either interface. Dispatch reports false, and `seen`, cleared
  // just before, stays empty.
  EXPECT_FALSE(dispatcher.Dispatch(event("EDIClientEvt", "ActionCancelled", {})));
  EXPECT_FALSE(dispatcher.Dispatch(event("EDIClientActionEvt", "ActionFailed", {})));
  EXPECT_EQ(handler.seen, "");
  // Unregistering here keeps the test class out of the registry checked by the start-up test.
  UnregisterROClass(TCountedStatus::ClassInfo);

  // The server side writes the same messages.
  struct TRepository final : IROEventRepository {
    // The repository keeps only the message bytes the writer hands it. The other arguments are
    // ignored, so `stored` holds exactly the message that would be queued.
    void StoreEventData(const TROGuid&, TROBytes EventMessage, const std::string&, bool,
                        bool) override {
      stored = std::move(EventMessage);
    }
    TROBytes stored;
  } repository;
  auto writer = FindEventWriterClass(IEDIClientEvt::IID)(repository);
  // The writer for the client event must produce bytes identical to the message the dispatcher
  // accepted in the first case.
  dynamic_cast<IEDIClientEvt_Writer&>(*writer).ActionReady(kClient, "PR1");
  EXPECT_EQ(ToHex(repository.stored), ToHex(cases[0].message));
}

// These are the record and array class names the shared library registers. The count below guards
// against a name being dropped from the list.
const char* const kSharedClasses[] = {"TPharmacy",
                                      "TEDIFile",
                                      "TEDIClientProfile",
                                      "TEDIClient",
                                      "TEDIClientAction",
                                      "TEDIClientActionStatus",
                                      "TPatientSubStructName",
                                      "TPatientName",
                                      "TPatientSubStructMinDemo",
                                      "TPatientNameMinDemo",
                                      "TPatientSubStructAddr",
                                      "TPatientSubStructPhone",
                                      "TPatientNameAddr",
                                      "TPatientSubStructInsurance",
                                      "TPatientNameInsurances",
                                      "TDoctor",
                                      "TFacility",
                                      "TLocation",
                                      "TReferDoc",
                                      "TReferLoc",
                                      "TDiagnosis",
                                      "TProcCode",
                                      "TInsurance",
                                      "TAddress",
                                      "TPatient",
                                      "TPatientSubStructEmployer",
                                      "TEDIOutgoingQueue",
                                      "TEDIOutgoingQueueItem",
                                      "TOfficeInfo",
                                      "TEDIValidationIssue",
                                      "TMeaningfulUseResults",
                                      "TMeaningfulUseMetric",
                                      "TMeaningfulUseMetricData",
                                      "TMeaningfulUseMetricDoctorData",
                                      "TMeaningfulUseVerify",
                                      "TEDIClientConfig",
                                      "TEDIClientCloudSettings",
                                      "TEDIClientProfileList",
                                      "TEDIFiles",
                                      "TPatientSubStructInsurances",
                                      "TFacilities",
                                      "TDoctors",
                                      "TLocations",
                                      "TReferDocs",
                                      "TDiagnoses",
                                      "TProcCodes",
                                      "TInsurances",
                                      "TEDIOutgoingQueueItems",
                                      "TEDIOutgoingQueues",
                                      "TEDIValidationIssues",
                                      "TMeaningfulUseMetricList",
                                      "TMeaningfulUseMetricDoctorDataList",
                                      "TMeaningfulUseVerifyList"};

// With registered true, every name must be found. With false, none may be: classes, report
// criteria, the session exception, both event invokers and writers, and the enumerations.
void ExpectSharedRegistered(bool registered) {
  // If a name is added to or removed from kSharedClasses, this count fails to compile until it is
  // updated.
  static_assert(std::size(kSharedClasses) == 53);
  for (const char* cls : kSharedClasses) {
    SCOPED_TRACE(cls);
    EXPECT_EQ(FindROClass(cls) != nullptr, registered);
  }
  for (const char* cls :
       {"TReportCriteriaDoctor", "TReportCriteriaFacility", "TReportCriteriaLocation",
        "TFeeScheduleReportCriteria", "TReferDoctorReportCriteria", "TReportCriteriaProcedureType",
        "TReportCriteriaInsuranceGroup"}) {
    SCOPED_TRACE(cls);
    EXPECT_EQ(FindROClass(cls) != nullptr, registered);
  }
  // The exception is looked up by name, which lets an exception reply be raised as its own C++
  // type.
  EXPECT_EQ(FindExceptionClass("EPatientPortalPatientSessionNotFound") != nullptr, registered);
  EXPECT_EQ(FindEventInvokerClass("EDIClientEvt") != nullptr, registered);
  EXPECT_EQ(FindEventInvokerClass("EDIClientActionEvt") != nullptr, registered);
  EXPECT_EQ(FindEventWriterClass(IEDIClientEvt::IID) != nullptr, registered);
  EXPECT_EQ(FindEventWriterClass(IEDIClientActionEvt::IID) != nullptr, registered);
  for (const char* e : {"TEDIClientActionState", "TSex", "TEDIValidationIssueType", "TRace",
                        "TMeaningfulUseVerifyResultType"}) {
    SCOPED_TRACE(e);
    EXPECT_EQ(IsEnumerationRegistered(e), registered);
  }
}

// The fixture has already run start-up registration. The test checks everything is present, uses
// one entry, unregisters, checks everything is gone, and registers again.
TEST_F(ProductShared, StartUpRegistersEveryNameAndShutdownRemovesThem) {
  ExpectSharedRegistered(true);
  // The session exception arrives under its own class.
  canned = ExceptionReply({"KIVOServerFeedLib", "KIVOFeedSvc", "ForceSyncNow"},
                          "EPatientPortalPatientSessionNotFound", "gone");
  // The canned exception reply names the class, so the client call must throw that exact type
  // rather than a generic error.
  EXPECT_THROW(service.As<IKIVOFeedSvc>()->ForceSyncNow(), EPatientPortalPatientSessionNotFound);
  // Unregistering directly, outside the fixture's teardown, shows that shutdown removes every name
  // in one call.
  UnregisterServerInterfaces();
  ExpectSharedRegistered(false);
  // Registering again restores the state the fixture set up, which its UnregisterUnits override
  // expects to undo.
  RegisterServerInterfaces();
}

// An insurance whose insured party the test can take back, to undo an ownership cycle.
class TBreakableInsurance final : public TPatientSubStructInsurance {
 public:
  // This moves the insured patient out of FInsured, leaving the insurance without one. It is the
  // only way the test can break the cycle it builds.
  std::unique_ptr<TPatient> TakeInsured() { return std::move(FInsured); }
};

// A patient that owns its own insured party forms a loop with no end. The writer must stop at its
// nesting cap of 64 and throw, rather than recurse forever.
TEST_F(ProductShared, APatientMovedIntoItsOwnInsuredPartyIsRefusedByTheWriter) {
  auto owned = std::make_unique<TPatient>();
  TPatient& patient = *owned;
  auto insurance = std::make_unique<TBreakableInsurance>();
  TBreakableInsurance& breakable = *insurance;
  patient.Insurances().Add(std::move(insurance));
  // From here the patient is owned only through its own insurance, so `owned` is empty until
  // TakeInsured below.
  breakable.SetInsured(std::move(owned));  // the patient now owns itself

  try {
    // Reaching the next line would mean the writer finished a loop with no end, so it is reported
    // as a failure.
    Write(&patient, TPatient::ClassInfo);
    ADD_FAILURE() << "written without end";
  } catch (const EROStreamError& e) {
    EXPECT_STREQ(e.what(), "Stream write error: Nesting deeper than 64 levels");
  }
  // Taking the insured back gives `owned` the patient again, and it is freed at the end of the
  // test. Without this the cycle would keep it alive.
  owned = breakable.TakeInsured();  // break the cycle; the patient is freed with `owned`
  EXPECT_EQ(owned.get(), &patient);
}

// Each case feeds the reader damaged bytes and checks the exact EROStreamError text that case
// produces.
TEST_F(ProductShared, DamagedPatientsGiveTheFamilysMessages) {
  // A finite chain of 30 insured parties: 3 levels each (patient, list, insurance).
  TPatient root;
  TPatient* p = &root;
  // Thirty insured parties at three levels each add 90 levels below the root, past the default cap
  // of 64.
  for (int i = 0; i < 30; ++i) p = &p->Insurances().Add().Insured();
  // The default writer cap of 64 rejects this finite chain too, not just the cycle.
  EXPECT_THROW(Write(&root, TPatient::ClassInfo), EROStreamError);  // the writer refuses it too
  // A cap of 200 lets the writer finish, producing bytes that only the reader's own limit of 64
  // can reject.
  const TROBytes deep = Write(&root, TPatient::ClassInfo, 200);

  struct Case {
    const char* label;
    TROBytes wire;
    std::string message;
  };
  // The text-count case places the count ff000000, which is 255, where TPatientSubStructAddr's
  // first text starts, with only two bytes after it.
  const Case cases[] = {
      {"nesting past the reader's limit", deep, "Stream read error: Nesting deeper than 64 levels"},
      {"an unknown class", R("TPatientX", {}), "Unknown class \"TPatientX\" found in stream."},
      {"a doctor where a patient is declared", R("TDoctor", Z(20)),
       "Unexpected class found in stream; class \"TDoctor\" does not descend from \"TPatient\"."},
      {"a text count past the bytes",
       R("TPatient", Concat({Fx("01"), Text("TPatientSubStructAddr"), Fx("ff000000 4100")})),
       "Stream read error: Invalid string length \"255\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Any read that returns instead of throwing is a failure. A thrown error must carry exactly
    // the listed message.
    try {
      Read(c.wire, TPatient::ClassInfo);
      ADD_FAILURE() << "read";
    } catch (const EROStreamError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

}  // namespace
