/*
 * Finds, fetches, verifies and installs a newer release of the running application.
 * Updater::create checks the configuration and fixes the endpoint; check asks it for a release and
 * yields an Update only when read_release finds a newer version. download turns that Update into a
 * VerifiedPackage, which owns a work folder beside the installation, and install unpacks there and
 * swaps the folders. A restart is a separate step: request_restart stores the executable's path
 * under restart_mutex and exits the application, and exec_pending_restart takes the path and
 * starts the program.
 */
#include "framework/updater.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>

#include <cerrno>
#include <charconv>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/fd_io.h"
#include "common/http.h"
#include "common/json_policy.h"
#include "common/unique_fd.h"
#include "common/url_encoding.h"
#include "common/web_url.h"
#include "framework/app.h"
#include "framework/app_core.h"
#include "platform/platform.h"

namespace framework {
namespace {

constexpr auto kCheckLimit = std::chrono::seconds(120);

std::string errno_text() {
  return std::generic_category().message(errno);
}

void replace_all(std::string& text, std::string_view placeholder, std::string_view value) {
  // The search goes on behind the inserted value, so a value that itself contains the placeholder
  // is not expanded again and the loop ends.
  for (std::size_t at = text.find(placeholder); at != std::string::npos;
       at = text.find(placeholder, at + value.size())) {
    text.replace(at, placeholder.size(), value);
  }
}

std::string path_value(std::string_view value) {
  // The Userinfo set of the URL standard escapes "/" and "?" too, so a value stays within one path
  // segment of the endpoint.
  return url_encoding::percent_encode(url_encoding::code_points(value), url_encoding::EncodeSet::Userinfo);
}

// Pre-release identifiers by semantic-version precedence: numbers below words,
// numbers by value, words by bytes, a shorter list first.
int compare_pre_release(std::string_view a, std::string_view b) {
  // A version without a pre-release part ranks above one with it: "" against "rc.1" gives 1, and
  // two empty parts are equal.
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
  const auto numeric = [](std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
  };
  for (;;) {
    const std::string_view x = a.substr(0, a.find('.'));
    const std::string_view y = b.substr(0, b.find('.'));
    if (x != y) {
      // Comparing lengths first orders numbers of any size without converting them: "9" is shorter
      // than "10" and so smaller, though it sorts after it as text. This relies on numbers having
      // no leading zeros, which semantic versioning forbids.
      if (numeric(x) && numeric(y))
        return x.size() != y.size() ? (x.size() < y.size() ? -1 : 1) : (x < y ? -1 : 1);
      if (numeric(x) != numeric(y)) return numeric(x) ? -1 : 1;
      return x < y ? -1 : 1;
    }
    const bool a_more = x.size() < a.size();
    const bool b_more = y.size() < b.size();
    // All identifiers so far were equal, so the list that still has some ranks higher: "rc"
    // against "rc.1" gives -1.
    if (!a_more || !b_more) return a_more == b_more ? 0 : (a_more ? 1 : -1);
    a.remove_prefix(x.size() + 1);
    b.remove_prefix(y.size() + 1);
  }
}

// Strictly newer: 1.10.0 against 1.9.3 is true by number, and equal versions give false both ways
// round. download uses that to test for equality.
bool newer(const SemanticVersion& a, const SemanticVersion& b) {
  if (std::tie(a.major, a.minor, a.patch) != std::tie(b.major, b.minor, b.patch))
    return std::tie(a.major, a.minor, a.patch) > std::tie(b.major, b.minor, b.patch);
  return compare_pre_release(a.pre_release, b.pre_release) > 0;
}

Result<std::optional<std::string>> optional_text(const Json& release, const char* key) {
  const auto found = release.find(key);
  // An explicit null counts as absent, while a value of another type is an error and is not
  // skipped.
  if (found == release.end() || found->is_null()) return std::optional<std::string>();
  if (!found->is_string()) return failf("`{}` is not a text", key);
  return std::optional<std::string>(found->get<std::string>());
}

Result<std::string> required_text(const Json& release, const char* key) {
  CORVI_TRY(text, optional_text(release, key));
  // An empty text is treated like a missing one, so callers get a value with at least one
  // character.
  if (!text || text->empty()) return failf("`{}` is missing", key);
  return std::move(*text);
}

std::optional<std::uint64_t> announced_length(const http::Headers& headers) {
  for (const auto& [name, value] : headers) {
    // The comparison is exact, so it finds the header name in lower case only.
    if (name != "content-length") continue;
    std::uint64_t length = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
    // The digits must fill the whole value; "12, 12" gives no length. An unknown length does not
    // stop a download, as it only goes to the progress callback.
    if (error == std::errc() && end == value.data() + value.size()) return length;
    return std::nullopt;
  }
  return std::nullopt;
}

// A private work folder beside the installation, so its rename onto the
// installation stays on one file system.
Result<std::filesystem::path> make_work_dir(const std::filesystem::path& install_dir) {
  // For "/opt/demo" the pattern is "/opt/.demo.update-XXXXXX". mkdtemp replaces the six X in
  // place, so the string afterwards holds the real name. sweep_update_work_folders looks for the
  // same prefix, so the two must change together.
  std::string pattern =
      (install_dir.parent_path() / ("." + install_dir.filename().string() + ".update-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr)
    return failf("cannot create a work folder beside the installation: {}", errno_text());
  return std::filesystem::path(pattern);
}

std::mutex restart_mutex;
std::optional<std::filesystem::path> pending_restart;

}  // namespace

Result<std::optional<Update>> read_release(std::string_view body, const std::string& current_version) {
  CORVI_TRY(release, json_policy::parse(body));
  if (!release.is_object()) return fail("the release description is not an object");
  CORVI_TRY(version, required_text(release, "version"));
  CORVI_TRY(url, required_text(release, "url"));
  CORVI_TRY(signature, required_text(release, "signature"));
  CORVI_TRY(notes, optional_text(release, "notes"));
  CORVI_TRY(date_text, optional_text(release, "pub_date"));
  CORVI_TRY(offered, parse_semantic_version(version));
  CORVI_TRY(running, parse_semantic_version(current_version));
  // Required fields are checked before this, so an incomplete description fails even when it
  // offers nothing new. The publication date is parsed only for a newer release.
  if (!newer(offered, running)) return std::optional<Update>();
  Update update{current_version, std::move(version), std::move(notes),
                std::nullopt,    std::move(url),     std::move(signature)};
  if (date_text) {
    CORVI_TRY(date, parse_release_date(*date_text));
    update.pub_date = std::move(date);
  }
  return std::optional<Update>(std::move(update));
}

// Removes work folders left behind by updates that did not clean up. Errors on one entry are
// ignored and the sweep goes on. The age is taken from the folder's own write time, which does not
// move while the package file inside grows, so it must be longer than a running update may take.
void sweep_update_work_folders(const std::filesystem::path& install_dir, std::chrono::minutes age) {
  namespace fs = std::filesystem;
  const std::string prefix = "." + install_dir.filename().string() + ".update-";
  std::error_code error;
  fs::directory_iterator it(install_dir.parent_path(), error);
  for (const fs::directory_iterator end; !error && it != end; it.increment(error)) {
    std::error_code ignored;
    // is_directory follows links, so a link to a folder needs its own test to be passed over.
    if (!it->path().filename().string().starts_with(prefix) || !it->is_directory(ignored) ||
        it->is_symlink(ignored))
      continue;
    const auto written = fs::last_write_time(it->path(), ignored);
    // A folder whose time cannot be read is kept.
    if (ignored || fs::file_time_type::clock::now() - written < age) continue;
    fs::remove_all(it->path(), ignored);
  }
}

Result<UpdaterOptions> UpdaterOptions::for_running_executable() {
  std::error_code error;
  // The link follows the running file itself, so it has to be read before install swaps the
  // folders; afterwards it would lead to the work folder.
  auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return failf("cannot find the running executable: {}", error.message());
  UpdaterOptions options;
  options.install_dir = executable.parent_path();
  options.executable = std::move(executable);
  options.target = std::string(platform::os_name());
  options.arch = std::string(platform::arch_name());
  return options;
}

Result<ReleaseDate> parse_release_date(std::string_view text) {
  const auto invalid = [&] { return failf("invalid publication date `{}`", text); };
  ReleaseDate date;
  std::string_view rest = text;
  // Takes exactly `digits` digits and the literal `after` from the front of `rest`, and shortens
  // `rest` only when both fit. The calls below therefore consume the text from left to right and
  // depend on their order.
  const auto number = [&](int& out, std::size_t digits, std::string_view after) {
    if (rest.size() < digits + after.size()) return false;
    const std::string_view field = rest.substr(0, digits);
    // Digits only: from_chars would take a sign as well.
    if (!std::ranges::all_of(field, [](char c) { return c >= '0' && c <= '9'; })) return false;
    const auto [end, error] = std::from_chars(field.begin(), field.end(), out);
    if (error != std::errc() || end != field.end() || rest.substr(digits, after.size()) != after)
      return false;
    rest.remove_prefix(digits + after.size());
    return true;
  };
  if (!number(date.year, 4, "-") || !number(date.month, 2, "-") || !number(date.day, 2, "")) return invalid();
  if (rest.empty() || (rest[0] != 'T' && rest[0] != 't' && rest[0] != ' ')) return invalid();
  rest.remove_prefix(1);
  if (!number(date.hour, 2, ":") || !number(date.minute, 2, ":") || !number(date.second, 2, ""))
    return invalid();
  if (rest.starts_with('.')) {
    // Example: ".250Z" has its first non-digit at 4, so the fraction is "250" and "Z" remains for
    // the zone. It is kept as text, so no digits are lost; a lone "." is refused.
    const std::size_t end = rest.find_first_not_of("0123456789", 1);
    date.fraction = std::string(rest.substr(1, end == rest.npos ? rest.npos : end - 1));
    if (date.fraction.empty()) return invalid();
    rest.remove_prefix(date.fraction.size() + 1);
  }
  if (rest == "Z" || rest == "z") {
    rest = {};
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-')) {
    const int sign = rest[0] == '-' ? -1 : 1;
    rest.remove_prefix(1);
    int hours = 0;
    int minutes = 0;
    if (!number(hours, 2, ":") || !number(minutes, 2, "") || hours > 23 || minutes > 59) return invalid();
    // Example: "-05:30" gives -(5 * 3600 + 30 * 60) = -19800. The length test of 6 makes sure
    // nothing follows the minutes.
    date.offset_seconds = sign * (hours * 3600 + minutes * 60);
  } else {
    return invalid();
  }
  // Second 60 passes, as a leap second is written that way.
  if (date.month < 1 || date.month > 12 || date.day < 1 || date.day > 31 || date.hour > 23 ||
      date.minute > 59 || date.second > 60) {
    return invalid();
  }
  return date;
}

VerifiedPackage::~VerifiedPackage() {
  // A moved-from package has an empty path and must remove nothing, since its folder now belongs
  // to another object.
  if (work_dir_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(work_dir_, ignored);
}

// A moved-from path has an unspecified value by the standard, so exchange empties it explicitly;
// otherwise the destructor of the source could delete the folder under the new owner.
VerifiedPackage::VerifiedPackage(VerifiedPackage&& other) noexcept
    : work_dir_(std::exchange(other.work_dir_, {})), file_(std::exchange(other.file_, {})) {}

Result<Updater> Updater::create(const AppHandle& app) {
  const auto& registered = app.core().setup().updater;
  if (!registered) return fail("the updater service is not registered");
  return create(app.context().updater, app.context().package.version, *registered);
}

Result<Updater> Updater::create(const UpdaterConfig& config, std::string current_version,
                                UpdaterOptions options) {
  if (config.endpoints.empty()) return fail("no release endpoint is set");
  if (config.pubkey.empty()) return fail("no public key is set");
  CORVI_TRY(key,
            with_context(updater_signature::parse_public_key(config.pubkey), "the public key is unusable"));
  // Only the first endpoint is used. Placeholders are filled in before parsing, so the checks
  // below see the final address.
  std::string endpoint = config.endpoints.front();
  replace_all(endpoint, "{{target}}", path_value(options.target));
  replace_all(endpoint, "{{arch}}", path_value(options.arch));
  replace_all(endpoint, "{{current_version}}", path_value(current_version));
  CORVI_TRY(url, with_context(web_url::parse(endpoint), "the release endpoint is unusable"));
  if (url.scheme != "https" && url.scheme != "http")
    return failf("the release endpoint is unusable: scheme {} is not HTTP", url.scheme);
  // Plain HTTP only to this machine, by the host the parser read.
  if (url.scheme == "http" && url.host != "127.0.0.1" && url.host != "[::1]" && url.host != "localhost")
    return fail("the release endpoint is unusable: plain HTTP reaches only this machine");
  // Keeps the parser's own spelling, so the address requested later is the one checked here.
  return Updater(url.href(), key, std::move(current_version), std::move(options));
}

Result<std::optional<Update>> Updater::check(const CancelToken& cancel) const {
  http::Request request;
  request.url = endpoint_;
  request.headers = {{"Accept", "application/json"}};
  request.limits.total = kCheckLimit;
  request.limits.max_body_bytes = options_.limits.max_release_bytes;
  request.cancel = cancel;
  auto response = http::perform(request);
  if (!response) return fail(response.error().message);
  // Status 204 is the service's way of saying there is no update; it gives the same empty result
  // as a release that is not newer.
  if (response->status == 204) return std::optional<Update>();
  if (response->status != 200) return failf("the release service answered status {}", response->status);
  return with_context(read_release(response->body, current_version_), "the release description is invalid");
}

Result<VerifiedPackage> Updater::download(const Update& update, const ChunkCallback& on_chunk,
                                          const std::function<void()>& on_finished,
                                          const CancelToken& cancel) const {
  // Parsed first, so an unusable signature fails before a folder is created or a byte is fetched.
  CORVI_TRY(signature, with_context(updater_signature::parse_signature(update.signature),
                                    "the release's signature is unusable"));
  CORVI_TRY(work_dir, make_work_dir(options_.install_dir));
  // Takes ownership of the folder at once; every early return below then deletes it together with
  // a partial or rejected package.
  VerifiedPackage package(work_dir, work_dir / "package.tar.gz");
  const UniqueFd out(
      ::open(package.file().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return failf("cannot create the package file: {}", errno_text());

  // The callbacks can only stop the transfer by returning false, so they leave the reason in these
  // variables. They are read before the response's own error, which would otherwise hide the
  // cause.
  std::optional<std::uint64_t> announced;
  std::optional<long> refused_status;
  std::string write_error;
  http::Request request;
  request.url = update.download_url;
  request.follow_redirects = true;
  request.limits.max_body_bytes = options_.limits.max_package_bytes;
  request.cancel = cancel;
  request.on_head = [&](const http::Response& head) {
    if (head.status != 200) {
      refused_status = head.status;
      return false;
    }
    announced = announced_length(head.headers);
    return true;
  };
  request.on_body = [&](std::string_view chunk) {
    if (const Status written = fd_io::write_all(out.get(), chunk); !written) {
      write_error = written.error();
      return false;
    }
    // Reported after the write, with the size of this chunk and not a running total.
    on_chunk(chunk.size(), announced);
    return true;
  };
  const auto response = http::perform(request);
  if (refused_status) return failf("the package download answered status {}", *refused_status);
  if (!write_error.empty()) return failf("cannot write the package: {}", write_error);
  if (!response) return fail(response.error().message);
  if (response->status != 200) return failf("the package download answered status {}", response->status);
  // Tells that the transfer is over, not that the package is accepted; the checks below can still
  // refuse it.
  on_finished();
  // Comes before the trusted comment is read, because its text means nothing until the signature
  // over it holds.
  CORVI_TRY_STATUS(updater_signature::verify_file(key_, signature, package.file()));
  // The version offered comes from the unsigned release description; only
  // the signed comment says what the package is.
  CORVI_TRY(release, updater_signature::parse_trusted_comment(signature.trusted_comment));
  CORVI_TRY(signed_version, parse_semantic_version(release.version));
  CORVI_TRY(offered, parse_semantic_version(update.version));
  CORVI_TRY(running, parse_semantic_version(current_version_));
  // Neither being newer means equal precedence. Signed 2.0.0 offered as 2.1.0 is refused, since
  // the offered one is newer.
  if (newer(signed_version, offered) || newer(offered, signed_version))
    return failf("the package is signed as version {}, not the offered {}", release.version, update.version);
  // Compared again here because the Update comes from the caller; an older package with a valid
  // signature must not replace the running version.
  if (!newer(signed_version, running))
    return failf("the package's version {} is not newer than the running {}", release.version,
                 current_version_);
  // A target of "linux" and an arch of "x86_64" must be signed as "linux-x86_64".
  if (const std::string target = options_.target + "-" + options_.arch; release.target != target)
    return failf("the package is signed for {}, not {}", release.target, target);
  return package;
}

Status Updater::install(const VerifiedPackage& package) const {
  // Unpacks inside the work folder, so a failure before the exchange leaves the installation as it
  // was. After the exchange the previous installation stays in `staging` until the package is
  // destroyed.
  const std::filesystem::path staging = package.work_dir() / "staging";
  CORVI_TRY_STATUS(updater_install::extract(package.file(), staging, options_.limits.installed));
  const auto executable = staging / options_.executable.lexically_relative(options_.install_dir);
  struct stat info {};
  // Checks that the program to restart is really there before anything is swapped. lstat makes a
  // link fail the regular-file test.
  if (::lstat(executable.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || (info.st_mode & S_IXUSR) == 0)
    return failf("the package holds no executable {}", executable.filename().string());
  struct stat installed {};
  if (::stat(options_.install_dir.c_str(), &installed) != 0)
    return failf("cannot read the installation folder: {}", errno_text());
  // The staging folder becomes the installation folder, so it takes over that folder's permission
  // bits.
  if (::chmod(staging.c_str(), installed.st_mode & 07777) != 0)
    return failf("cannot prepare the staging folder: {}", errno_text());
  // The previous installation lands in the work folder and goes with it.
  return updater_install::exchange(staging, options_.install_dir);
}

Status request_restart(const AppHandle& app) {
  const auto& registered = app.core().setup().updater;
  if (!registered) return fail("the updater service is not registered");
  {
    // Released before app.exit, so code that runs during the exit can call take_pending_restart
    // without blocking on this thread.
    std::lock_guard lock(restart_mutex);
    pending_restart = registered->executable;
  }
  app.exit(0);
  return {};
}

std::optional<std::filesystem::path> take_pending_restart() {
  std::lock_guard lock(restart_mutex);
  // Reading also clears the path, so one request leads to at most one restart.
  return std::exchange(pending_restart, std::nullopt);
}

Status exec_pending_restart() {
  const auto executable = take_pending_restart();
  if (!executable) return {};
  std::string program = executable->string();
  // The new process gets the program path as its only argument; those of the running one are not
  // passed on. execv returns only when it fails, so the line after it is reached just in that
  // case.
  char* argv[] = {program.data(), nullptr};
  ::execv(program.c_str(), argv);
  return failf("cannot start {}: {}", program, errno_text());
}

}  // namespace framework
