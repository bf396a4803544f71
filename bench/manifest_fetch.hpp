// GET /api/manifest of a running daemon over one kept-alive libcurl handle,
// for the benchmarks that time a whole catalog build with plugin servers.
// The caller initialises libcurl (curl_global_init) first.
#pragma once

#include <curl/curl.h>

#include <string>

namespace korvend::bench {

class ManifestFetcher {
 public:
  ManifestFetcher(const std::string& daemon_url, const std::string& token)
      : easy_(curl_easy_init()),
        url_(daemon_url + "/api/manifest"),
        headers_(curl_slist_append(nullptr, ("Authorization: Bearer " + token).c_str())) {
    curl_easy_setopt(easy_, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &ManifestFetcher::collect);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &body_);
  }
  ~ManifestFetcher() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(easy_);
  }
  ManifestFetcher(const ManifestFetcher&) = delete;
  ManifestFetcher& operator=(const ManifestFetcher&) = delete;

  // One fetch. Empty when the daemon answered 200 with a plugin's tools in
  // the catalog and no connector failure; else what went wrong.
  std::string fetch() {
    body_.clear();
    CURLcode code = curl_easy_perform(easy_);
    if (code != CURLE_OK) return std::string("libcurl: ") + curl_easy_strerror(code);
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200 || body_.find("\"connector_error\":null") == std::string::npos ||
        body_.find("\"id\":\"mcp.") == std::string::npos) {
      return "manifest without the plugin's tools: " + body_.substr(0, 400);
    }
    return {};
  }

 private:
  static size_t collect(char* data, size_t size, size_t count, void* body) {
    static_cast<std::string*>(body)->append(data, size * count);
    return size * count;
  }

  CURL* easy_;
  std::string url_;
  curl_slist* headers_;
  std::string body_;
};

}  // namespace korvend::bench
