// Arbitrary bytes sent to the window's single-instance socket as one connection's whole message.
// The window answers exactly when a whole message came (an eight-byte header, then as many payload
// bytes as it states, at most 16 MiB): 1 and the request handed on for a code it knows (an
// activation only with a payload of two fields), 0 for any other code; a short or oversized message
// gets no answer. What the handler gets is what the payload says.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/window/single_instance.hpp"

using namespace kestrune;
using namespace kestrune::platform;
namespace fs = std::filesystem;

namespace {

std::mutex last_mutex;
std::optional<HandOverRequest> last;

const InstanceEndpoint& endpoint() {
    static const InstanceEndpoint made = [] {
        std::string pattern = (fs::temp_directory_path() / "instance-fuzz-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        return *instance_endpoint_in(pattern);
    }();
    return made;
}

InstanceServer& server() {
    static const std::unique_ptr<InstanceServer> started = InstanceServer::start(endpoint(), [](HandOverRequest r) {
        const std::lock_guard lock(last_mutex);
        last = std::move(r);
    });
    if (!started) std::abort();
    return *started;
}

// Sends the bytes, ends the sending side and reads the answer: the byte, or nothing when the
// window closed the connection without one.
std::optional<char> exchange(std::string_view bytes) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, endpoint().socket_path.c_str(), sizeof address.sun_path - 1);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
    for (std::size_t sent = 0; sent < bytes.size();) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;  // the window stopped reading: an oversized message
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    char answer = 0;
    ssize_t n = 0;
    do n = ::recv(fd, &answer, 1, 0);
    while (n < 0 && errno == EINTR);
    ::close(fd);
    return n == 1 ? std::optional(answer) : std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    server();
    {
        const std::lock_guard lock(last_mutex);
        last.reset();
    }
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto answer = exchange(bytes);

    std::optional<HandOverRequest> expected;
    bool whole = false;
    char wanted = 0;
    if (bytes.size() >= 8) {
        const auto at = [&](std::size_t i) { return std::uint32_t{static_cast<unsigned char>(bytes[i])}; };
        const std::uint32_t code = at(0) << 24 | at(1) << 16 | at(2) << 8 | at(3);
        const std::uint32_t length = at(4) | at(5) << 8 | at(6) << 16 | at(7) << 24;
        whole = length <= (16u << 20) && bytes.size() - 8 >= length;
        const std::string_view payload = bytes.substr(8, whole ? length : 0);
        if (whole) {
            wanted = 1;
            if (code == kOpenPathsCode) expected = OpenPathsRequest{paths_from_payload(payload)};
            else if (code == kShowSettingsCode) expected = ShowSettingsRequest{};
            else if (code == kCloseCode) expected = CloseRequest{};
            else if (code == kActivationCode && activation_from_payload(payload))
                expected = ActivateRequest{*activation_from_payload(payload)};
            else wanted = 0;
        }
    }
    if (answer.has_value() != whole) std::abort();
    if (answer && *answer != wanted) std::abort();
    const std::lock_guard lock(last_mutex);
    if (last != expected) std::abort();
    return 0;
}
