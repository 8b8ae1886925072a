/*
 * Loads libcurl at run time under a lock, binds the listed entry points into one process-wide
 * table and initialises the library once; later calls return the same table. Any failure raises
 * EROTransportError naming the library.
 */
#include "channels/uROCurl.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

#include "remoting/uROTransport.h"

namespace kivo::channels {

using namespace kivo::remoting;

namespace {

template <typename F>
void Bind(void* library, const char* name, F& f, std::string& missing) {
  // A symbol that cannot be found leaves a null pointer and records its name; as each miss
  // overwrites it, the error reports the last missing entry point.
  f = reinterpret_cast<F>(::dlsym(library, name));
  if (!f) missing = name;
}

}  // namespace

const TROCurl& ROCurl() {
  static std::mutex mutex;
  static TROCurl curl{};
  static bool loaded = false;
  std::lock_guard lock(mutex);
  // loaded is set only after every step succeeds, so a failed attempt is tried again by the next
  // call.
  if (loaded) return curl;
  // The library is never unloaded: its handles live in channels until the process ends.
  void* library = ::dlopen(CVFAX_LIBCURL_SONAME, RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    const char* why = ::dlerror();
    throw EROTransportError(std::string("HTTP channel: cannot load libcurl (") +
                            CVFAX_LIBCURL_SONAME + "): " + (why ? why : "unknown error"));
  }
  std::string missing;
  CURLcode (*global_init)(long) = nullptr;
  Bind(library, "curl_global_init", global_init, missing);
  Bind(library, "curl_easy_init", curl.easy_init, missing);
  Bind(library, "curl_easy_setopt", curl.easy_setopt, missing);
  Bind(library, "curl_easy_perform", curl.easy_perform, missing);
  Bind(library, "curl_easy_getinfo", curl.easy_getinfo, missing);
  Bind(library, "curl_easy_cleanup", curl.easy_cleanup, missing);
  Bind(library, "curl_easy_strerror", curl.easy_strerror, missing);
  Bind(library, "curl_slist_append", curl.slist_append, missing);
  Bind(library, "curl_slist_free_all", curl.slist_free_all, missing);
  if (!missing.empty())
    throw EROTransportError(std::string("HTTP channel: ") + CVFAX_LIBCURL_SONAME + " lacks " +
                            missing);
  // global_init is bound into a local rather than the table, because it is needed only here,
  // before the first use.
  if (global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
    throw EROTransportError("HTTP channel: libcurl cannot be initialised");
  loaded = true;
  return curl;
}

}  // namespace kivo::channels
