// The one HTTP(S) request the program makes, over libcurl.
#include "platform/updates/http_client.hpp"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/version.hpp"

namespace kestrune::platform {
namespace {

struct CurlDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// The update thread is never joined, so the process may exit while it is in the middle of a TLS
// exchange. OpenSSL (curl's TLS) would tear itself down, TLS part included, from an exit handler it
// registers when it first starts, and leave that thread on freed state; started here first without
// that handler, it stays whole until the process is gone. For the same reason
// curl_global_cleanup is never called.
void ensure_curl_initialised() {
    static std::once_flag once;
    std::call_once(once, [] {
        OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
        curl_global_init(CURL_GLOBAL_DEFAULT);
    });
}

enum class Abort : std::uint8_t { none, cancelled, too_large };

struct Transfer {
    CURL* handle = nullptr;
    DownloadContext* download = nullptr;
    std::string body;
    Abort abort = Abort::none;
};

bool write_all(int fd, const char* data, std::size_t size, std::string& error) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = std::strerror(errno);
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

std::size_t on_body(char* data, std::size_t, std::size_t size, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    if (t.download == nullptr) {
        if (t.body.size() + size > kMaxHttpBodyBytes) {
            t.abort = Abort::too_large;
            return CURL_WRITEFUNC_ERROR;
        }
        t.body.append(data, size);
        return size;
    }
    DownloadContext& d = *t.download;
    if (d.cancelled && d.cancelled()) {
        d.error = "Cancelled";
        t.abort = Abort::cancelled;
        return CURL_WRITEFUNC_ERROR;
    }
    if (d.downloaded + size > d.max_bytes) {
        d.error = "too large";
        t.abort = Abort::cancelled;
        return CURL_WRITEFUNC_ERROR;
    }
    std::string error;
    if (!write_all(d.fd, data, size, error)) {
        d.error = error;
        t.abort = Abort::cancelled;
        return CURL_WRITEFUNC_ERROR;
    }
    d.downloaded += size;
    curl_off_t length = -1;
    if (d.progress && curl_easy_getinfo(t.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length > 0) {
        d.progress(d.downloaded, static_cast<std::uint64_t>(length));
    }
    return size;
}

// curl's sockets are made close-on-exec, so that no program started while a request runs holds
// a connection of ours open.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

std::string detail(CURLcode code, const char* error_buffer) {
    std::string text = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
    return text + " (curl error " + std::to_string(static_cast<int>(code)) + ")";
}

// The scheme of a well-formed http or https address, lower-cased by curl; else the error text.
Result<std::string, std::string> url_scheme(const std::string& url) {
    std::unique_ptr<CURLU, CurlDeleter> parsed(curl_url());
    if (!parsed) return Err(std::string("bad url: out of memory"));
    if (const CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK)
        return Err("bad url: " + std::string(curl_url_strerror(rc)));
    char* scheme = nullptr;
    if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK)
        return Err(std::string("bad url: no scheme"));
    std::string out = scheme;
    curl_free(scheme);
    if (out != "http" && out != "https") return Err("bad url: the scheme " + out + " is not http or https");
    return out;
}

}  // namespace

std::string http_user_agent() {
    return "Kestrune/" + std::string(kProgramVersion) + " (Linux; build " + std::to_string(kProgramBuild) +
           ")";
}

Result<HttpResponse, std::string> send_http_request(std::string_view method, const std::string& url,
                                                    const HttpHeaders& headers,
                                                    std::optional<std::string_view> body, HttpLimits limits,
                                                    DownloadContext* download) {
    ensure_curl_initialised();
    auto scheme = url_scheme(url);
    if (!scheme) return Err(scheme.error());

    std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
    if (!handle) return Err(std::string("could not open a session"));
    CURL* h = handle.get();
    char error_buffer[CURL_ERROR_SIZE] = {};
    Transfer transfer{h, download, {}, Abort::none};
    const std::string method_text(method);
    const std::string user_agent = http_user_agent();

    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect may raise http to https but never lower https to http.
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, *scheme == "https" ? "https" : "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent.c_str());
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.stall_ms));
    // The receive time-out: the exchange fails when less than one byte a second arrives for that long.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>((limits.stall_ms + 999) / 1000));
    // A server that sends a byte now and then passes the check above for ever; this one ends it.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total_ms));
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_socket);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    if (method_text == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method_text.c_str());
    }
    if (body && !body->empty()) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    }
    std::unique_ptr<curl_slist, CurlDeleter> header_list;
    for (const auto& [name, value] : headers) {
        const std::string line = name + ": " + value;
        curl_slist* grown = curl_slist_append(header_list.get(), line.c_str());
        if (grown == nullptr) continue;  // a header that cannot be added is left out
        (void)header_list.release();
        header_list.reset(grown);
    }
    if (header_list) curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());

    const CURLcode rc = curl_easy_perform(h);
    long status = 0;
    if (curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status < 0) status = 0;

    switch (rc) {
        case CURLE_OK: {
            HttpResponse response;
            response.body = std::move(transfer.body);
            response.status = static_cast<std::uint32_t>(status);
            return response;
        }
        case CURLE_WRITE_ERROR:
            if (transfer.abort == Abort::cancelled) return Err(std::string("cancelled"));
            if (transfer.abort == Abort::too_large)
                return Err(std::string("read failed: the response is too large"));
            return Err("read failed: " + detail(rc, error_buffer));
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL: return Err("bad url: " + detail(rc, error_buffer));
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT: return Err(std::string("could not connect"));
        case CURLE_PARTIAL_FILE: return Err(std::string("the connection dropped"));
        case CURLE_RECV_ERROR: return Err("read failed: " + detail(rc, error_buffer));
        case CURLE_GOT_NOTHING: return Err("no response: " + detail(rc, error_buffer));
        case CURLE_OPERATION_TIMEDOUT:
            return Err((status == 0 ? "no response: " : "read failed: ") + detail(rc, error_buffer));
        default:
            // TLS failures (an unverifiable peer among them), refused redirects and send errors.
            return Err("send failed: " + detail(rc, error_buffer));
    }
}

}  // namespace kestrune::platform
