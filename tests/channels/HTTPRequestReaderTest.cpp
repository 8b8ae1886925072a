// The HTTP request reader takes bytes as they come off a socket: every split of a stream gives the
// same requests, and a request it must refuse is refused from its head alone.
#include <gtest/gtest.h>

#include <vector>

#include "channels/uROHTTPRequestReader.h"

using namespace kivo;

using namespace kivo::channels;

namespace {

// The requests read so far, in order, and the status of the first refusal, with 0 meaning none.
struct Outcome {
  std::vector<THTTPRequest> requests;
  int refused = 0;
};

Outcome ReadAll(const std::string& stream, std::size_t piece, std::size_t limit = 1 << 20) {
  THTTPRequestReader reader("/BIN", limit);
  Outcome out;
  // Feeding stops at the first refusal, as a server would stop reading that connection.
  for (std::size_t at = 0; at < stream.size() && out.refused == 0; at += piece) {
    reader.Feed(stream.data() + at, std::min(piece, stream.size() - at));
    // One feed can complete several requests, so they are drained until the reader needs more
    // bytes.
    for (;;) {
      THTTPRequest r;
      THTTPRefusal f;
      const auto result = reader.Next(r, f);
      if (result == THTTPRequestReader::TResult::NeedMore) break;
      if (result == THTTPRequestReader::TResult::Refuse) {
        out.refused = f.status;
        break;
      }
      out.requests.push_back(std::move(r));
    }
  }
  return out;
}

}  // namespace

TEST(HTTPRequestReader, EverySplitOfAStreamGivesTheSameRequests) {
  const std::string big(70000, 'x');
  // Four requests: a lower-case length header, a query on the path, a closing HTTP/1.1 request,
  // and HTTP/1.0 both with and without keep-alive.
  const std::string stream =
      "POST /BIN HTTP/1.1\r\nHost: h\r\ncontent-length: 5\r\n\r\nfirst"
      "POST /BIN?x=1 HTTP/1.1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
      "POST /BIN HTTP/1.0\r\nConnection: Keep-Alive\r\nContent-Length: 70000\r\n\r\n" +
      big + "POST /BIN HTTP/1.0\r\nContent-Length: 1\r\n\r\nz";
  // The last piece size is the whole stream, which goes in with a single Feed.
  for (std::size_t piece : {1ul, 2ul, 3ul, 7ul, 4096ul, stream.size()}) {
    SCOPED_TRACE(piece);
    const Outcome o = ReadAll(stream, piece);
    ASSERT_EQ(o.refused, 0);
    ASSERT_EQ(o.requests.size(), 4u);
    EXPECT_EQ(o.requests[0].body, "first");
    // HTTP/1.1 keeps the connection alive unless the request asks to close it.
    EXPECT_TRUE(o.requests[0].keepAlive);
    EXPECT_EQ(o.requests[1].body, "");
    EXPECT_FALSE(o.requests[1].keepAlive);
    EXPECT_EQ(o.requests[2].body, big);
    EXPECT_TRUE(o.requests[2].keepAlive);
    EXPECT_EQ(o.requests[3].body, "z");
    EXPECT_FALSE(o.requests[3].keepAlive) << "HTTP/1.0 closes unless asked not to";
  }
}

TEST(HTTPRequestReader, RefusesFromTheHeadAlone) {
  struct Case {
    const char* name;
    std::string head;
    int status;
  };
  // Every case runs with a limit of 1024, so a length of 1025 is one byte over.
  const std::vector<Case> cases = {
      {"over the limit", "POST /BIN HTTP/1.1\r\nContent-Length: 1025\r\n\r\n", 413},
      {"conflicting lengths",
       "POST /BIN HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", 400},
      {"length with a sign", "POST /BIN HTTP/1.1\r\nContent-Length: +5\r\n\r\n", 400},
      {"length beyond 64 bits",
       "POST /BIN HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", 400},
      {"folded header", "POST /BIN HTTP/1.1\r\nX: a\r\n b\r\nContent-Length: 1\r\n\r\n", 400},
      {"request line without version", "POST /BIN\r\n\r\n", 400},
      {"HTTP/2", "POST /BIN HTTP/2.0\r\nContent-Length: 1\r\n\r\n", 505},
      {"another path", "POST /bin HTTP/1.1\r\nContent-Length: 1\r\n\r\n", 404},
      {"another method", "PUT /BIN HTTP/1.1\r\nContent-Length: 1\r\n\r\n", 405},
      {"no length", "POST /BIN HTTP/1.1\r\n\r\n", 411},
      {"chunked", "POST /BIN HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 501},
      {"unknown expectation", "POST /BIN HTTP/1.1\r\nExpect: magic\r\nContent-Length: 1\r\n\r\n",
       400},
      {"endless head", "POST /BIN HTTP/1.1\r\nX: " + std::string(20000, 'x'), 431},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fed one byte at a time and then all at once: the status must not depend on the split.
    EXPECT_EQ(ReadAll(c.head, 1, 1024).refused, c.status);
    EXPECT_EQ(ReadAll(c.head, c.head.size(), 1024).refused, c.status);
  }
}

TEST(HTTPRequestReader, AsksForContinueOnlyWhileTheBodyIsMissing) {
  THTTPRequestReader reader("/BIN", 1024);
  THTTPRequest r;
  THTTPRefusal f;
  const std::string head =
      "POST /BIN HTTP/1.1\r\nExpect: 100-Continue\r\nContent-Length: 2\r\n\r\n";
  reader.Feed(head.data(), head.size());
  EXPECT_EQ(reader.Next(r, f), THTTPRequestReader::TResult::NeedMore);
  // TakeContinue reports the pending 100 Continue and clears it.
  EXPECT_TRUE(reader.TakeContinue());
  EXPECT_FALSE(reader.TakeContinue()) << "once";
  // Not idle while the announced two body bytes are missing.
  EXPECT_FALSE(reader.Idle());
  reader.Feed("ok", 2);
  EXPECT_EQ(reader.Next(r, f), THTTPRequestReader::TResult::Request);
  EXPECT_EQ(r.body, "ok");
  EXPECT_TRUE(reader.Idle());

  const std::string whole = head + "ok";
  // The same reader takes the next request once the last one is complete.
  reader.Feed(whole.data(), whole.size());
  EXPECT_EQ(reader.Next(r, f), THTTPRequestReader::TResult::Request);
  EXPECT_FALSE(reader.TakeContinue()) << "the body came with the head";
}
