// A 100 MiB update package (incompressible, so the download is 100 MiB too),
// two cases side by side in one run:
//   verify     updater_signature::verify_file / `minisign -V` on the same file
//   installed  Updater download, verification, extraction and swap from a
//              loopback server / `curl` only fetching the package to a file

#include <sodium.h>

#include <cstdlib>
#include <memory>

#include <benchmark/benchmark.h>

#include "framework/updater.h"
#include "support/release_server.h"

namespace {

namespace fs = std::filesystem;
using test_support::SigningKey;
using test_support::TempDir;

// The shift gives 104,857,600 bytes; the std::size_t operand makes it happen in that type rather
// than in int.
constexpr std::size_t kPackageBytes = std::size_t{100} << 20;

// Members are initialized in declaration order before the constructor body runs, so dir has to
// stay above package and install_dir, which are built from it. Destruction runs the other way: the
// updater goes before the server, and the temporary folder goes last.
struct Fixture {
  Fixture() {
    // The zeros only size the buffer. Without the random fill below they would shrink to almost
    // nothing in the .tar.gz, and the download would no longer be about 100 MiB.
    std::string payload(kPackageBytes, '\0');
    randombytes_buf(payload.data(), payload.size());
    test_support::write_package(package, {{"corvi-desktop", 'f', "#!/bin/sh\n", 0755},
                                          {"resources/payload.bin", 'f', std::move(payload)}});
    // Signing has to wait until the package is written, and the server is then offered the same
    // file's bytes along with this signature.
    signature = key.sign_release(package, "0.11.0");
    fs::create_directories(install_dir);
    test_support::write_file(install_dir / "corvi-desktop", "old");
    server.offer("0.11.0", signature, test_support::read_file(package));
    // The updater is told that 0.10.0 is installed, so the 0.11.0 on the server counts as newer.
    const auto created =
        framework::Updater::create({{server.endpoint()}, key.pubkey}, "0.10.0",
                                   {install_dir, install_dir / "corvi-desktop", "linux", "x64", {}});
    if (!created) std::abort();
    updater = std::make_unique<framework::Updater>(*created);
    // The check runs once here and its result is kept, so the installed case times the download
    // and install without this request.
    update = **updater->check({});
  }

  TempDir dir{"corvi-update-bench"};
  SigningKey key;
  fs::path package = dir / "package.tar.gz";
  fs::path install_dir = dir / "Corvi";
  std::string signature;
  test_support::ReleaseServer server;
  std::unique_ptr<framework::Updater> updater;
  framework::Update update;
};

// The fixture is built on the first call and shared by the cases that run after it. Each case
// calls this before its timing loop, so building and signing the package is not measured.
Fixture& fixture() {
  static Fixture instance;
  return instance;
}

// Starting the process is part of the time measured for a peer. A command that can't be run and
// one that exits with a failure both mark the case as failed.
void run(benchmark::State& state, const std::vector<std::string>& argv) {
  subprocess::Options options;
  options.argv = argv;
  options.out = subprocess::Stdio::Null;
  const auto ran = subprocess::run(options);
  if (!ran || !ran->status.success()) state.SkipWithError("the peer command failed");
}

void verify_ours(benchmark::State& state) {
  Fixture& f = fixture();
  // Key and signature are parsed outside the loop, which leaves only the file verification in the
  // timing.
  const auto key = updater_signature::parse_public_key(f.key.pubkey);
  const auto signature = updater_signature::parse_signature(f.signature);
  for (auto _ : state) {
    if (!updater_signature::verify_file(*key, *signature, f.package))
      state.SkipWithError("verification failed");
  }
}

void verify_peer(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string sig = (f.dir / "package.minisig").string();
  test_support::write_file(sig, "");
  {
    // The release signature is base64 text, while minisign -x reads the decoded file. Base64 turns
    // four characters into at most three bytes, so a buffer as long as the text is large enough:
    // 400 characters give at most 300 bytes. Only the first length bytes are written out.
    std::vector<unsigned char> raw(f.signature.size());
    std::size_t length = 0;
    sodium_base642bin(raw.data(), raw.size(), f.signature.data(), f.signature.size(), nullptr, &length,
                      nullptr, sodium_base64_VARIANT_ORIGINAL);
    test_support::write_file(sig,
                             std::string(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(length)));
  }
  for (auto _ : state)
    run(state, {"minisign", "-V", "-q", "-p", f.key.public_file(), "-x", sig, "-m", f.package.string()});
}

// Each iteration fetches and installs the same update again. The first replaces the "old" program,
// later ones replace what the previous iteration installed.
void installed_ours(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    auto package = f.updater->download(
        f.update, [](std::size_t, auto) {}, [] {}, {});
    if (!package || !f.updater->install(*package)) state.SkipWithError("install failed");
  }
}

// Every iteration overwrites one output file, so fetched packages don't pile up. With -f an HTTP
// error becomes a failing exit status that run reports, instead of an error page timed as a fetch.
void installed_peer(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string out = (f.dir / "fetched.tar.gz").string();
  for (auto _ : state)
    run(state, {"curl", "-sf", "-o", out, f.server.base() + "/package"});
}

}  // namespace

// Wall-clock time is needed because the peers work in child processes, whose CPU time would not
// show up in this process's own.
BENCHMARK(verify_ours)->Name("verify/ours")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(verify_peer)->Name("verify/peer")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(installed_ours)->Name("installed/ours")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(installed_peer)->Name("installed/peer")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
