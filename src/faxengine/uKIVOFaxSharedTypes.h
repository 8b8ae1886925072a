#pragma once
// What the fax engine reports to its owner.
#include <string>

#include "platform/Exception.h"
#include "platform/MemoryStream.h"

namespace kivo::faxengine {

// Thrown by the owner from FaxSendFax or FaxReceivedFax to leave that one fax where it is (in
// its queue or archive) and let the walk go on with the next one; the fax is offered again by the
// next walk. Any other exception ends the walk.
class EKIVOFaxLeaveInPlace : public platform::Exception {
 public:
  using Exception::Exception;
};

// Implemented by the engine's owner, which outlives the engine. FaxSendFax and FaxReceivedFax are
// called on the thread that runs the engine's walks; FaxProgress and FaxNewFaxInIncomingQueue on
// a thread of the fax service, at any time. An exception thrown by FaxSendFax or FaxReceivedFax
// leaves the fax where it is (queue or archive) and ends the walk, except EKIVOFaxLeaveInPlace.
class IKIVOFaxStatusCallback {
 public:
  virtual ~IKIVOFaxStatusCallback() = default;
  // Not called by the engine.
  virtual void FaxException(const std::string& Msg) = 0;
  // Not called by the engine.
  virtual void FaxStatus(int Page, int Bytes, int StatusCode, const std::string& Msg) = 0;
  // The outcome of an outgoing fax: FaxID is the document name given at submission.
  virtual void FaxSendFax(const std::string& FaxID, int ErrorCode, const std::string& ErrorMsg,
                          bool Successful) = 0;
  // A received fax. TIFStream holds the whole TIFF, positioned at its start (as after loading);
  // it belongs to the engine and is gone when the call returns. RemoteID is as the fax service gave
  // it (untrimmed).
  virtual void FaxReceivedFax(platform::TMemoryStream* TIFStream, const std::string& RemoteID,
                              int ErrorCode, const std::string& ErrorMsg, int Pages) = 0;
  // A change of an outgoing job in progress.
  virtual void FaxProgress(int StatusCode, const std::string& StatusMsg, int Page, int Bytes,
                           bool Sending) = 0;
  // Not called by the engine.
  virtual void FaxGotRemoteID(const std::string& RemoteID) = 0;
  // Not called by the engine.
  virtual void FaxGotSessionParams(int BitRate, int VerticalResolution) = 0;
  // The fax service added a message to the incoming archive.
  virtual void FaxNewFaxInIncomingQueue() = 0;
};

}  // namespace kivo::faxengine
