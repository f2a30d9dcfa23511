/*
 * Splits an endpoint URL with libcurl into the scheme and host that decide whether credentials may
 * travel to it. parseEndpointURL lowers the case of both, and isSafeTransport compares them
 * exactly, asking isLoopbackHost only for plain http. An empty endpointURL is a successful result
 * that means "no host", and it does not pass isSafeTransport.
 */
#include "azure/aztokenprovider/endpoint.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <cctype>
#include <memory>

namespace azure::aztokenprovider {

namespace {

struct URLDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::string Part(CURLU* u, CURLUPart part) {
  char* v = nullptr;
  // A missing part and a failed lookup both become an empty string.
  if (curl_url_get(u, part, &v, 0) != CURLUE_OK || v == nullptr) return std::string();
  std::string s(v);
  curl_free(v);
  return s;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

core::Result<endpointURL> parseEndpointURL(const std::string& url) {
  std::unique_ptr<CURLU, URLDeleter> u(curl_url());
  if (!u) return core::NewError("out of memory");
  // The flag also admits schemes libcurl cannot transfer; isSafeTransport turns them down later.
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  // A path alone, or a scheme with an empty authority, has no host to
  // check; the callers say so in their own words.
  std::size_t sep = url.find("://");
  if (rc == CURLUE_NO_HOST || sep == std::string::npos || url.size() == sep + 3 ||
      std::string_view("/?#").find(url[sep + 3]) != std::string_view::npos) {
    return endpointURL{};
  }
  if (rc != CURLUE_OK) return core::NewError(std::string("parse URL: ") + curl_url_strerror(rc));
  endpointURL out;
  out.scheme = Lower(Part(u.get(), CURLUPART_SCHEME));
  out.hostname = Lower(Part(u.get(), CURLUPART_HOST));
  // inet_pton takes "::1" but not "[::1]".
  if (out.hostname.size() >= 2 && out.hostname.front() == '[' && out.hostname.back() == ']') {
    out.hostname = out.hostname.substr(1, out.hostname.size() - 2);
  }
  // libcurl keeps an IPv6 zone ("%25eth0") in the host part.
  if (auto pct = out.hostname.find('%');
      pct != std::string::npos && out.hostname.find(':') != std::string::npos) {
    // "fe80::1%25eth0" is cut to "fe80::1"; the colon test leaves other names whole.
    out.hostname.resize(pct);
  }
  return out;
}

bool isLoopbackHost(std::string_view hostname) {
  std::string h = Lower(std::string(hostname));
  if (h == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

bool isSafeTransport(const endpointURL& u) {
  return u.scheme == "https" || (u.scheme == "http" && isLoopbackHost(u.hostname));
}

}  // namespace azure::aztokenprovider
