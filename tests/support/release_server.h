#pragma once
// A loopback release service for updater tests: a minisign key pair made with
// the minisign tool, update packages written with libarchive, and an HTTP
// server that answers the release check and serves packages in the ways a
// real server may (with or without a length, lying about it, stalling).

#include <archive.h>
#include <archive_entry.h>
#include <httplib.h>
#include <sodium.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/cancel_token.h"
#include "common/http.h"
#include "common/subprocess.h"
#include "support/temp_dir.h"

namespace test_support {

inline std::string to_base64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

inline void run_tool(std::vector<std::string> argv) {
  subprocess::Options options;
  options.argv = argv;
  options.out = subprocess::Stdio::Null;
  options.err = subprocess::Stdio::Null;
  const auto ran = subprocess::run(options);
  ASSERT_TRUE(ran && ran->status.success()) << argv.front() << " " << argv[1] << " failed";
}

// A passwordless minisign key pair in a folder of its own.
class SigningKey {
 public:
  SigningKey() {
    run_tool({"minisign", "-G", "-W", "-f", "-p", public_file(), "-s", secret_file()});
    pubkey = to_base64(read_file(public_file()));
  }
  std::string public_file() const { return (dir_ / "key.pub").string(); }
  std::string secret_file() const { return (dir_ / "key.sec").string(); }

  // Base64 of the signature file of `file`; `legacy` signs the file itself
  // instead of its hash.
  std::string sign(const std::filesystem::path& file, bool legacy = false) const {
    return sign_with_comment(file, "", legacy);
  }
  // Base64 of the signature file of a release package, its trusted comment
  // naming its version and target as the release tool writes it.
  std::string sign_release(const std::filesystem::path& file, std::string_view version,
                           std::string_view target = "linux-x64") const {
    return sign_with_comment(file, fmt::format("timestamp:1700000000\tfile:{}\tversion:{}\ttarget:{}",
                                               file.filename().string(), version, target));
  }
  std::string sign_with_comment(const std::filesystem::path& file, const std::string& comment,
                                bool legacy = false) const {
    const std::string signature = (dir_ / "last.minisig").string();
    std::vector<std::string> argv = {"minisign", "-S",      "-s", secret_file(),
                                     "-x",       signature, "-m", file.string()};
    if (legacy) argv.insert(argv.begin() + 2, "-l");
    if (!comment.empty()) {
      argv.push_back("-t");
      argv.push_back(comment);
    }
    run_tool(argv);
    return to_base64(read_file(signature));
  }

  std::string pubkey;  // Base64 of the public-key file, as the build carries it

 private:
  TempDir dir_{"corvi-key"};
};

struct PackageEntry {
  std::string path;
  char kind = 'f';   // 'f' file, 'd' folder, 'l' symbolic link, 'h' hard link, 'c' device
  std::string data;  // the file's bytes, or the link's target
  int mode = 0644;
};

// A tar.gz of `entries`, in order.
inline void write_package(const std::filesystem::path& file, const std::vector<PackageEntry>& entries) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  ASSERT_EQ(archive_write_open_filename(a, file.c_str()), ARCHIVE_OK);
  for (const PackageEntry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_perm(entry, static_cast<mode_t>(e.mode));
    switch (e.kind) {
      case 'f':
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
        break;
      case 'd':
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case 'l':
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.data.c_str());
        break;
      case 'h':
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.data.c_str());
        break;
      default:
        archive_entry_set_filetype(entry, AE_IFCHR);
        break;
    }
    archive_write_header(a, entry);
    if (e.kind == 'f') archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
}

// The installation a package of version `version` holds.
inline std::vector<PackageEntry> installation(const std::string& version) {
  return {{"corvi-desktop", 'f', "#!/bin/sh\necho " + version + "\n", 0755},
          {"resources", 'd', "", 0755},
          {"resources/VERSION", 'f', version},
          {"resources/current", 'l', "VERSION"}};
}

class ReleaseServer {
 public:
  // How /package answers.
  enum class Delivery { WithLength, WithoutLength, LengthZero, Oversent, Stall, Missing };

  ReleaseServer() {
    server_.Get(R"(/api/app/releases/updater/([^/]+)/([^/]+)/([^/]+))",
                [this](const httplib::Request& req, httplib::Response& res) {
                  std::lock_guard lock(mutex_);
                  asked_path = req.path + "?" + req.get_param_value("channel");
                  if (release.empty()) {
                    res.status = 204;
                  } else {
                    res.set_content(release, "application/json");
                  }
                });
    server_.Get("/package", [this](const httplib::Request&, httplib::Response& res) { serve(res); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~ReleaseServer() {
    release_stall.cancel();
    http::close_idle_connections();
    server_.stop();
    thread_.join();
  }

  std::string endpoint() const {
    return base() + "/api/app/releases/updater/{{target}}/{{arch}}/{{current_version}}?channel=stable";
  }
  std::string base() const { return fmt::format("http://127.0.0.1:{}", port_); }

  // Offers `version` with `package_bytes` signed by `signature`.
  void offer(const std::string& version, const std::string& signature, std::string package_bytes,
             const std::string& extra = R"("notes": null)") {
    std::lock_guard lock(mutex_);
    package = std::move(package_bytes);
    release = fmt::format(R"({{"version": "{}", "url": "{}/package", "signature": "{}", {}}})", version,
                          base(), signature, extra);
  }

  std::mutex mutex_;
  std::string release;  // empty: 204
  std::string package;
  std::string asked_path;
  Delivery delivery = Delivery::WithLength;
  CancelToken release_stall;

 private:
  void serve(httplib::Response& res) {
    std::lock_guard lock(mutex_);
    const std::string bytes = package;
    const auto chunked = [&](std::string length) {
      if (!length.empty()) res.set_header("Content-Length", length);
      res.set_chunked_content_provider("application/gzip", [bytes](size_t, httplib::DataSink& sink) {
        for (std::size_t at = 0; at < bytes.size(); at += 1000)
          sink.write(bytes.data() + at, std::min<std::size_t>(1000, bytes.size() - at));
        sink.done();
        return true;
      });
    };
    switch (delivery) {
      case Delivery::WithLength:
        res.set_content(bytes, "application/gzip");
        break;
      case Delivery::WithoutLength:
        chunked("");
        break;
      case Delivery::LengthZero:
        chunked("0");
        break;
      case Delivery::Oversent:
        chunked(std::to_string(bytes.size() / 2));
        break;
      case Delivery::Stall: {
        const CancelToken stall = release_stall;
        res.set_chunked_content_provider("application/gzip", [bytes, stall](size_t, httplib::DataSink& sink) {
          sink.write(bytes.data(), bytes.size() / 2);
          stall.wait_for(std::chrono::seconds(10));
          sink.write(bytes.data() + bytes.size() / 2, bytes.size() - bytes.size() / 2);
          sink.done();
          return true;
        });
        break;
      }
      case Delivery::Missing:
        res.status = 404;
        res.set_content("no such package", "text/plain");
        break;
    }
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace test_support
