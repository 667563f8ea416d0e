#pragma once
// An object store at its floor, for the upload benchmark: on 127.0.0.1, it
// takes a request's head, reads the length it declares in 1 MiB reads, drops
// the bytes and answers 200 once they all arrived. A client sending to it is
// bound by its own cost, not by the receiver's. Requests need a
// Content-Length; "Expect: 100-continue" is answered at once.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/text.h"

namespace bench {

namespace object_sink_detail {

inline bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// The value of header `name` (lower case, with its colon) in a lower-cased head.
inline std::optional<std::string_view> header(std::string_view head, std::string_view name) {
  const std::size_t at = head.find(fmt::format("\r\n{}", name));
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view value = head.substr(at + 2 + name.size());
  value = value.substr(0, value.find("\r\n"));
  while (value.starts_with(' '))
    value.remove_prefix(1);
  return value;
}

// One connection, request after request, until the client closes it.
inline void serve(int fd) {
  std::vector<char> buffer(std::size_t{1} << 20);
  std::string pending;  // received and not yet taken: a head, and what came after it
  for (;;) {
    std::size_t end = 0;
    while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (got <= 0) return static_cast<void>(::close(fd));
      pending.append(buffer.data(), static_cast<std::size_t>(got));
    }
    const std::string head = text::ascii_lower(std::string_view(pending).substr(0, end + 2));
    std::uint64_t length = 0;
    const auto declared = header(head, "content-length:");
    if (!declared ||
        std::from_chars(declared->data(), declared->data() + declared->size(), length).ec != std::errc()) {
      send_all(fd, "HTTP/1.1 411 Length Required\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return static_cast<void>(::close(fd));
    }
    if (header(head, "expect:") == "100-continue" && !send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n"))
      return static_cast<void>(::close(fd));
    pending.erase(0, end + 4);
    const std::uint64_t in_hand = std::min<std::uint64_t>(pending.size(), length);
    pending.erase(0, in_hand);
    for (std::uint64_t left = length - in_hand; left > 0;) {
      const ssize_t got = ::recv(fd, buffer.data(), std::min<std::uint64_t>(buffer.size(), left), 0);
      if (got <= 0) return static_cast<void>(::close(fd));
      left -= static_cast<std::uint64_t>(got);
    }
    if (!send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")) return static_cast<void>(::close(fd));
  }
}

}  // namespace object_sink_detail

// Starts the receiver, a thread per connection; its base URL. Meant for a
// child process (see forked): its threads live as long as the process.
inline std::string start_object_sink() {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(listener, 16) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0)
    std::abort();
  std::thread([listener] {
    for (;;)
      if (const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); fd >= 0)
        std::thread(object_sink_detail::serve, fd).detach();
  }).detach();
  return fmt::format("http://127.0.0.1:{}", ntohs(address.sin_port));
}

}  // namespace bench
