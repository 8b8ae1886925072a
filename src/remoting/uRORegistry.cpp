/*
 * Keeps the process-wide registries of record classes, exception classes, enumerations and their
 * wire-name mappings, proxy factories, event writer factories and event invoker records. All of
 * them live in one object behind a shared mutex: registering and removing take it exclusively,
 * lookups take it shared. The kinds differ in how names match and which of several registrations a
 * lookup returns.
 */
#include "remoting/uRORegistry.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "platform/AsciiText.h"

namespace kivo::remoting {

namespace {

// One wire name registered for one value of one enumeration.
struct TEnumMapping {
  std::string Enum, Value, Wire;
};

struct TRegistries {
  std::shared_mutex mutex;
  // Because of the check in RegisterROClass, each list holds at most one record.
  std::unordered_map<std::string, std::vector<const TROTypeInfo*>> classes;  // by lower-case name
  // Searched in order, so the earliest matching registration wins, with EROSessionNotFound ahead
  // of every later one.
  std::vector<const TROExceptionInfo*> exceptions;
  std::vector<const TROEnumInfo*> enums;
  std::vector<TEnumMapping> mappings;
  // FindProxyClass returns the front, the earliest registration.
  std::map<TROGuid, std::vector<TROProxyFactory>> proxies;  // in registration order
  // Writers and invokers are kept in arrival order; find and unregister both act on the first
  // match.
  std::vector<std::pair<TROGuid, TROEventWriterFactory>> writers;
  std::vector<std::pair<std::string, const TROInvokerInfo*>> invokers;

  TRegistries() {
    // The runtime's own exception classes, known to every client.
    exceptions.push_back(&EROSessionNotFound::ClassInfo);
  }
};

TRegistries& R() {
  // Never deleted, so unregistering from static destructors in other units still reaches a live
  // registry.
  static TRegistries* r = new TRegistries;  // lives until the process ends
  return *r;
}

}  // namespace

void RegisterROClass(const TROTypeInfo& Class) {
  auto& r = R();
  std::unique_lock lock(r.mutex);
  // operator[] creates an empty list for a new name.
  auto& list = r.classes[platform::AsciiLower(Class.Name)];
  // Lookups ignore case, so a name that differs only in case is taken too.
  for (const TROTypeInfo* c : list) {
    // The loop returns or throws on its first entry. Re-registering the same record does nothing,
    // while another class named "PATIENT" after "Patient" throws.
    if (c == &Class) return;
    throw EROClassRegistrationError(fmt::format("Class \"{}\" is already registered", Class.Name));
  }
  list.push_back(&Class);
}

void UnregisterROClass(const TROTypeInfo& Class) {
  auto& r = R();
  std::unique_lock lock(r.mutex);
  auto it = r.classes.find(platform::AsciiLower(Class.Name));
  if (it == r.classes.end()) return;
  // Removes only this record, never another class with the same lower-cased name.
  std::erase(it->second, &Class);
  // Drops the emptied list so the map holds only names that are registered.
  if (it->second.empty()) r.classes.erase(it);
}

const TROTypeInfo* FindROClass(std::string_view Name) {
  auto& r = R();
  std::shared_lock lock(r.mutex);
  auto it = r.classes.find(platform::AsciiLower(Name));
  return it == r.classes.end() || it->second.empty() ? nullptr : it->second.front();
}

void RegisterExceptionClass(const TROExceptionInfo& Class) {
  auto& r = R();
  std::unique_lock lock(r.mutex);
  // No duplicate check, so the same record can be listed twice and needs two unregisters.
  r.exceptions.push_back(&Class);
}

void UnregisterExceptionClass(const TROExceptionInfo& Class) {
  auto& r = R();
  std::unique_lock lock(r.mutex);
  auto it = std::find(r.exceptions.begin(), r.exceptions.end(), &Class);
  // Removes only the first occurrence.
  if (it != r.exceptions.end()) r.exceptions.erase(it);
}

const TROExceptionInfo* FindExceptionClass(std::string_view Name) {
  auto& r = R();
  std::shared_lock lock(r.mutex);
  for (const TROExceptionInfo* e : r.exceptions)
    if (ROSameText(e->Name, Name)) return e;
  return nullptr;
}

void RegisterEnumeration(const TROEnumInfo& Enum) {
  auto& r = R();
  std::unique_lock lock(r.mutex);
  // No duplicate check; names are compared exactly, case included.
  r.enums.push_back(&Enum);
}

void UnregisterEnumeration(std::string_view Name) {
  auto& r = R();
  std::unique_lock lock(r.mutex);
  // Removes every record with this exact name.
  std::erase_if(r.enums, [&](const TROEnumInfo* e) { return e->Name == Name; });
}

bool IsEnumerationRegistered(std::string_view Name) {
  auto& r = R();
  std::shared_lock lock(r.mutex);
  return std::any_of(r.enums.begin(), r.enums.end(),
                     [&](const TROEnumInfo* e) { return e->Name == Name; });
}

void RegisterEnumMapping(std::string_view EnumName, std::string_view ValueName,
                         std::string_view WireName) {
  auto& r = R();
  std::unique_lock lock(r.mutex);
  for (const auto& m : r.mappings)
    if (m.Enum == EnumName && m.Value == ValueName && m.Wire == WireName) return;
  r.mappings.push_back({std::string(EnumName), std::string(ValueName), std::string(WireName)});
}

void UnregisterEnumMappings(std::string_view EnumName) {
  auto& r = R();
  std::unique_lock lock(r.mutex);
  // Drops every mapping of the enumeration at once.
  std::erase_if(r.mappings, [&](const TEnumMapping& m) { return m.Enum == EnumName; });
}

std::vector<std::string> EnumMappings(std::string_view EnumName) {
  auto& r = R();
  std::shared_lock lock(r.mutex);
  std::vector<std::string> out;
  for (const auto& m : r.mappings)
    if (m.Enum == EnumName) out.push_back(m.Wire);
  return out;
}

void RegisterProxyClass(const TROGuid& Interface, TROProxyFactory Factory) {
  auto& r = R();
  std::unique_lock lock(r.mutex);
  r.proxies[Interface].push_back(Factory);
}

void UnregisterProxyClass(const TROGuid& Interface) {
  auto& r = R();
  std::unique_lock lock(r.mutex);
  auto it = r.proxies.find(Interface);
  if (it == r.proxies.end()) return;
  // Proxies A then B: find gives A; unregister removes B and find still gives A.
  it->second.pop_back();  // units shut down in reverse order: the latest registration goes first
  if (it->second.empty()) r.proxies.erase(it);
}

TROProxyFactory FindProxyClass(const TROGuid& Interface) {
  auto& r = R();
  std::shared_lock lock(r.mutex);
  auto it = r.proxies.find(Interface);
  // A later registration for the same GUID never shadows an earlier one.
  return it == r.proxies.end() ? nullptr : it->second.front();
}

void RegisterEventWriterClass(const TROGuid& Sink, TROEventWriterFactory Factory) {
  auto& r = R();
  std::unique_lock lock(r.mutex);
  r.writers.emplace_back(Sink, Factory);
}

void UnregisterEventWriterClass(const TROGuid& Sink) {
  auto& r = R();
  std::unique_lock lock(r.mutex);
  auto it = std::find_if(r.writers.begin(), r.writers.end(),
                         [&](const auto& w) { return w.first == Sink; });
  // Writers A then B: unregister removes A, so find then returns B, the opposite order to proxies.
  if (it != r.writers.end()) r.writers.erase(it);
}

TROEventWriterFactory FindEventWriterClass(const TROGuid& Sink) {
  auto& r = R();
  std::shared_lock lock(r.mutex);
  for (const auto& w : r.writers)
    if (w.first == Sink) return w.second;
  return nullptr;
}

void RegisterEventInvokerClass(std::string_view SinkName, const TROInvokerInfo& Invoker) {
  auto& r = R();
  std::unique_lock lock(r.mutex);
  r.invokers.emplace_back(std::string(SinkName), &Invoker);
}

void UnregisterEventInvokerClass(std::string_view SinkName) {
  auto& r = R();
  std::unique_lock lock(r.mutex);
  auto it = std::find_if(r.invokers.begin(), r.invokers.end(),
                         [&](const auto& i) { return i.first == SinkName; });
  if (it != r.invokers.end()) r.invokers.erase(it);
}

const TROInvokerInfo* FindEventInvokerClass(std::string_view SinkName) {
  auto& r = R();
  std::shared_lock lock(r.mutex);
  for (const auto& i : r.invokers)
    if (i.first == SinkName) return i.second;
  return nullptr;
}

}  // namespace kivo::remoting
