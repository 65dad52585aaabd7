#pragma once
// A tiny HTTP/1.1 server on 127.0.0.1 for tests: one thread, one connection at a time, a fixed reply
// per path (the path with its query, as the request line gives it). Unknown paths answer 404.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kestrune::testing {

struct Reply {
    Reply(int status_code, std::string reply_body, bool with_length = true, std::string extra_headers = {},
          bool drop = false)
        : status(status_code),
          body(std::move(reply_body)),
          content_length(with_length),
          headers(std::move(extra_headers)),
          drop_mid_body(drop) {}
    int status;
    std::string body;
    bool content_length;  // false: the body ends when the connection closes
    std::string headers;  // extra header lines, each ending in "\r\n"
    bool drop_mid_body;   // announce the whole length, send half, close
    int trickle_ms = 0;   // above 0: the body one byte at a time, this long apart
};

class LocalHttpServer {
   public:
    LocalHttpServer() {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listen_fd_, 16) != 0 ||
            ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("cannot listen on 127.0.0.1");
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~LocalHttpServer() {
        stopping_ = true;
        ::shutdown(listen_fd_, SHUT_RDWR);
        thread_.join();
        ::close(listen_fd_);
    }
    LocalHttpServer(const LocalHttpServer&) = delete;
    LocalHttpServer& operator=(const LocalHttpServer&) = delete;

    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    void route(const std::string& target, Reply reply) {
        std::lock_guard lock(mutex_);
        routes_.insert_or_assign(target, std::move(reply));
    }
    // Every request received so far: its request line's target and its header block.
    struct Request {
        std::string target;
        std::string headers;
    };
    std::vector<Request> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

   private:
    void serve() {
        while (!stopping_) {
            const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            handle(fd);
            ::close(fd);
        }
    }
    void handle(int fd) {
        std::string in;
        char buf[4096];
        while (in.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return;
            in.append(buf, static_cast<std::size_t>(n));
            if (in[0] == '\x16') return;  // a TLS handshake: this server speaks plain HTTP only
        }
        const auto sp1 = in.find(' ');
        const auto sp2 = in.find(' ', sp1 + 1);
        const std::string target = in.substr(sp1 + 1, sp2 - sp1 - 1);
        Reply reply{404, "not here", true, "", false};
        {
            std::lock_guard lock(mutex_);
            requests_.push_back({target, in.substr(0, in.find("\r\n\r\n"))});
            if (auto it = routes_.find(target); it != routes_.end()) reply = it->second;
        }
        std::string out =
            "HTTP/1.1 " + std::to_string(reply.status) + " Status\r\nConnection: close\r\n" + reply.headers;
        if (reply.content_length) out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
        out += "\r\n";
        const std::string body =
            reply.drop_mid_body ? reply.body.substr(0, reply.body.size() / 2) : reply.body;
        if (reply.trickle_ms == 0) out += body;
        if (!send_all(fd, out)) return;
        for (const char c : reply.trickle_ms > 0 ? body : std::string()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(reply.trickle_ms));
            if (stopping_ || !send_all(fd, std::string(1, c))) return;
        }
    }
    static bool send_all(int fd, const std::string& out) {
        for (std::size_t sent = 0; sent < out.size();) {
            const ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }

    int listen_fd_ = -1;
    unsigned short port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::map<std::string, Reply> routes_;
    std::vector<Request> requests_;
    std::thread thread_;
};

}  // namespace kestrune::testing
