/*
 * Performs a GET as a loop of single-hop libcurl transfers, each driven through a multi handle so
 * that a stop request can interrupt the wait. Each hop builds its own URL, header list and easy
 * handle, and a Hop record carries the state shared by the two callbacks and the code that runs
 * after the transfer. The callbacks judge the answer once: a redirect's body is counted and
 * dropped, while another answer goes to the caller's `start` and `data`. The loop then returns an
 * outcome or takes the redirect's target as the next URL.
 */
#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "base/format.h"
#include "update/http.h"
#include "update/internal.h"

namespace talvo::update::internal {
namespace {

constexpr int kMaxRedirects = 10;
// The most of a redirect's body that is read (and dropped); a longer one ends
// the request with an error.
constexpr size_t kMaxRedirectBody = 64 * 1024;

// Concurrent first calls wait here until the single initialisation is over, so no handle is
// created before it.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Multi = std::unique_ptr<CURLM, MultiDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;
using Url = std::unique_ptr<CURLU, UrlDeleter>;

bool isRedirect(long code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

// One hop's transfer state, shared with the write callback.
struct Hop {
  CURL* easy = nullptr;
  HttpBody* body = nullptr;
  bool decided = false;   // the head was judged
  bool redirect = false;  // the answer is a redirect: its body is dropped
  size_t dropped = 0;     // bytes of the redirect's body dropped so far
  bool cut = false;       // the redirect's body went past kMaxRedirectBody
  bool refused = false;   // `start` declined the body
  bool started = false;
  // Kept here because libcurl itself would only report a generic write error.
  std::optional<base::Error> data_error;

  // With automatic following off, libcurl offers the target it would have gone to, already made
  // absolute; null means there is none.
  bool hasLocation() {
    char* loc = nullptr;
    return curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &loc) == CURLE_OK && loc;
  }
  // Reached from the end of the head, the first chunk and the end of the transfer; `decided` keeps
  // `start` from being called twice.
  void decide() {
    if (decided) return;
    decided = true;
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    if (isRedirect(code)) {
      // Followed when it names a target (known once the answer is in);
      // otherwise started after the transfer.
      redirect = true;
      return;
    }
    start(code);
  }
  void start(long code) {
    curl_off_t len = -1;
    if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len) != CURLE_OK) len = -1;
    started = true;
    if (body->start && !body->start(static_cast<int>(code), static_cast<int64_t>(len))) refused = true;
  }
};

// Returning less than `len` makes libcurl abort with CURLE_WRITE_ERROR, so the reason is first
// recorded in the Hop for HttpGet to tell the cases apart.
size_t onWrite(char* data, size_t size, size_t n, void* user) {
  auto* hop = static_cast<Hop*>(user);
  size_t len = size * n;
  hop->decide();
  if (hop->redirect) {
    hop->dropped += len;
    // Exactly 65536 bytes still pass; 60000 followed by 6000 makes 66000 and cuts the transfer.
    if (hop->dropped <= kMaxRedirectBody) return len;
    hop->cut = true;
    return 0;
  }
  if (hop->refused) return 0;
  if (hop->body->data) {
    auto st = hop->body->data(std::string_view(data, len));
    if (!st) {
      hop->data_error = st.error();
      return 0;
    }
  }
  return len;
}

// Judges the answer as soon as its head is complete, so that an answer cut
// off before its first byte of body still counts as started.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* hop = static_cast<Hop*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(hop->easy, CURLINFO_RESPONSE_CODE, &code);
    // Interim answers such as 100 end with a blank line too; judging them would use up the one
    // decision before the final status arrives.
    if (code >= 200) hop->decide();
    if (hop->refused) return 0;
  }
  return len;
}

}  // namespace

base::Result<HttpOutcome> HttpGet(const HttpClient& client, const std::string& first_url,
                                  const std::function<void(HttpRequest&)>& prepare,
                                  std::optional<std::chrono::milliseconds> limit, std::stop_token ctx,
                                  HttpBody& body) {
  globalInit();
  // One deadline covers all hops: with a limit of 5000 ms and 1200 ms spent on the first, the
  // second gets about 3800. Without a limit it is not used.
  const auto deadline = std::chrono::steady_clock::now() + limit.value_or(std::chrono::milliseconds(0));
  std::string url = first_url;
  HttpOutcome out;
  for (int hop_no = 0;; ++hop_no) {
    Url parsed(curl_url());
    if (!parsed) return base::Fail("update: sin memoria para la petición");
    if (CURLUcode uc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0); uc != CURLUE_OK)
      return base::Fail(base::Errorf("parse %q: %s", url, curl_url_strerror(uc)));

    HttpRequest req{.url = url};
    if (prepare) prepare(req);
    Slist headers;
    // A NUL is refused as well, since c_str() would end the line there.
    for (const auto& [k, v] : req.headers) {
      // A line break in a value would start a header of its own.
      if (v.find_first_of("\r\n", 0) != std::string::npos || v.find('\0') != std::string::npos) {
        out.error = base::Errorf("invalid header field value for %q", k);
        return out;
      }
      curl_slist* next = curl_slist_append(headers.get(), (k + ": " + v).c_str());
      if (!next) return base::Fail("update: sin memoria para la petición");
      (void)headers.release();
      // The append returns the head of the same list, so ownership is released first; a plain
      // reset would free the list being stored. On failure the old list is still owned and gets
      // freed.
      headers.reset(next);
    }

    // Declared after the URL and the header list, so both outlive the handle that points to them.
    Easy easy(curl_easy_init());
    Multi multi(curl_multi_init());
    if (!easy || !multi) return base::Fail("update: sin memoria para la petición");
    CURL* e = easy.get();
    char errbuf[CURL_ERROR_SIZE] = {0};
    Hop hop{.easy = e, .body = &body};
    curl_easy_setopt(e, CURLOPT_CURLU, parsed.get());
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
    // Covers redirect targets too, as each is sent as a request of its own.
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_PROXY, "");  // never a proxy, whatever the environment says
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, client.insecure ? 0L : 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, client.insecure ? 0L : 2L);
    curl_blob ca{.data = const_cast<char*>(client.ca_pem.data()), .len = client.ca_pem.size(),
                 .flags = CURL_BLOB_COPY};
    if (!client.ca_pem.empty()) curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &ca);
#ifdef _WIN32
    else curl_easy_setopt(e, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));  // the system's roots
#endif
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &hop);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &hop);
    if (limit) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // At least 1, because libcurl reads 0 as no timeout at all.
      curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(left.count(), 1)));
    }

    curl_multi_add_handle(multi.get(), e);
    CURLcode rc = CURLE_OK;
    bool canceled = false;
    {
      CURLM* m = multi.get();
      // Runs on the thread that requests the stop and ends the poll early. Its destructor waits
      // for a callback in progress, so the multi handle is still alive when it is used.
      std::stop_callback wake(ctx, [m] { curl_multi_wakeup(m); });
      for (;;) {
        int running = 0;
        if (curl_multi_perform(m, &running) != CURLM_OK) {
          rc = CURLE_FAILED_INIT;
          break;
        }
        // Tested before the stop request, so a transfer that has already finished keeps its
        // result.
        if (running == 0) {
          int left = 0;
          if (CURLMsg* msg = curl_multi_info_read(m, &left); msg && msg->msg == CURLMSG_DONE) rc = msg->data.result;
          break;
        }
        if (ctx.stop_requested()) {
          canceled = true;
          break;
        }
        curl_multi_poll(m, nullptr, 0, 1000, nullptr);
        // Checked again before the next perform, which could hand more data to the caller.
        if (ctx.stop_requested()) {
          canceled = true;
          break;
        }
      }
    }
    curl_multi_remove_handle(multi.get(), e);

    if (canceled) {
      out.started = hop.started;
      out.error = base::Error("context canceled");
      return out;
    }
    if (hop.cut) {
      out.error = base::Errorf("Get %q: redirección con un cuerpo de más de %d bytes", url, kMaxRedirectBody);
      return out;
    }
    if (rc == CURLE_OK) hop.decide();  // an answer without a body
    // A redirect status without a target counts as the final answer. Its body has already been
    // dropped, so `start` is called but `data` is not.
    if (rc == CURLE_OK && hop.redirect && !hop.hasLocation()) {
      long code = 0;
      curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
      hop.redirect = false;
      hop.start(code);
    }
    if (rc == CURLE_OK && hop.redirect) {
      // Hop 0 is the first request: hop 9 may still follow the tenth redirect, and hop 10 stops at
      // an eleventh.
      if (hop_no + 1 > kMaxRedirects) {
        out.error = base::Error("stopped after 10 redirects");
        return out;
      }
      char* loc = nullptr;
      curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &loc);
      // Copied now, since the string belongs to the easy handle, which is destroyed on `continue`.
      url = loc;
      continue;
    }
    // Failed transfers get here too; the status stays 0 if no answer came.
    long code = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
    out.status = static_cast<int>(code);
    out.started = hop.started;
    // The caller's own error wins over the write error it caused. A body declined by `start` also
    // ends in a write error, but is reported as success.
    if (hop.data_error) {
      out.error = hop.data_error;
    } else if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && hop.refused)) {
      std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
      out.error = base::Error(base::Sprintf("Get %q: %s", url, detail));
    }
    return out;
  }
}

}  // namespace talvo::update::internal
