// The envelope: header, names, compression, limits, exception replies; and the server-side
// dispatch over the in-process channel.
#include <gtest/gtest.h>

#include <zlib.h>

#include "HexFixture.h"
#include "remoting/uROBinMessage.h"
#include "remoting/uROException.h"
#include "remoting/uROInProcessChannel.h"
#include "remoting/uROServer.h"

using namespace kivo;
using namespace kivo::remoting;

namespace {

// FromString answers nothing for malformed text (see the Guid test), so the dereference relies on
// this literal being well formed.
const TROGuid kClient = *TROGuid::FromString("{00112233-4455-6677-8899-AABBCCDDEEFF}");
// The header of a request from kClient: the GUID in its binary layout.
const char* kRequestHeader = R"("RO107" 00 00 000000 0000 33221100 5544 7766 8899aabbccddeeff)";

TEST(BinMessage, RequestLayout) {
  // Finish writes the header, then each name with a four-byte count, then the body as written;
  // without an argument it does not compress.
  TROMessageBuilder b(TROMessageType::Message, kClient, {"Lib", "Svc", "Op"});
  b.Body().WriteInteger("X", 1);
  EXPECT_EQ(ToHex(b.Finish()),
            ToHex(Concat({Fx(kRequestHeader),
                          Fx(R"(03000000 "Lib" 03000000 "Svc" 02000000 "Op" 01000000)")})));
}

TEST(BinMessage, DecodeGivesNamesAndBody) {
  const auto bytes =
      Concat({Fx(kRequestHeader), Fx(R"(03000000 "Lib" 03000000 "Svc" 02000000 "Op" 2a000000)")});
  // DecodeMessage reverses the builder: Body holds only the bytes after the three names.
  TRODecodedMessage m = DecodeMessage(bytes);
  EXPECT_EQ(m.Type, TROMessageType::Message);
  EXPECT_FALSE(m.Compressed);
  EXPECT_EQ(m.ClientID, kClient);
  EXPECT_EQ(m.Names, (TROMessageNames{"Lib", "Svc", "Op"}));
  EXPECT_EQ(ToHex(TROBytes(m.Body.begin(), m.Body.end())), "2a 00 00 00");
}

TEST(BinMessage, CompressedMessagesRoundTrip) {
  TROMessageBuilder b(TROMessageType::Event, kClient, {"Lib", "Sink", "Ev"});
  const std::string big(10000, 'x');
  b.Body().WriteUTF8String("S", big);
  // Finish(true) compresses the message; 10000 repeated characters must pack below 1000 bytes.
  const TROBytes packed = b.Finish(true);
  // Byte 5 of the header marks compression, and byte 6 differs from a plain request's 00 for an
  // Event.
  EXPECT_EQ(packed[5], 1);
  EXPECT_EQ(packed[6], 2);
  EXPECT_LT(packed.size(), 1000u);
  TRODecodedMessage m = DecodeMessage(packed);
  EXPECT_TRUE(m.Compressed);
  EXPECT_EQ(m.Names.Operation, "Ev");
  TROBinaryReader r(m.Body);
  EXPECT_EQ(r.ReadUTF8String("S"), big);
}

TEST(BinMessage, BadMessagesAreRefused) {
  TROReaderLimits small;
  small.MaxMessageSize = 100;
  // A compressed message that inflates beyond the limit.
  TROMessageBuilder bomb(TROMessageType::Message, kClient, {"L", "S", "O"});
  bomb.Body().WriteUTF8String("S", std::string(5000, 'z'));
  const TROBytes bombBytes = bomb.Finish(true);
  // The packed bomb must fit under the limit, so that the case is refused by its inflated size and
  // not by its size on the wire.
  ASSERT_LT(bombBytes.size(), 100u);

  struct Case {
    const char* name;
    TROBytes bytes;
    const char* message;
  };
  // A message over the limit is refused by its size before its header is looked at: 101 zero bytes
  // name the size, not a bad signature.
  const Case cases[] = {
      {"short", Fx(R"("RO107" 00 00)"), "Stream read error: Message truncated"},
      {"signature", Concat({Fx(R"("RO106" 00 00 000000 0000)"), TROBytes(16, 0)}),
       "Invalid binary message header"},
      {"names cut", Concat({Fx(kRequestHeader), Fx(R"(03000000 "Li")")}),
       "Stream read error: Message truncated"},
      {"over the limit", TROBytes(101, 0), "Message of 101 bytes exceeds the maximum of 100 bytes"},
      {"inflates over the limit", bombBytes,
       "Message of 5061 bytes exceeds the maximum of 100 bytes"},
      {"broken zlib",
       Concat({Fx(R"("RO107" 01 00 000000 0000)"), TROBytes(16, 0), Fx("78 9c ff ff")}),
       "Stream read error: Invalid compressed message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      DecodeMessage(c.bytes, small);
      ADD_FAILURE() << "no error";
    } catch (const EROStreamError& e) {
      // Only the limit part of the message is compared for the bomb, so the byte count written in
      // its table entry is never checked.
      if (std::string(c.name) == "inflates over the limit")
        EXPECT_NE(std::string(e.what()).find("exceeds the maximum of 100 bytes"), std::string::npos)
            << e.what();
      else
        EXPECT_STREQ(e.what(), c.message);
    }
  }
}

// A name longer than the limit is refused by its announced length, plain or compressed. A
// compressed one is refused before the rest is inflated: the message would inflate far beyond the
// limit, which is not what the error names.
TEST(BinMessage, NamesOverTheirLimitAreRefusedBeforeAnyWorkOnThem) {
  TROReaderLimits small;
  // The message limit is far above 256, so the refusals below come from the length check on names,
  // not from the message size.
  small.MaxMessageSize = 4096;
  auto message = [](const std::string& library, const std::string& operation, bool compress) {
    TROMessageBuilder b(TROMessageType::Message, kClient, {library, "Svc", operation});
    return b.Finish(compress);
  };
  const std::string atLimit(256, 'L');
  struct Case {
    const char* name;
    TROBytes bytes;
    const char* error;  // none: read whole
  };
  // 256 characters is the largest name accepted; 257 is refused by the count written in front of
  // it, in a plain message or a compressed one.
  const Case cases[] = {
      {"names at the limit", message(atLimit, atLimit, false), nullptr},
      {"names at the limit, compressed", message(atLimit, atLimit, true), nullptr},
      {"library name one over", message(atLimit + "L", "Op", false),
       "Stream read error: Invalid string length \"257\""},
      {"operation name over", message("Lib", std::string(3000, 'O'), false),
       "Stream read error: Invalid string length \"3000\""},
      {"library name inflating past the message limit",
       message(std::string(1 << 20, 'L'), "Op", true),
       "Stream read error: Invalid string length \"1048576\""},
      {"announced only", Concat({Fx(kRequestHeader), Fx("ffffff7f")}),
       "Stream read error: Invalid string length \"2147483647\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      const TRODecodedMessage m = DecodeMessage(c.bytes, small);
      // Only the two cases without an error reach this line, and both built the library name from
      // atLimit.
      EXPECT_EQ(c.error, nullptr) << "no error";
      EXPECT_EQ(m.Names.Library, atLimit);
    } catch (const EROStreamError& e) {
      // An unexpected error ends the whole test here, showing its message.
      ASSERT_NE(c.error, nullptr) << e.what();
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

TEST(BinMessage, ExceptionReplies) {
  const TROMessageNames names{"Lib", "Svc", "Op"};
  struct Case {
    const char* name;
    TROBytes reply;
    std::string type;
    std::string message;
  };
  // A registered class comes back as itself with the server prefix on its message; any other
  // exception becomes EROUnregisteredServerException that names the type Exception.
  const Case cases[] = {
      {"registered class, case ignored",
       EncodeExceptionReply(names, kClient, EROSessionNotFound("x")), "EROSessionNotFound",
       "An exception was raised on the server: x"},
      {"general exception", EncodeExceptionReply(names, kClient, std::runtime_error("disk full")),
       "EROUnregisteredServerException",
       "An exception of type Exception was raised on the server: disk full"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TRODecodedMessage m = DecodeMessage(c.reply);
    EXPECT_EQ(m.Type, TROMessageType::Exception);
    TROBinaryReader r(m.Body);
    try {
      RaiseServerException(r);
    } catch (const EROException& e) {
      EXPECT_EQ(e.ClassName(), c.type);
      EXPECT_EQ(e.what(), c.message);
    }
  }
  // The block written by hand: class name and message as UTF8String; class in other case.
  const auto body = Fx(R"(12000000 "erosessionnotfound" 04000000 "gone")");
  TROBinaryReader r(body);
  EXPECT_THROW(RaiseServerException(r), EROSessionNotFound);
  // A class name of 257 bytes is refused by its count even though all its bytes follow.
  const auto longName = Concat({Fx("01010000"), TROBytes(257, 'E'), Fx("00000000")});
  TROBinaryReader r2(longName);
  try {
    RaiseServerException(r2);
    ADD_FAILURE();
  } catch (const EROStreamError& e) {
    EXPECT_STREQ(e.what(), "Stream read error: Invalid string length \"257\"");
  }
}

TEST(Server, DispatchesByLibraryServiceAndOperation) {
  TROServer server;
  // The handler reads its arguments from the request body and writes its result to the reply;
  // CurrentCall gives the client of the message being handled.
  server.AddOperation("Lib", "Svc", "Add", [](TROSerializer& in, TROSerializer& out) {
    const int a = in.ReadInteger("A"), b = in.ReadInteger("B");
    EXPECT_EQ(TROServer::CurrentCall()->ClientID, kClient);
    out.WriteInteger("Result", a + b);
  });
  server.AddOperation("Lib", "Svc", "Fail", [](TROSerializer&, TROSerializer&) {
    throw EROSessionNotFound("no session");
  });
  // The channel hands each request straight to HandleMessage and returns its reply bytes.
  TROInProcessChannel channel([&](auto request) { return server.HandleMessage(request); });

  TROMessageBuilder add(TROMessageType::Message, kClient, {"Lib", "Svc", "Add"});
  add.Body().WriteInteger("A", 2);
  add.Body().WriteInteger("B", 3);
  const TROBytes replyBytes = channel.Dispatch(add.Finish());
  TRODecodedMessage reply = DecodeMessage(replyBytes);
  EXPECT_EQ(reply.Type, TROMessageType::Message);
  EXPECT_EQ(reply.Names, (TROMessageNames{"Lib", "Svc", "Add"}));
  // The reply carries the request's names back, and its body is the single integer 2 + 3 = 5.
  EXPECT_EQ(ToHex(TROBytes(reply.Body.begin(), reply.Body.end())), "05 00 00 00");

  struct Case {
    TROMessageNames names;
    std::string type, message;
  };
  // A thrown exception keeps its class name and plain message; an unknown library or operation
  // gets an EROException that names service, operation and library.
  const Case cases[] = {
      {{"Lib", "Svc", "Fail"}, "EROSessionNotFound", "no session"},
      {{"Other", "Svc", "Add"}, "EROException", "Unknown operation Svc.Add of library Other"},
      {{"Lib", "Svc", "Nope"}, "EROException", "Unknown operation Svc.Nope of library Lib"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.names.Operation);
    TROMessageBuilder b(TROMessageType::Message, kClient, c.names);
    const TROBytes bytes = channel.Dispatch(b.Finish());
    TRODecodedMessage m = DecodeMessage(bytes);
    ASSERT_EQ(m.Type, TROMessageType::Exception);
    TROBinaryReader r(m.Body);
    // The exception body is the class name and then the message, each as counted bytes; 256 and
    // 65536 are the largest lengths accepted when reading them.
    EXPECT_EQ(r.GetCountedBytes(256), c.type);
    EXPECT_EQ(r.GetCountedBytes(65536), c.message);
  }
  // Garbage gets an exception reply, never a crash.
  const TROBytes junk{1, 2, 3};
  // HandleMessage is called directly here: three bytes that are no message still get an exception
  // reply.
  const TROBytes junkReply = server.HandleMessage(junk);
  EXPECT_EQ(DecodeMessage(junkReply).Type, TROMessageType::Exception);
}

TEST(Guid, TextRoundTripAndRandomVersion) {
  EXPECT_EQ(kClient.ToString(), "{00112233-4455-6677-8899-AABBCCDDEEFF}");
  // The last group has only 11 digits, so the text is refused.
  EXPECT_FALSE(TROGuid::FromString("{00112233-4455-6677-8899-AABBCCDDEEF}"));
  const TROGuid a = TROGuid::NewGuid(), b = TROGuid::NewGuid();
  EXPECT_NE(a, b);
  // Index 15 of the text is the first digit of the third group, which holds 4 for a random GUID.
  EXPECT_EQ(a.ToString()[15], '4');
}

}  // namespace
