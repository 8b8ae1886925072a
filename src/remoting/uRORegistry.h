#pragma once
// The class registries of the remoting runtime: record and array classes (looked up by name
// ignoring case when a record is read), exception classes, enumerations and their value
// mappings, proxy classes by interface GUID, event writers by sink GUID and event invokers by
// sink name. Generated units fill them at start-up and empty them at shutdown; lookups may run
// on any thread.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "remoting/uROException.h"
#include "remoting/uROTypes.h"

namespace kivo::remoting {

class TROProxy;
class TROBinMessage;
class IROTransportChannel;
class TROEventWriter;
class IROEventRepository;
class TROEventInvoker;

using TROProxyFactory = std::unique_ptr<TROProxy> (*)(TROBinMessage& Message,
                                                      IROTransportChannel& Channel);
using TROEventWriterFactory = std::unique_ptr<TROEventWriter> (*)(IROEventRepository& Repository);

struct TROInvokerInfo {
  const char* SinkName;
  const TROGuid* SinkIID;
  std::unique_ptr<TROEventInvoker> (*Create)();
};

// Record and array classes. The same class again does nothing; another class under a name that
// is taken fails with "Class \"%s\" is already registered".
void RegisterROClass(const TROTypeInfo& Class);
void UnregisterROClass(const TROTypeInfo& Class);
// The first registered class of that name, ignoring case; nullptr when none.
const TROTypeInfo* FindROClass(std::string_view Name);

// Exception classes; a second registration adds the class again (lookups find the first).
void RegisterExceptionClass(const TROExceptionInfo& Class);
void UnregisterExceptionClass(const TROExceptionInfo& Class);
const TROExceptionInfo* FindExceptionClass(std::string_view Name);

void RegisterEnumeration(const TROEnumInfo& Enum);
void UnregisterEnumeration(std::string_view Name);
bool IsEnumerationRegistered(std::string_view Name);
// An identical triple is ignored.
void RegisterEnumMapping(std::string_view EnumName, std::string_view ValueName,
                         std::string_view WireName);
void UnregisterEnumMappings(std::string_view EnumName);
// The wire names of an enumeration's mappings, in registration order.
std::vector<std::string> EnumMappings(std::string_view EnumName);

// Proxy classes. Several units may register a class for one GUID: lookups find the first, and
// each unregistration removes the latest registration, so that a later unit going away leaves
// the earlier one's in force; unregistering a GUID with nothing left does nothing.
void RegisterProxyClass(const TROGuid& Interface, TROProxyFactory Factory);
void UnregisterProxyClass(const TROGuid& Interface);
TROProxyFactory FindProxyClass(const TROGuid& Interface);

// Event writers by sink GUID, added again on a second registration; unregistration removes the
// first entry.
void RegisterEventWriterClass(const TROGuid& Sink, TROEventWriterFactory Factory);
void UnregisterEventWriterClass(const TROGuid& Sink);
TROEventWriterFactory FindEventWriterClass(const TROGuid& Sink);

// Event invokers by sink name, added again on a second registration; unregistration removes the
// first entry.
void RegisterEventInvokerClass(std::string_view SinkName, const TROInvokerInfo& Invoker);
void UnregisterEventInvokerClass(std::string_view SinkName);
const TROInvokerInfo* FindEventInvokerClass(std::string_view SinkName);

}  // namespace kivo::remoting
