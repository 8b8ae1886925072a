/*
 * Turns the bytes of one connection into HTTP requests: Feed stores bytes, and Next, called after
 * each Feed until it answers NeedMore, cuts the head out of buffer_, lets ParseHead judge it and
 * set up the body, then moves body bytes until bodyLeft_ reaches zero. While a body is read and
 * nothing is buffered, Feed writes straight into the body. Bytes beyond a body stay in buffer_ and
 * start the next request; inBody_, bodyLeft_ and scanned_ carry the state between calls.
 */
#include "channels/uROHTTPRequestReader.h"

#include <algorithm>
#include <cstdint>

#include "platform/AsciiText.h"

namespace kivo::channels {
namespace {

// Caps only the memory reserved up front; a larger body grows the string as its bytes arrive.
constexpr std::size_t kInitialBodyReserve = 1024 * 1024;

// Removes only spaces and tabs, the whitespace allowed around a header value.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// True when the comma-separated header value holds the token (Connection: keep-alive, close).
bool HasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    // "keep-alive, Upgrade" yields "keep-alive" then " Upgrade", each trimmed and compared without
    // ASCII case; the last token has no comma, so comma is the size and the remove_prefix below
    // empties the value, ending the loop.
    const std::size_t comma = std::min(value.find(','), value.size());
    if (platform::SameIgnoringAsciiCase(Trim(value.substr(0, comma)), token)) return true;
    value.remove_prefix(std::min(comma + 1, value.size()));
  }
  return false;
}

}  // namespace

// Any status not listed here gets the text "Error".
std::string_view HTTPStatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 411:
      return "Length Required";
    case 413:
      return "Payload Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Error";
  }
}

THTTPRequestReader::THTTPRequestReader(std::string path, std::size_t maxBody)
    : path_(std::move(path)), maxBody_(maxBody) {}

void THTTPRequestReader::Feed(const char* data, std::size_t size) {
  // Bytes bypass buffer_ only when it is empty, so they never overtake bytes already buffered;
  // whatever exceeds bodyLeft_ is buffered as the start of the next request.
  if (inBody_ && buffer_.empty()) {
    const std::size_t take = std::min(size, bodyLeft_);
    current_.body.append(data, take);
    bodyLeft_ -= take;
    data += take;
    size -= take;
  }
  buffer_.append(data, size);
}

bool THTTPRequestReader::TakeContinue() {
  const bool wanted = continueWanted_;
  continueWanted_ = false;
  return wanted;
}

THTTPRequestReader::TResult THTTPRequestReader::Next(THTTPRequest& request, THTTPRefusal& refusal) {
  if (!inBody_) {
    // Searched from where the last search ended, so a head sent byte by byte costs no more.
    const std::size_t end = buffer_.find("\r\n\r\n", scanned_ > 3 ? scanned_ - 3 : 0);
    if (end == std::string::npos) {
      // Marking the whole buffer as searched is enough because the next search backs up 3 bytes: a
      // buffer ending "\r\n\r" still matches when "\n" arrives.
      scanned_ = buffer_.size();
      if (buffer_.size() > kMaxHeadSize) {
        refusal = {431, "The request head exceeds " + std::to_string(kMaxHeadSize) + " bytes"};
        return TResult::Refuse;
      }
      return TResult::NeedMore;
    }
    // A terminator found in one large feed can lie past the limit although no unterminated buffer
    // that long was ever seen.
    if (end > kMaxHeadSize) {
      refusal = {431, "The request head exceeds " + std::to_string(kMaxHeadSize) + " bytes"};
      return TResult::Refuse;
    }
    if (ParseHead(std::string_view(buffer_).substr(0, end), refusal) == TResult::Refuse)
      return TResult::Refuse;
    // Drops the head and its blank line; what follows belongs to the body or to a pipelined
    // request.
    buffer_.erase(0, end + 4);
    scanned_ = 0;
    const std::size_t take = std::min(buffer_.size(), bodyLeft_);
    current_.body.append(buffer_, 0, take);
    buffer_.erase(0, take);
    bodyLeft_ -= take;
  } else if (bodyLeft_ > 0 && !buffer_.empty()) {
    const std::size_t take = std::min(buffer_.size(), bodyLeft_);
    current_.body.append(buffer_, 0, take);
    buffer_.erase(0, take);
    bodyLeft_ -= take;
  }
  // A Content-Length of 0 completes the request in the same call as its head.
  if (bodyLeft_ > 0) return TResult::NeedMore;
  inBody_ = false;
  continueWanted_ = false;
  request = std::move(current_);
  current_ = THTTPRequest{};
  return TResult::Request;
}

THTTPRequestReader::TResult THTTPRequestReader::ParseHead(std::string_view head,
                                                          THTTPRefusal& refusal) {
  auto refuse = [&](int status, std::string reason) {
    refusal = {status, std::move(reason)};
    return TResult::Refuse;
  };
  // A head without CRLF is all request line.
  const std::size_t lineEnd = std::min(head.find("\r\n"), head.size());
  const std::string_view line = head.substr(0, lineEnd);
  const std::size_t sp1 = line.find(' ');
  const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  // Exactly two spaces: "POST /BIN HTTP/1.1" splits into method, target and version; one space
  // fewer or more is refused.
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
    return refuse(400, "Malformed request line");
  const std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  // A version that at least starts with "HTTP/" gets 505, anything else 400.
  if (version != "HTTP/1.1" && version != "HTTP/1.0")
    return refuse(version.substr(0, 5) == "HTTP/" ? 505 : 400, "Unsupported HTTP version");

  // HTTP/1.1 keeps the connection by default, HTTP/1.0 closes it unless asked.
  bool keepAlive = version == "HTTP/1.1";
  bool haveLength = false;
  std::uint64_t length = 0;
  bool chunked = false;
  bool expectContinue = false;
  std::size_t pos = lineEnd;
  while (pos < head.size()) {
    // Each pass starts on the CRLF that ended the previous line.
    pos += 2;  // "\r\n"
    const std::size_t next = std::min(head.find("\r\n", pos), head.size());
    const std::string_view field = head.substr(pos, next - pos);
    pos = next;
    const std::size_t colon = field.find(':');
    // A leading space or tab marks a folded continuation line, refused like a field without a
    // name.
    if (colon == std::string_view::npos || colon == 0 || field.front() == ' ' ||
        field.front() == '\t')
      return refuse(400, "Malformed header field");
    const std::string_view name = field.substr(0, colon);
    const std::string_view value = Trim(field.substr(colon + 1));
    if (platform::SameIgnoringAsciiCase(name, "Content-Length")) {
      // At most 18 digits keep the value below 10^18, so the sum below cannot overflow 64 bits.
      if (value.empty() || value.size() > 18 ||
          !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return refuse(400, "Invalid Content-Length");
      std::uint64_t n = 0;
      for (char c : value) n = n * 10 + static_cast<std::uint64_t>(c - '0');
      // Repeated Content-Length fields are accepted only when they agree.
      if (haveLength && n != length) return refuse(400, "Conflicting Content-Length");
      haveLength = true;
      length = n;
    } else if (platform::SameIgnoringAsciiCase(name, "Transfer-Encoding")) {
      // Any Transfer-Encoding, whatever its value, counts as chunked and is refused below.
      chunked = true;
    } else if (platform::SameIgnoringAsciiCase(name, "Connection")) {
      if (HasToken(value, "close")) keepAlive = false;
      // Tested after close, so a value naming both keeps the connection.
      if (HasToken(value, "keep-alive")) keepAlive = true;
    } else if (platform::SameIgnoringAsciiCase(name, "Expect")) {
      if (!platform::SameIgnoringAsciiCase(value, "100-continue"))
        return refuse(400, "Unsupported expectation");
      expectContinue = true;
    }
  }

  const std::size_t query = target.find('?');
  // The query is ignored: "/BIN?x=1" matches a path of "/BIN".
  if (query != std::string_view::npos) target = target.substr(0, query);
  // The checks run in this order, so a GET to another path gets 404, not 405.
  if (target != path_) return refuse(404, "Not found");
  if (method != "POST") return refuse(405, "Only POST is allowed");
  if (chunked) return refuse(501, "Transfer-Encoding is not supported; send a Content-Length");
  if (!haveLength) return refuse(411, "A Content-Length is required");
  if (length > maxBody_)
    return refuse(413, "The request of " + std::to_string(length) + " bytes exceeds the limit of " +
                           std::to_string(maxBody_) + " bytes");

  // Request here only means the head was accepted; Next hands out the request once the body is
  // whole.
  current_ = THTTPRequest{};
  current_.keepAlive = keepAlive;
  // Memory follows the bytes that arrive, not the length a peer announces.
  current_.body.reserve(
      static_cast<std::size_t>(std::min<std::uint64_t>(length, kInitialBodyReserve)));
  bodyLeft_ = static_cast<std::size_t>(length);
  inBody_ = true;
  // No 100 Continue for an empty body: there is nothing to wait for.
  continueWanted_ = expectContinue && length > 0;
  return TResult::Request;
}

}  // namespace kivo::channels
