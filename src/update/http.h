// GET requests over HTTP(S) for the release client, with redirects followed
// by hand so that each hop gets the headers meant for its origin.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "update/checker.h"

namespace talvo::update::internal {

// What to do with the final answer's body.
struct HttpBody {
  // Called once the final answer's head is in, with its status and length
  // (-1 when unknown). False: the body is not read.
  std::function<bool(int status, int64_t length)> start;
  // Every chunk of the body, in order; an error ends the transfer with it.
  std::function<base::Status(std::string_view chunk)> data;
};

struct HttpOutcome {
  int status = 0;
  bool started = false;  // `start` was called
  // A transport failure ("context canceled" when the context stopped), or
  // the error that `data` returned.
  std::optional<base::Error> error;
};

// Sends a GET for `url`; `prepare` sets the headers of every hop (the first
// and each redirect, at most 10). A redirect's body is dropped; one of more
// than 64 KiB ends the exchange with an error. `limit` bounds the whole
// exchange. Fails only when a request cannot be built (a malformed URL).
base::Result<HttpOutcome> HttpGet(const HttpClient& client, const std::string& url,
                                  const std::function<void(HttpRequest&)>& prepare,
                                  std::optional<std::chrono::milliseconds> limit, std::stop_token ctx,
                                  HttpBody& body);

}  // namespace talvo::update::internal
