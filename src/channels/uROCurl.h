#pragma once
// libcurl for the HTTP channel, loaded by the first HTTP call instead of linked into the program:
// a fax client on TCP or SuperTCP never maps it, nor the libraries it brings with it (Kerberos,
// LDAP, GnuTLS, SSH, RTMP, IDN and more: about 27 shared objects).
#include <curl/curl.h>

namespace kivo::channels {

struct TROCurl {
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  void (*easy_cleanup)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
};

// Loads and initialises libcurl once for the process; raises EROTransportError, naming the
// library, when it cannot be loaded.
const TROCurl& ROCurl();

}  // namespace kivo::channels
