// Preloaded into every test process and its children (LD_PRELOAD): a
// connection, datagram or name lookup that would leave this machine fails the
// process at once (a datagram socket's connect, which sends nothing, is only
// refused). Loopback addresses, local sockets and numeric or local
// names pass. Each refusal is written to standard error and appended to
// outbound-report.txt beside this library, so a refused helper process whose
// test outlives it still fails the run (scripts/test reads the report).
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

static int is_local_address(const struct sockaddr* address) {
  if (address == NULL) return 1;
  if (address->sa_family == AF_INET) {
    const uint32_t host = ntohl(((const struct sockaddr_in*)address)->sin_addr.s_addr);
    return (host >> 24) == 127 || host == INADDR_ANY;
  }
  if (address->sa_family == AF_INET6) {
    const struct in6_addr* in6 = &((const struct sockaddr_in6*)address)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(in6) || IN6_IS_ADDR_UNSPECIFIED(in6)) return 1;
    return IN6_IS_ADDR_V4MAPPED(in6) && in6->s6_addr[12] == 127;
  }
  // Local sockets, netlink and the rest never leave the machine.
  return 1;
}

static void describe(const struct sockaddr* address, char* text, size_t size) {
  char host[INET6_ADDRSTRLEN] = "?";
  unsigned port = 0;
  if (address->sa_family == AF_INET) {
    const struct sockaddr_in* in = (const struct sockaddr_in*)address;
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
  } else if (address->sa_family == AF_INET6) {
    const struct sockaddr_in6* in6 = (const struct sockaddr_in6*)address;
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    port = ntohs(in6->sin6_port);
  }
  snprintf(text, size, "%s port %u", host, port);
}

__attribute__((noreturn)) static void refuse(const char* call, const char* what) {
  char program[256] = "?";
  const ssize_t length = readlink("/proc/self/exe", program, sizeof program - 1);
  if (length > 0) program[length] = '\0';
  char line[1024];
  const int size = snprintf(line, sizeof line,
                            "outbound guard: %s (pid %d) called %s for %s; no test may leave this machine\n",
                            program, (int)getpid(), call, what);
  if (size > 0) {
    const size_t bytes = (size_t)size < sizeof line ? (size_t)size : sizeof line - 1;
    (void)!write(STDERR_FILENO, line, bytes);
    Dl_info self;
    char report[4096];
    const char* slash = NULL;
    if (dladdr((const void*)refuse, &self) != 0 && self.dli_fname != NULL)
      slash = strrchr(self.dli_fname, '/');
    if (slash != NULL && snprintf(report, sizeof report, "%.*s/outbound-report.txt",
                                  (int)(slash - self.dli_fname), self.dli_fname) < (int)sizeof report) {
      const int fd = open(report, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
      if (fd >= 0) {
        (void)!write(fd, line, bytes);
        close(fd);
      }
    }
  }
  abort();
}

static void check_address(const char* call, const struct sockaddr* address) {
  if (is_local_address(address)) return;
  char text[INET6_ADDRSTRLEN + 16];
  describe(address, text, sizeof text);
  refuse(call, text);
}

// A lookup answered on this machine: no name, a numeric address, localhost
// or this machine's own name.
static int is_local_name(const char* node, const struct addrinfo* hints) {
  if (node == NULL || (hints != NULL && (hints->ai_flags & AI_NUMERICHOST))) return 1;
  unsigned char buffer[sizeof(struct in6_addr)];
  if (inet_pton(AF_INET, node, buffer) == 1 || inet_pton(AF_INET6, node, buffer) == 1) return 1;
  const size_t length = strlen(node);
  if (strcasecmp(node, "localhost") == 0 || strcasecmp(node, "localhost.") == 0) return 1;
  if (length > 10 && strcasecmp(node + length - 10, ".localhost") == 0) return 1;
  // A name with a label over 63 bytes cannot be put in a query: the lookup
  // fails here, before anything is sent.
  for (const char* label = node; *label != '\0';) {
    const char* end = strchr(label, '.');
    const size_t size = end ? (size_t)(end - label) : strlen(label);
    if (size > 63) return 1;
    if (!end) break;
    label = end + 1;
  }
  char own[256];
  return gethostname(own, sizeof own) == 0 && strcasecmp(node, own) == 0;
}

#define REAL(name, type) ((type)dlsym(RTLD_NEXT, name))

int connect(int fd, const struct sockaddr* address, socklen_t length) {
  // A datagram socket's connect sends nothing: browsers use one to ask whether
  // a route exists. It is answered as a machine without one would answer.
  int type = 0;
  socklen_t type_length = sizeof type;
  if (!is_local_address(address) && getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_length) == 0 &&
      type == SOCK_DGRAM) {
    errno = ENETUNREACH;
    return -1;
  }
  check_address("connect", address);
  return REAL("connect", int (*)(int, const struct sockaddr*, socklen_t))(fd, address, length);
}

ssize_t sendto(int fd, const void* data, size_t size, int flags, const struct sockaddr* address,
               socklen_t length) {
  check_address("sendto", address);
  return REAL("sendto", ssize_t(*)(int, const void*, size_t, int, const struct sockaddr*, socklen_t))(
      fd, data, size, flags, address, length);
}

ssize_t sendmsg(int fd, const struct msghdr* message, int flags) {
  check_address("sendmsg", message == NULL ? NULL : (const struct sockaddr*)message->msg_name);
  return REAL("sendmsg", ssize_t(*)(int, const struct msghdr*, int))(fd, message, flags);
}

int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                struct addrinfo** result) {
  if (!is_local_name(node, hints)) refuse("getaddrinfo", node);
  return REAL("getaddrinfo", int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**))(
      node, service, hints, result);
}
