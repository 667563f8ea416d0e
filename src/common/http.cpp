#include "common/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "common/text.h"
#include "common/url_host.h"

namespace http {
namespace {

using SteadyClock = std::chrono::steady_clock;
using Kind = Error::Kind;

// The longest single wait, so a missed wake-up costs a second at worst.
constexpr std::chrono::milliseconds kMaxPoll{1000};
// curl's buffers for one transfer: received bytes reach the body handler, and
// a streamed body is read, this much at a time. Its defaults (16 and 64 KiB)
// cost a system call and a callback every few kilobytes of a large transfer.
constexpr long kReceiveBufferBytes = 256L * 1024;
constexpr long kUploadBufferBytes = 128L * 1024;

std::unexpected<Error> error(Kind kind, std::string message) {
  return std::unexpected(Error{kind, std::move(message)});
}

// Name lookups and TLS sessions, shared by every transfer. curl calls the
// lock functions around each use of one kind of data, so each kind gets its
// own mutex.
class Share {
 public:
  Share() : share_(curl_share_init()) {
    if (share_ == nullptr) return;
    const auto ok = [](CURLSHcode code) { return code == CURLSHE_OK; };
    const bool set = ok(curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, lock)) &&
                     ok(curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, unlock)) &&
                     ok(curl_share_setopt(share_, CURLSHOPT_USERDATA, this)) &&
                     ok(curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS)) &&
                     ok(curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION));
    if (!set) {
      curl_share_cleanup(share_);
      share_ = nullptr;
    }
  }
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;

  // None when curl could not set one up; transfers then work without it.
  CURLSH* get() const { return share_; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Share*>(user)->mutexes_.at(data).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Share*>(user)->mutexes_.at(data).unlock();
  }

  CURLSH* share_;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> mutexes_;
};

// The handles of one transfer. The multi handle keeps the connections its
// transfers opened, so the next transfer given these handles reuses them.
struct Handles {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
};

void release(Handles handles) {
  if (handles.easy != nullptr) curl_easy_cleanup(handles.easy);
  if (handles.multi != nullptr) curl_multi_cleanup(handles.multi);
}

// Connections are pooled by lending whole handle pairs, one transfer at a time,
// rather than through the share: curl's shared connection cache is not safe
// with transfers on several threads at once (its known bug 11.11).
class HandlePool {
 public:
  // Idle pairs kept beyond this are closed: a burst of parallel requests
  // leaves no lasting crowd of open connections.
  static constexpr std::size_t kMaxIdle = 8;

  CURLSH* share() const { return share_.get(); }

  Handles take() {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        const Handles handles = idle_.back();
        idle_.pop_back();
        return handles;
      }
    }
    return {curl_multi_init(), curl_easy_init()};
  }

  // `handles` hold no transfer any more and their options were reset.
  void give_back(Handles handles) {
    {
      std::lock_guard lock(mutex_);
      if (idle_.size() < kMaxIdle) {
        idle_.push_back(handles);
        return;
      }
    }
    release(handles);
  }

  void close_idle() {
    std::vector<Handles> idle;
    {
      std::lock_guard lock(mutex_);
      idle.swap(idle_);
    }
    for (const Handles& handles : idle)
      release(handles);
  }

 private:
  Share share_;
  std::mutex mutex_;
  std::vector<Handles> idle_;
};

// Lives as long as the process: a transfer may run on any thread up to exit.
HandlePool& handle_pool() {
  static HandlePool* const pool = new HandlePool();
  return *pool;
}

bool global_init() {
  static const bool ok = [] {
    // Hashing may already have told OpenSSL to skip its configuration file
    // (see crypto.cpp); TLS honours the system's settings, so they are read
    // here in any case. Settled first so curl's own start-up reads it no second time.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
    CONF_modules_load_file(nullptr, nullptr, CONF_MFLAGS_DEFAULT_SECTION | CONF_MFLAGS_IGNORE_MISSING_FILE);
    ERR_clear_error();
    // curl_global_init is thread-safe since 7.84; the static keeps it to one call.
    return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  }();
  return ok;
}

bool is_token(std::string_view s) {
  constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
  return !s.empty() && std::ranges::all_of(s, [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kSymbols.find(c) != std::string_view::npos;
  });
}

bool breaks_line(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos;
}

// A text that would let the caller's data rewrite the request line or add headers.
std::optional<std::string> invalid_request(const Request& request) {
  if (!is_token(request.method)) return fmt::format("method \"{}\" is not a valid token", request.method);
  for (const auto& [name, value] : request.headers) {
    if (!is_token(name)) return fmt::format("header name \"{}\" is not a valid token", name);
    if (breaks_line(value)) return fmt::format("header {} contains a line break", name);
  }
  if (const auto* form = std::get_if<Form>(&request.body)) {
    for (const auto& part : form->parts) {
      if (breaks_line(part.content_type)) {
        return fmt::format("content type of form part {} contains a line break", part.name);
      }
    }
  }
  if (request.on_body && request.on_line) return std::string("both a body and a line handler are set");
  return std::nullopt;
}

std::string_view trim_blanks(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == s.npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

// One transfer: its curl handles, the response being filled and what the
// limits measure. Released in the order curl needs.
struct Transfer {
  explicit Transfer(const Request& request) : request(request) {}
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    on_cancel.reset();  // no wake-up may reach the multi handle once it goes
    if (added) curl_multi_remove_handle(multi, easy);
    const bool reusable = request.shared_pool && ended_well && multi != nullptr && easy != nullptr;
    if (reusable) {
      curl_easy_reset(easy);  // drops every pointer into this transfer
    } else {
      release({multi, easy});
    }
    if (mime != nullptr) curl_mime_free(mime);
    if (header_list != nullptr) curl_slist_free_all(header_list);
    if (resolve_list != nullptr) curl_slist_free_all(resolve_list);
    if (reusable) handle_pool().give_back({multi, easy});
  }

  const Request& request;
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  bool added = false;  // easy is in multi
  // The transfer ran to its end without an error. Only then do the handles
  // serve the next one: after some failures curl_easy_reset leaves the easy
  // handle refusing options (a failed name lookup keeps its receive buffer,
  // and CURLOPT_BUFFERSIZE is refused from then on), which would fail every
  // later request that took it from the pool.
  bool ended_well = false;
  curl_mime* mime = nullptr;
  curl_slist* header_list = nullptr;
  curl_slist* resolve_list = nullptr;
  std::optional<CancelToken::Subscription> on_cancel;
  char error_buffer[CURL_ERROR_SIZE] = {};

  Response response;
  bool interim_response = false;  // a 1xx whose headers are not the response's
  bool headers_done = false;
  SteadyClock::time_point last_byte = SteadyClock::now();
  curl_off_t last_sent = -1;
  std::size_t body_bytes = 0;
  // The part of a line not yet ended, and whether a "\r" just ended one (so
  // a "\n" right after it ends nothing).
  std::string partial_line;
  bool after_cr = false;
  // Set when a callback of the request stopped the transfer, with the reason.
  std::optional<std::string> aborted;
  // Set when the body or one of its lines passed its bound, with the reason.
  std::optional<std::string> too_large;
  // Set when public_peers_only turned a peer away, with the reason.
  std::optional<std::string> refused;
};

// Runs a callback of the request; an exception from it stops the transfer.
// It must not go further: the callback is called from libcurl's C frames.
template <class F>
bool guarded(Transfer& t, std::string_view what, F&& f) {
  try {
    return f();
  } catch (const std::exception& e) {
    t.aborted = fmt::format("request stopped: the {} failed: {}", what, e.what());
  } catch (...) {
    t.aborted = fmt::format("request stopped: the {} failed", what);
  }
  return false;
}

bool deliver_line(Transfer& t, std::string_view line) {
  if (t.request.on_line(line)) return true;
  t.aborted = "request stopped by the line handler";
  return false;
}

bool line_too_long(Transfer& t) {
  t.too_large = fmt::format("response line longer than {} bytes", t.request.limits.max_line_bytes);
  return false;
}

// Splits `chunk` into lines for on_line, keeping an unended line for the next.
bool feed_lines(Transfer& t, std::string_view chunk) {
  const std::size_t max = t.request.limits.max_line_bytes;
  while (!chunk.empty()) {
    if (t.after_cr && chunk.front() == '\n') chunk.remove_prefix(1);
    t.after_cr = false;
    const std::size_t end = chunk.find_first_of("\r\n");
    const std::string_view piece = chunk.substr(0, end);
    if (t.partial_line.size() + piece.size() > max) return line_too_long(t);
    if (end == chunk.npos) {
      t.partial_line.append(piece);
      return true;
    }
    t.after_cr = chunk[end] == '\r';
    chunk.remove_prefix(end + 1);
    bool delivered = false;
    if (t.partial_line.empty()) {
      delivered = deliver_line(t, piece);
    } else {
      t.partial_line.append(piece);
      delivered = deliver_line(t, t.partial_line);
      t.partial_line.clear();
    }
    if (!delivered) return false;
  }
  return true;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::string_view chunk(data, size * count);
  t.last_byte = SteadyClock::now();
  t.body_bytes += chunk.size();
  if (const auto max = t.request.limits.max_body_bytes; max && t.body_bytes > *max) {
    t.too_large = fmt::format("response body larger than {} bytes", *max);
    return 0;
  }
  const bool keep_going = guarded(t, "body handler", [&] {
    if (t.request.on_body) {
      if (t.request.on_body(chunk)) return true;
      t.aborted = "request stopped by the body handler";
      return false;
    }
    if (t.request.on_line) return feed_lines(t, chunk);
    t.response.body.append(chunk);
    return true;
  });
  return keep_going ? chunk.size() : 0;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::string_view raw(data, size * count);
  t.last_byte = SteadyClock::now();
  const bool keep_going = guarded(t, "header reader", [&] {
    const std::string_view line = trim_blanks(raw);
    if (raw.starts_with("HTTP/")) {
      // A new status line: a redirect or an interim response came before.
      t.response.headers.clear();
      const auto code = line.substr(std::min(line.find(' '), line.size()));
      t.interim_response = trim_blanks(code).starts_with('1');
      t.headers_done = false;
    } else if (line.empty()) {
      t.headers_done = !t.interim_response;
      if (t.headers_done && t.request.on_head) {
        curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &t.response.status);
        if (!t.request.on_head(t.response)) {
          t.aborted = "request stopped by the header handler";
          return false;
        }
      }
    } else if ((raw.front() == ' ' || raw.front() == '\t') && !t.response.headers.empty()) {
      // An obsolete folded line continues the previous value.
      t.response.headers.back().second.append(" ").append(line);
    } else if (const auto colon = line.find(':'); colon != line.npos) {
      t.response.headers.emplace_back(text::ascii_lower(trim_blanks(line.substr(0, colon))),
                                      std::string(trim_blanks(line.substr(colon + 1))));
    }
    return true;
  });
  return keep_going ? raw.size() : 0;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t upload_total, curl_off_t upload_now) {
  auto& t = *static_cast<Transfer*>(user);
  if (upload_now == t.last_sent || (upload_total == 0 && upload_now == 0)) return 0;
  t.last_sent = upload_now;
  const bool keep_going = guarded(t, "upload progress handler", [&] {
    t.request.on_upload_progress(static_cast<std::uint64_t>(upload_now),
                                 static_cast<std::uint64_t>(upload_total));
    return true;
  });
  return keep_going ? 0 : 1;
}

size_t on_read(char* buffer, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const auto& stream = std::get<BodyStream>(t.request.body);
  std::expected<std::size_t, std::string> written;
  const bool read = guarded(t, "body reader", [&] {
    written = stream.read(std::span(buffer, size * count));
    return true;
  });
  if (!read) return CURL_READFUNC_ABORT;
  if (!written) {
    t.aborted = "request stopped by the body reader: " + written.error();
    return CURL_READFUNC_ABORT;
  }
  return std::min(*written, size * count);
}

// Whether public_peers_only turns away the peer at `address` (as written by
// inet_ntop), noting why.
bool refuse_peer(Transfer& t, std::string_view address) {
  const bool v6 = address.find(':') != address.npos;
  if (!url_host::names_local_network(v6 ? fmt::format("[{}]", address) : std::string(address))) return false;
  t.refused =
      fmt::format("connection refused: {} is an address of this machine or a private network", address);
  return true;
}

// Opens the socket of every connection a public_peers_only transfer makes,
// after the name was resolved: the address judged is the one connected to.
curl_socket_t open_public_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto& t = *static_cast<Transfer*>(user);
  std::array<char, INET6_ADDRSTRLEN> text{};
  const void* raw = nullptr;
  if (address->family == AF_INET) raw = &reinterpret_cast<const sockaddr_in*>(&address->addr)->sin_addr;
  if (address->family == AF_INET6) raw = &reinterpret_cast<const sockaddr_in6*>(&address->addr)->sin6_addr;
  if (raw == nullptr || ::inet_ntop(address->family, raw, text.data(), text.size()) == nullptr) {
    t.refused = "connection refused: not an internet address";
    return CURL_SOCKET_BAD;
  }
  if (refuse_peer(t, text.data())) return CURL_SOCKET_BAD;
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Runs before the request goes out on a connection, new or pooled: a pooled
// one may have been opened by a transfer that did not judge its peer.
int judge_connected_peer(void* user, char* peer, char*, int, int) {
  auto& t = *static_cast<Transfer*>(user);
  const std::string_view address(peer);
  if (refuse_peer(t, address.substr(0, address.find('%')))) return CURL_PREREQFUNC_ABORT;
  t.refused.reset();  // an address tried before this one is no longer the story
  return CURL_PREREQFUNC_OK;
}

bool set_peer_rules(Transfer& t) {
  const auto ok = [](CURLcode code) { return code == CURLE_OK; };
  for (const std::string& entry : t.request.resolve) {
    curl_slist* appended = curl_slist_append(t.resolve_list, entry.c_str());
    if (appended == nullptr) return false;
    t.resolve_list = appended;
  }
  if (t.resolve_list != nullptr && !ok(curl_easy_setopt(t.easy, CURLOPT_RESOLVE, t.resolve_list)))
    return false;
  if (!t.request.public_peers_only) return true;
  return ok(curl_easy_setopt(t.easy, CURLOPT_PROXY, "")) &&
         ok(curl_easy_setopt(t.easy, CURLOPT_OPENSOCKETFUNCTION, open_public_socket)) &&
         ok(curl_easy_setopt(t.easy, CURLOPT_OPENSOCKETDATA, &t)) &&
         ok(curl_easy_setopt(t.easy, CURLOPT_PREREQFUNCTION, judge_connected_peer)) &&
         ok(curl_easy_setopt(t.easy, CURLOPT_PREREQDATA, &t));
}

// Method, body or form, and headers.
bool set_content(Transfer& t) {
  const Request& request = t.request;
  const std::string& method = request.method;
  CURL* easy = t.easy;
  bool custom_method = method != "POST";
  if (const auto* form = std::get_if<Form>(&request.body)) {
    t.mime = curl_mime_init(easy);
    if (t.mime == nullptr) return false;
    for (const auto& part : form->parts) {
      curl_mimepart* mime_part = curl_mime_addpart(t.mime);
      if (mime_part == nullptr || curl_mime_name(mime_part, part.name.c_str()) != CURLE_OK ||
          curl_mime_data(mime_part, part.data.data(), part.data.size()) != CURLE_OK ||
          (part.file_name && curl_mime_filename(mime_part, part.file_name->c_str()) != CURLE_OK) ||
          (!part.content_type.empty() && curl_mime_type(mime_part, part.content_type.c_str()) != CURLE_OK)) {
        return false;
      }
    }
    curl_easy_setopt(easy, CURLOPT_MIMEPOST, t.mime);
  } else if (const auto* stream = std::get_if<BodyStream>(&request.body)) {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(stream->size));
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(easy, CURLOPT_READDATA, &t);
    curl_easy_setopt(easy, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferBytes);
  } else if (const auto& body = std::get<std::string>(request.body);
             !body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
  } else if (method == "GET" || method == "HEAD") {
    curl_easy_setopt(easy, method == "GET" ? CURLOPT_HTTPGET : CURLOPT_NOBODY, 1L);
    custom_method = false;
  }
  if (custom_method) curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());

  bool has_expect = false;
  bool has_type = false;
  for (const auto& [name, value] : request.headers) {
    has_expect = has_expect || text::ascii_lower(name) == "expect";
    has_type = has_type || text::ascii_lower(name) == "content-type";
    // "Name;" is how curl sends a header with an empty value.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* appended = curl_slist_append(t.header_list, line.c_str());
    if (appended == nullptr) return false;
    t.header_list = appended;
  }
  if (!has_expect) {
    // No "Expect: 100-continue" pause before large bodies.
    curl_slist* appended = curl_slist_append(t.header_list, "Expect:");
    if (appended == nullptr) return false;
    t.header_list = appended;
  }
  if (!has_type && std::holds_alternative<BodyStream>(request.body)) {
    // A streamed body is sent as it is, without curl's form type.
    curl_slist* appended = curl_slist_append(t.header_list, "Content-Type:");
    if (appended == nullptr) return false;
    t.header_list = appended;
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t.header_list);
  return true;
}

bool set_options(Transfer& t) {
  const Request& request = t.request;
  CURL* easy = t.easy;
  const auto ok = [](CURLcode code) { return code == CURLE_OK; };
  const bool set = ok(curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str())) &&
                   ok(curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https")) &&
                   ok(curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https")) &&
                   ok(curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L)) &&
                   ok(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L)) &&
                   ok(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L)) &&
                   ok(curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                                       static_cast<long>(request.limits.connect.count()))) &&
                   ok(curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L)) &&
                   ok(curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L)) &&
                   ok(curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t.error_buffer)) &&
                   ok(curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_write)) &&
                   ok(curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t)) &&
                   ok(curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header)) &&
                   ok(curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t)) &&
                   ok(curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBufferBytes));
  if (!set) return false;
  if (request.shared_pool && handle_pool().share() != nullptr &&
      curl_easy_setopt(easy, CURLOPT_SHARE, handle_pool().share()) != CURLE_OK) {
    return false;
  }
  // A declared length over the bound is refused before any of the body comes.
  if (request.limits.max_body_bytes &&
      curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE,
                       static_cast<curl_off_t>(std::min<std::size_t>(
                           *request.limits.max_body_bytes, std::numeric_limits<curl_off_t>::max()))) !=
          CURLE_OK) {
    return false;
  }
  if (request.on_upload_progress) {
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  }
  return set_peer_rules(t) && set_content(t);
}

std::string cause(const Transfer& t, CURLcode code) {
  return t.error_buffer[0] != '\0' ? std::string(t.error_buffer) : std::string(curl_easy_strerror(code));
}

std::unexpected<Error> failure(const Transfer& t, CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      // No total limit is given to curl, so its only timeout is the connect one.
      return error(Kind::ConnectTimeout,
                   fmt::format("connection timed out after {} ms", t.request.limits.connect.count()));
    case CURLE_FILESIZE_EXCEEDED:
      return error(Kind::BodyTooLarge,
                   fmt::format("response body larger than {} bytes", *t.request.limits.max_body_bytes));
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return error(Kind::Connect, "connection failed: " + cause(t, code));
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
      return error(Kind::Tls, "secure connection failed: " + cause(t, code));
    default:
      return error(Kind::Transport, "request failed: " + cause(t, code));
  }
}

std::expected<Response, Error> run_transfer(const Request& request) {
  if (!global_init()) return error(Kind::Transport, "request failed: the HTTP library did not initialise");
  if (auto invalid = invalid_request(request)) return error(Kind::Transport, "invalid request: " + *invalid);

  Transfer t(request);
  const Handles handles =
      request.shared_pool ? handle_pool().take() : Handles{curl_multi_init(), curl_easy_init()};
  t.multi = handles.multi;
  t.easy = handles.easy;
  if (t.multi == nullptr || t.easy == nullptr || !set_options(t) ||
      curl_multi_add_handle(t.multi, t.easy) != CURLM_OK) {
    return error(Kind::Transport, "request failed: the request could not be set up");
  }
  t.added = true;
  if (request.cancel) {
    t.on_cancel.emplace(request.cancel->on_cancel([multi = t.multi] { curl_multi_wakeup(multi); }));
  }

  const auto start = SteadyClock::now();
  const auto total_deadline =
      request.limits.total ? start + *request.limits.total : SteadyClock::time_point::max();
  while (true) {
    if (request.cancel && request.cancel->is_cancelled()) return error(Kind::Cancelled, "request cancelled");
    int running = 0;
    if (const CURLMcode code = curl_multi_perform(t.multi, &running); code != CURLM_OK) {
      return error(Kind::Transport, fmt::format("request failed: {}", curl_multi_strerror(code)));
    }
    if (running == 0) break;

    const auto now = SteadyClock::now();
    if (now >= total_deadline) {
      return error(Kind::TotalTimeout,
                   fmt::format("request timed out after {} ms", request.limits.total->count()));
    }
    const auto idle_deadline = t.headers_done && request.limits.idle ? t.last_byte + *request.limits.idle
                                                                     : SteadyClock::time_point::max();
    if (now >= idle_deadline) {
      return error(Kind::IdleTimeout,
                   fmt::format("no data received for {} ms", request.limits.idle->count()));
    }
    const auto wait =
        std::min({std::chrono::ceil<std::chrono::milliseconds>(std::min(total_deadline, idle_deadline) - now),
                  kMaxPoll});
    if (const CURLMcode code = curl_multi_poll(t.multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
        code != CURLM_OK) {
      return error(Kind::Transport, fmt::format("request failed: {}", curl_multi_strerror(code)));
    }
  }

  CURLcode result = CURLE_OK;
  int left = 0;
  while (const CURLMsg* message = curl_multi_info_read(t.multi, &left)) {
    if (message->msg == CURLMSG_DONE) result = message->data.result;
  }
  t.ended_well = result == CURLE_OK && !t.aborted && !t.too_large;
  if (t.refused && result != CURLE_OK) return error(Kind::Refused, *t.refused);
  if (t.aborted) return error(Kind::Aborted, *t.aborted);
  if (t.too_large) return error(Kind::BodyTooLarge, *t.too_large);
  if (result != CURLE_OK) return failure(t, result);
  if (request.on_line && !t.partial_line.empty()) {
    const bool delivered = guarded(t, "line handler", [&] { return deliver_line(t, t.partial_line); });
    if (!delivered) return error(Kind::Aborted, *t.aborted);
  }
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &t.response.status);
  return std::move(t.response);
}

}  // namespace

std::optional<std::string_view> Response::header(std::string_view lower_case_name) const {
  for (const auto& [name, value] : headers) {
    if (name == lower_case_name) return value;
  }
  return std::nullopt;
}

void close_idle_connections() {
  handle_pool().close_idle();
}

std::expected<Response, Error> perform(const Request& request) {
  return run_transfer(request);
}

}  // namespace http
