// The periphery's remote exceptions, re-created by class name from exception replies with their
// fields; and replies the client must refuse with the family's messages.
#include <functional>

#include "PeripheryFixture.h"

using namespace kivo;
using namespace kivo::remoting;
using namespace kivo::interfaces;

namespace {

// Adds nothing to PeripheryTest; the cases use its canned reply, service and message.
class Exceptions : public PeripheryTest {};

const TROMessageNames kValidate{"KIVOServerAutoUpdateLib", "KIVOServerAutoUpdateSvc",
                                "ValidateConfig"};

// The reply names an exception class and carries its fields; the client must raise it as that
// class with the server's message.
TEST_F(Exceptions, ServerExceptionsArriveAsTheirClassWithTheirFields) {
  struct Case {
    std::string cls;
    TROBytes fields;
    std::function<void(const EROException&)> check;
  };
  // Cases that have no fields and no check only verify the class name and the message text.
  const Case cases[] = {
      {"EKIVOServerAutoUpdate", Wide("Try later"),
       [](const EROException& e) {
         EXPECT_EQ(dynamic_cast<const EKIVOServerAutoUpdate&>(e).MsgForUI(), "Try later");
       }},
      {"EKIVOServerAutoUpdate", Wide(""),  // an empty MsgForUI stays empty
       [](const EROException& e) {
         EXPECT_EQ(dynamic_cast<const EKIVOServerAutoUpdate&>(e).MsgForUI(), "");
       }},
      {"ekivoserverautoupdateinvalidconfig", Wide("no days"),  // class names ignore case
       [](const EROException& e) {
         EXPECT_EQ(dynamic_cast<const EKIVOServerAutoUpdateInvalidConfig&>(e).Problems(),
                   "no days");
       }},
      {"EKIVOUpdSvrInvalidProductOrRelease", {}, {}},
      {"EDBVersionNewValueInvalid", {}, {}},
  };
  // The proxy is created once. Each iteration replaces the canned reply before the call reads it.
  auto svc = service.As<IKIVOServerAutoUpdateSvc>();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cls);
    canned = ExceptionReply(kValidate, c.cls, "why", c.fields);
    try {
      svc->ValidateConfig();
      ADD_FAILURE() << "no exception";
    } catch (const EROException& e) {
      // Compared without regard to case, because one case sends the class name in lower case.
      EXPECT_TRUE(ROSameText(e.ClassName(), c.cls));
      // The server's message "why" is prefixed with the same fixed text for every class.
      EXPECT_STREQ(e.what(), "An exception was raised on the server: why");
      // The check casts to the concrete class; a reference dynamic_cast to the wrong class throws
      // std::bad_cast, which fails the test.
      if (c.check) c.check(e);
    }
  }
}

// Each damaged reply must be refused with an EROStreamError whose text matches exactly.
TEST_F(Exceptions, DamagedRepliesGiveTheFamilysMessages) {
  const TROMessageNames config{"KIVOServerAutoUpdateLib", "KIVOServerAutoUpdateSvc", "GetConfig"};
  const TROMessageNames items{"KIVOServerWhatsNewLib", "KIVOWhatsNewSvc", "GetAllItems"};
  const TROMessageNames rebuild{"KIVOServerAdminLib", "KIVOSearchIndexAdminSvc",
                                "RebuildSearchIndex"};
  const TROMessageNames schema{"KIVOServerSQLDirectLib", "KIVOSQLDirectSvc", "GetDatabaseSchema"};
  struct Case {
    const char* label;
    TROBytes reply;
    std::function<void()> call;
    std::string message;
  };
  // The lambdas are shared by the cases that make the same call.
  auto getConfig = [&] { service.As<IKIVOServerAutoUpdateSvc>()->GetConfig(); };
  auto getItems = [&] { service.As<IKIVOWhatsNewSvc>()->GetAllItems(""); };
  // A schema whose one table has one field: three records and two arrays deep.
  const TROBytes deepSchema =
      Concat({Fx("01"), Text("TKIVOSchema"), Fx("01 01000000 01"), Text("TKIVOSchemaTable"),
              Fx("01 01000000 01"), Text("TKIVOSchemaField"), Text("F"), Fx("00000000"), Text("T"),
              Text("N")});
  const Case cases[] = {
      {"an unknown record class", Reply(config, Concat({Fx("01"), Text("TNoSuchRecord")})),
       getConfig, "Unknown class \"TNoSuchRecord\" found in stream."},
      {"a record class outside the declared one's descendants",
       Reply(config, Concat({Fx("01"), Text("TKIVOChatUser")})), getConfig,
       "Unexpected class found in stream; class \"TKIVOChatUser\" does not descend from "
       "\"TKIVOServerAutoUpdateConfig\"."},
      {"a text count past the bytes", Reply(rebuild, Fx("ff000000 4100")),
       [&] { service.As<IKIVOSearchIndexAdminSvc>()->RebuildSearchIndex("I"); },
       "Stream read error: Invalid string length \"255\""},
      {"an element count past the bytes", Reply(items, Fx("01 00000010")), getItems,
       "Stream read error: Invalid array length \"268435456\""},
      {"a record element with an unknown class",
       Reply(items, Concat({Fx("01 02000000 00 01"), Text("TKIVOROWhatsNewItemX")})), getItems,
       "Unknown class \"TKIVOROWhatsNewItemX\" found in stream."},
      {"nesting past the reader's limit", Reply(schema, deepSchema),
       [&] {
         // The limit is lowered only when this last case runs, so the earlier cases read with the
         // fixture's limit. It stays at 4 until the test sets 5 below. The schema nests five
         // levels, so 4 refuses it.
         message.Limits.MaxDepth = 4;
         service.As<IKIVOSQLDirectSvc>()->GetDatabaseSchema();
       },
       "Stream read error: Nesting deeper than 4 levels"},
  };
  // Only EROStreamError is caught; another exception type escapes and fails the test, and a call
  // that does not throw is recorded as a failure.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    canned = c.reply;
    try {
      c.call();
      ADD_FAILURE() << "no exception";
    } catch (const EROStreamError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // Within the limit the same schema reads.
  message.Limits.MaxDepth = 5;
  canned = Reply(schema, deepSchema);
  auto read = service.As<IKIVOSQLDirectSvc>()->GetDatabaseSchema();
  // ASSERT stops the test before Items(0) is read if the table count is wrong.
  ASSERT_EQ(read->Tables().Count(), 1);
  EXPECT_EQ(read->Tables().Items(0)->Fields().Items(0)->FieldName(), "F");
}

}  // namespace
