#pragma once
// The program's one network call: a blocking HTTP(S) request over libcurl, each call with its own
// handle and connection. TLS peer and host verification stay on; only http and https are spoken,
// and a redirect from https never leads to http. Failures come back as short English texts that
// the caller never shows to the user.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace kestrune::platform {

// "Kestrune/{version} (Linux; build {build})".
std::string http_user_agent();

struct HttpResponse {
    std::string body;          // empty when a download context took the body
    std::uint32_t status = 0;  // 0 when the status cannot be read
};

// Where a download's body goes: written chunk by chunk into an open file.
struct DownloadContext {
    std::function<bool()> cancelled;  // asked before each chunk; true cancels
    std::optional<std::string>
        error;                     // why a chunk was not written: "Cancelled", "too large" or the write error
    int fd = -1;                   // the open partial file
    std::uint64_t downloaded = 0;  // bytes written so far
    // Called after each written chunk with (downloaded, announced length) when the response
    // announced a length above zero.
    std::function<void(std::uint64_t, std::uint64_t)> progress;
    // A body that grows past this is cut off ("too large"), so a server cannot fill the disk.
    std::uint64_t max_bytes = UINT64_MAX;
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// A body kept in memory (no download context) larger than this fails with "read failed: ...".
inline constexpr std::size_t kMaxHttpBodyBytes = 16u << 20;

// How long one request may take. Each kind of request states both, so that no server, however
// slowly it answers, keeps a caller waiting without end.
struct HttpLimits {
    std::uint32_t stall_ms = 0;  // resolving and connecting together, and any stretch without data
    std::uint32_t total_ms = 0;  // the whole exchange, from the lookup to the last byte
};

// Blocks for the whole exchange, at most `limits.total_ms`; only for background threads. The
// status is not judged: a 404 with its body is a successful exchange. An empty body is sent as
// none. A request cut off by either limit fails with "no response: …" before the status arrived,
// else "read failed: …".
Result<HttpResponse, std::string> send_http_request(std::string_view method, const std::string& url,
                                                    const HttpHeaders& headers,
                                                    std::optional<std::string_view> body, HttpLimits limits,
                                                    DownloadContext* download);

}  // namespace kestrune::platform
