#pragma once
// Reads HTTP/1.x requests from the bytes of one connection, for the HTTP listener.
//
// Only what the channel needs: a POST to one path with a Content-Length body. Everything is
// judged as soon as the request head is whole, before any of the body is read, so that a body
// over the limit is refused at once rather than after it has been sent (or waited for). The
// reader keeps bytes that follow a request (a pipelined next request) for the next call of Next.
#include <cstddef>
#include <string>
#include <string_view>

namespace kivo::channels {

struct THTTPRequest {
  std::string body;
  bool keepAlive = true;
};

// A request the listener must refuse with this status; the connection is closed after it.
struct THTTPRefusal {
  int status = 0;
  std::string reason;
};

class THTTPRequestReader {
 public:
  static constexpr std::size_t kMaxHeadSize = 16 * 1024;

  THTTPRequestReader(std::string path, std::size_t maxBody);

  void Feed(const char* data, std::size_t size);

  enum class TResult { NeedMore, Request, Refuse };
  // Takes the next whole request out of what was fed. After Refuse the reader is unusable.
  TResult Next(THTTPRequest& request, THTTPRefusal& refusal);

  // True when no byte of a request is waiting.
  bool Idle() const { return !inBody_ && buffer_.empty(); }
  // True once after a request head asked for "100 Continue" before its body.
  bool TakeContinue();

 private:
  TResult ParseHead(std::string_view head, THTTPRefusal& refusal);

  std::string path_;
  std::size_t maxBody_;
  std::string buffer_;       // head bytes, or what follows the body being read
  std::size_t scanned_ = 0;  // of buffer_, searched for the end of the head
  bool inBody_ = false;
  std::size_t bodyLeft_ = 0;
  bool continueWanted_ = false;
  THTTPRequest current_;
};

// "413 Payload Too Large" and the like.
std::string_view HTTPStatusText(int status);

}  // namespace kivo::channels
