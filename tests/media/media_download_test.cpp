// The guarded media download and the GLB check, against the fake object store.
#include "backend/media_download.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fakes/fake_corvi_server/fake_corvi_server.h"
#include "media/three_d.h"

namespace {

// The error text, or `fallback` on success.
template <class T>
std::string error_or(const Result<T>& result, std::string fallback) {
  // A success turns into `fallback`, so a test that expects an error text also fails when the call
  // unexpectedly succeeds.
  return result ? fallback : result.error();
}

using fake_corvi_server::FakeCorviServer;
using fake_corvi_server::Script;
using media_download::download_bytes;

// gtest builds a new fixture for each test, so objects and scripts set on `server_` do not carry
// over into the next one.
class MediaDownload : public ::testing::Test {
 protected:
  std::string url(const std::string& name = "blob") const {
    return fmt::format("http://127.0.0.1:{}/objects/{}", server_.port(), name);
  }
  FakeCorviServer server_;
};

// The http cases run against the live fake server, so an allowed URL has to deliver the object,
// not just pass the rule.
TEST_F(MediaDownload, AcceptsHttpsAnywhereAndPlainHttpOnlyToThisMachine) {
  server_.put_object("blob", "bytes");
  const int port = server_.port();
  struct Case {
    std::string url;
    bool allowed;
  };
  const Case cases[] = {
      {fmt::format("http://127.1:{}/objects/blob", port), true},
      {fmt::format("http://LOCALHOST:{}/objects/blob", port), true},
      {fmt::format("http://127.0.0.1:{}/objects/blob", port), true},
      {fmt::format("http://[::1]:{}/objects/blob", port), false},
      {fmt::format("http://localhost.:{}/objects/blob", port), false},
      {"http://10.0.0.1/objects/blob", false},
      {"ftp://127.0.0.1/blob", false},
      {"objects/blob", false},
      {"plain words", false},
  };
  for (const Case& c : cases) {
    // The cap of 100 is far above the five bytes of the object, so size cannot be the cause of a
    // refusal here.
    auto bytes = download_bytes(c.url, 100);
    if (c.allowed) {
      // The error is folded into the value, so a failure prints why the URL was turned down.
      EXPECT_EQ(bytes.value_or("refused: " + bytes.error()), "bytes") << c.url;
    } else {
      EXPECT_EQ(error_or(bytes, ""), "Invalid media URL") << c.url;
    }
  }
  // Over https any domain and public address passes, an address of this
  // machine or of a private network does not.
  for (const char* url : {"https://cdn.example.com/a.png", "https://8.8.8.8/a", "https://[2001:db8::1]/a"})
    EXPECT_TRUE(media_download::media_url_allowed(*media_download::parse_web_url(url))) << url;
  // These cover loopback, private, link-local, shared and unspecified ranges, an IPv4 address
  // mapped into IPv6, and a name below localhost. The exact message matters: "Invalid media URL"
  // means the rule refused the address, whereas a failed transfer reads "Media download failed".
  for (const char* host : {"127.0.0.1", "127.0.0.2", "localhost", "10.1.2.3", "172.16.0.1", "192.168.1.1",
                           "169.254.169.254", "100.64.0.1", "0.0.0.0", "[::1]", "[::]", "[fe80::1]",
                           "[fd00::1]", "[::ffff:10.0.0.1]", "a.localhost"})
    EXPECT_EQ(error_or(download_bytes(fmt::format("https://{}:{}/objects/blob", host, port), 10), ""),
              "Invalid media URL")
        << host;
}

// The cap is inclusive on both paths: 1000 bytes pass with a cap of 1000 and fail with 999.
TEST_F(MediaDownload, HoldsAtMostTheCapWithAndWithoutADeclaredLength) {
  const std::string body(1000, 'x');
  server_.put_object("blob", body);
  EXPECT_EQ(download_bytes(url(), 1000).value_or(""), body);
  EXPECT_EQ(error_or(download_bytes(url(), 999), ""), "Media download too large");
  // Chunked: no declared length, so the cap is counted while it streams.
  server_.script("GET", "/objects/.+", Script{.chunks = {std::string(600, 'y'), std::string(400, 'y')}});
  // The chunks add up to 600 + 400 = 1000. With a cap of 999 the first chunk fits and the second
  // one crosses the limit, so the refusal has to come in mid-stream.
  EXPECT_EQ(download_bytes(url(), 1000).value_or("").size(), 1000u);
  EXPECT_EQ(error_or(download_bytes(url(), 999), ""), "Media download too large");
  server_.script("GET", "/objects/.+", Script{.body = ""});
  // An empty body is a success. The fallback "x" keeps it apart from a failure, which would
  // otherwise look the same.
  EXPECT_EQ(download_bytes(url(), 10).value_or("x"), "");
  // A body large enough to be held in pages of its own arrives whole, and a
  // byte over the cap is still refused.
  server_.clear_scripts();
  // 40 << 20 is 41,943,040 bytes.
  std::string large(std::size_t{40} << 20, '\0');
  // i * 7 alone repeats every 256 bytes, which would make all 4096-byte pages equal. Adding i /
  // 4093 shifts the pattern a little more on each page, so neighbouring pages that were swapped or
  // repeated would show up in the comparison.
  for (std::size_t i = 0; i < large.size(); ++i)
    large[i] = static_cast<char>(i * 7 + i / 4093);
  server_.put_object("large", large);
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing two strings of 40 MiB.
  EXPECT_TRUE(download_bytes(url("large"), large.size()).value_or("") == large);
  EXPECT_EQ(error_or(download_bytes(url("large"), large.size() - 1), ""), "Media download too large");
}

// Without `follow_redirects` a 302 is an ordinary answer: its own body comes back and the Location
// is not visited.
TEST_F(MediaDownload, TakesARedirectsOwnBodyAndFailsOnErrorsAndTrickles) {
  server_.script(
      "GET", "/objects/.+",
      Script{.status = 302, .content_type = "text/plain", .body = "moved", .headers = {{"Location", "/x"}}});
  EXPECT_EQ(download_bytes(url(), 100).value_or(""), "moved");
  // Both a client error and a server error end in the same message, so callers cannot tell the
  // status from it.
  for (const int status : {404, 503}) {
    server_.script("GET", "/objects/.+", Script{.status = status});
    EXPECT_EQ(error_or(download_bytes(url(), 100), ""), "Media download failed") << status;
  }
  // Four chunks have at least three gaps of 80 ms between them, 240 ms in all, against a total of
  // 150 ms. Each gap is shorter than the limit, so it takes a limit on the whole transfer to end
  // this one.
  server_.script("GET", "/objects/.+",
                 Script{.chunks = {"a", "b", "c", "d"}, .chunk_delay = std::chrono::milliseconds(80)});
  EXPECT_EQ(error_or(download_bytes(url(), 100, {.total = std::chrono::milliseconds(150)}), ""),
            "Media download failed");
}

// A fetch that follows redirects holds every hop to the rule of the first:
// https to no address of this machine or a private network, or plain http to
// this machine by its parsed host.
TEST_F(MediaDownload, EveryRedirectHopIsCheckedAgain) {
  // Three servers take part: `server_` sends the redirect, `allowed` is a target within the rule,
  // and `other` listens on the IPv6 loopback address, which plain http may not reach.
  FakeCorviServer allowed;
  FakeCorviServer other({.host = "::1"});
  // The IPv6 server must really be listening. Otherwise the refusal of [::1] below could be a mere
  // connection failure and would prove nothing about the rule.
  ASSERT_GT(other.port(), 0);
  allowed.put_object("blob", "bytes");
  // A different body, so that following the forbidden redirect would be visible in the result.
  other.put_object("blob", "elsewhere");
  // Starts at an allowed URL on `server_`, whose answer points to `location`. Any failure becomes
  // "refused", so these checks do not tell a refusal by rule from another error.
  const auto fetch = [&](const std::string& location) {
    server_.script("GET", "/objects/.+", Script{.status = 302, .headers = {{"Location", location}}});
    auto got = media_download::fetch(url(), {.cap = 100, .follow_redirects = true});
    return got ? *got : std::string("refused");
  };
  // The port may change between hops; what counts is the scheme and the host.
  EXPECT_EQ(fetch(fmt::format("http://127.0.0.1:{}/objects/blob", allowed.port())), "bytes");
  EXPECT_EQ(fetch(fmt::format("http://localhost:{}/objects/blob", allowed.port())), "bytes");
  EXPECT_EQ(fetch(fmt::format("http://[::1]:{}/objects/blob", other.port())), "refused");
  EXPECT_EQ(fetch("file:///etc/passwd"), "refused");
  for (const char* target :
       {"https://127.0.0.2/x", "https://169.254.169.254/latest", "https://[::1]/x", "https://10.0.0.1/x"})
    EXPECT_EQ(fetch(target), "refused") << target;
  // The relative Location resolves against /objects/blob to /objects/again. That path matches the
  // script too and redirects to itself, so the fetch ends only because the number of hops is
  // limited.
  EXPECT_EQ(fetch("again"), "refused") << "a redirect loop ends";
}

// An https host whose name resolves to this machine fails as the address
// written out does, first or after a redirect, and is never connected to.
TEST_F(MediaDownload, AnHttpsNameResolvingToThisMachineIsNeverConnectedTo) {
  // Non-blocking, so that the accept at the end returns at once when nobody has connected instead
  // of hanging the test.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  // Port 0 lets the kernel pick a free port; getsockname reads it back into `address` after the
  // bind.
  sockaddr_in address{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  // Once listening, the kernel completes connections and queues them without an accept call. An
  // attempt during the fetches would therefore still be found afterwards.
  ASSERT_EQ(::listen(listener, 8), 0);
  const int port = ntohs(address.sin_port);
  const std::string target = fmt::format("https://media.test:{}/a.png", port);
  const media_download::FetchOptions options{.cap = 100,
                                             .follow_redirects = true,
                                             .limits = {.connect = std::chrono::seconds(2)},
                                             .resolve = {fmt::format("media.test:{}:127.0.0.1", port)}};
  // The URL rule sees only the name and lets it pass. The refusals below must therefore come from
  // checking the address it resolves to.
  EXPECT_TRUE(media_download::media_url_allowed(*media_download::parse_web_url(target)));
  server_.script("GET", "/objects/.+", Script{.status = 302, .headers = {{"Location", target}}});
  // The three starts are the name itself, a redirect to that name, and the loopback address
  // written out.
  for (const std::string& url : {target, this->url(), fmt::format("https://127.0.0.1:{}/a.png", port)}) {
    auto got = media_download::fetch(url, options);
    ASSERT_FALSE(got) << url;
    // Refused, rather than another failure, shows that the fetch was stopped by the rule and not
    // by a TLS handshake that the bare listener could not answer.
    EXPECT_EQ(got.error(), media_download::FetchFailure::Refused) << url;
  }
  // The descriptor was never accepted from before, so any connection made by the three fetches
  // would still be waiting in its queue.
  EXPECT_EQ(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC), -1) << "a connection was opened";
  // -1 alone could also mean a broken socket; EAGAIN says that the queue was empty.
  EXPECT_EQ(errno, EAGAIN);
  ::close(listener);
}

// The kind comes from the content alone; no file name or content type is passed in.
TEST(PictureKind, KnowsTheFourPictureKindsByTheirLeadingBytes) {
  EXPECT_EQ(media_download::picture_kind(fake_corvi_server::png()), "png");
  EXPECT_EQ(media_download::picture_kind("\xff\xd8\xff\xe0"), "jpg");
  EXPECT_EQ(media_download::picture_kind("GIF89a..."), "gif");
  // A plain literal is measured up to its first NUL, so only the four bytes "RIFF" arrive, too few
  // to tell a WebP from other RIFF files.
  EXPECT_EQ(media_download::picture_kind("RIFF\0\0\0\0WEBPVP8 "),
            std::nullopt);  // embedded NUL cuts it short
  // The explicit length keeps the NULs: 4 bytes of RIFF, 4 of size and 8 of "WEBPVP8 " make 16.
  EXPECT_EQ(media_download::picture_kind(std::string("RIFF\0\0\0\0WEBPVP8 ", 16)), "webp");
  // The last entry is the start of a JPEG without its third byte, which is not enough to be
  // recognised.
  for (const std::string_view other : {"", "<!doctype html>", "<svg xmlns=...>", "\xff\xd8"})
    EXPECT_EQ(media_download::picture_kind(other), std::nullopt) << other;
}

// ----------------------------------------------------------- GLB check

// One node over a unit-ish box; `node` and `extra` patch the fixture.
std::string model(const std::string& node = R"({"mesh":0})",
                  const std::string& primitive = "{\"attributes\":{\"POSITION\":0}}",
                  const std::string& accessors = R"([{"count":3,"min":[0,0,0],"max":[1,2,3]}])",
                  const std::string& nodes_extra = "") {
  // Doubled braces are literal ones for fmt. `nodes_extra` lands right behind the first node and
  // must bring its own leading comma; the scene still lists node 0 as its one root.
  return fake_corvi_server::glb(fmt::format(
      R"({{"accessors":{},"meshes":[{{"primitives":[{}]}}],"nodes":[{}{}],"scenes":[{{"nodes":[0]}}]}})",
      accessors, primitive, node, nodes_extra));
}

TEST(GlbMetadata, MeasuresFacesAndBoundsThroughNodeTransforms) {
  struct Case {
    std::string node;
    std::array<double, 3> min, max;
  };
  // Rotations are used without normalising them. For [0,1,0,1] the matrix gives x' = -x + 2z and
  // z' = -2x - z, so the box of 1 by 2 by 3 spans -1 to 6 in x and -5 to 0 in z. A null
  // translation counts as absent, and a `matrix` replaces the translation beside it: its element
  // 12 moves x by 1, and the 5s have no effect.
  const Case cases[] = {
      {R"({"mesh":0})", {0, 0, 0}, {1, 2, 3}},
      {R"({"mesh":0,"translation":[10,0,0]})", {10, 0, 0}, {11, 2, 3}},
      {R"({"mesh":0,"scale":[2,1,1]})", {0, 0, 0}, {2, 2, 3}},
      {R"({"mesh":0,"rotation":[0,0,0,2]})", {0, 0, 0}, {1, 2, 3}},
      {R"({"mesh":0,"rotation":[0,1,0,1]})", {-1, 0, -5}, {6, 2, 0}},
      {R"({"mesh":0,"translation":null})", {0, 0, 0}, {1, 2, 3}},
      {R"({"mesh":0,"translation":[5,5,5],"matrix":[1,0,0,0,0,1,0,0,0,0,1,0,1,0,0,1]})",
       {1, 0, 0},
       {2, 2, 3}},
  };
  for (const Case& c : cases) {
    auto metadata = three_d::glb_metadata(model(c.node));
    ASSERT_TRUE(metadata) << c.node << ": " << metadata.error();
    EXPECT_EQ((*metadata)["faces"], 1) << c.node;
    EXPECT_EQ((*metadata)["bounds"]["min"].get<std::vector<double>>(),
              std::vector<double>(c.min.begin(), c.min.end()))
        << c.node;
    EXPECT_EQ((*metadata)["bounds"]["max"].get<std::vector<double>>(),
              std::vector<double>(c.max.begin(), c.max.end()))
        << c.node;
  }
  // With indices the faces come from the index count, 36 / 3 = 12, and not from the three
  // positions.
  auto indexed = three_d::glb_metadata(model(R"({"mesh":0})", R"({"attributes":{"POSITION":0},"indices":1})",
                                             R"([{"count":3,"min":[0,0,0],"max":[1,1,1]},{"count":36}])"));
  EXPECT_EQ(indexed.value_or(Json())["faces"], 12);
  // Two root nodes share one mesh, and its single triangle is counted for each use. The mode 4.0
  // is accepted as triangles although it is written as a float.
  auto twice = three_d::glb_metadata(
      fake_corvi_server::glb(R"({"accessors":[{"count":3,"min":[0,0,0],"max":[1,1,1]}],)"
                             R"("meshes":[{"primitives":[{"attributes":{"POSITION":0},"mode":4.0}]}],)"
                             R"("nodes":[{"mesh":0},{"mesh":0}],"scenes":[{"nodes":[0,1]}]})",
                             std::string(64, '\x7f')));
  EXPECT_EQ(twice.value_or(Json())["faces"], 2);
}

// Builds a line of nodes in which only the last has the mesh, so the walk must go `length` nodes
// deep to find it. For 3 the nodes are: child 1, child 2, mesh.
std::string chain(std::size_t length) {
  std::string nodes;
  for (std::size_t i = 0; i < length; ++i) {
    if (i) nodes += ",";
    nodes += i + 1 < length ? fmt::format(R"({{"children":[{}]}})", i + 1) : R"({"mesh":0})";
  }
  return fake_corvi_server::glb(R"({"accessors":[{"count":3,"min":[0,0,0],"max":[1,1,1]}],)"
                                R"("meshes":[{"primitives":[{"attributes":{"POSITION":0}}]}],"nodes":[)" +
                                nodes + R"(],"scenes":[{"nodes":[0]}]})");
}

// Each node names the next one twice: 2^depth paths through depth + 1 nodes.
Json diamond_gltf(std::size_t depth) {
  // Stays plain JSON instead of a GLB because the budget test hands it straight to `visit`.
  Json nodes = Json::array();
  for (std::size_t i = 0; i < depth; ++i)
    nodes.push_back({{"children", {i + 1, i + 1}}});
  nodes.push_back({{"mesh", 0}});
  Json gltf =
      Json::parse(R"({"accessors":[{"count":3,"min":[0,0,0],"max":[1,1,1]}],)"
                  R"("meshes":[{"primitives":[{"attributes":{"POSITION":0}}]}],"scenes":[{"nodes":[0]}]})");
  gltf["nodes"] = std::move(nodes);
  return gltf;
}

TEST(GlbMetadata, AWalkStopsAtItsBudgetWhateverTheDepth) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // The box starts inside out, from +infinity to -infinity, so the first point met replaces both
  // ends.
  const auto walk_with = [](std::uint64_t budget) {
    return three_d::Walk{.min = {kInf, kInf, kInf}, .max = {-kInf, -kInf, -kInf}, .work_left = budget};
  };
  constexpr three_d::Matrix kIdentity{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  // Depth 3: 15 visits and 8 primitive reads.
  three_d::Walk exact = walk_with(23);
  // Visits per level are 1 + 2 + 4 + 8 = 15, and the 8 arrivals at the mesh each read one
  // primitive. A budget of 23 is thus used up exactly and still succeeds.
  EXPECT_TRUE(three_d::visit(diamond_gltf(3), 0, kIdentity, exact));
  EXPECT_EQ(exact.faces, 8u);
  // The same shallow graph fails with one unit less, so the budget stops it and not a depth limit.
  three_d::Walk short_by_one = walk_with(22);
  EXPECT_FALSE(three_d::visit(diamond_gltf(3), 0, kIdentity, short_by_one));
}

TEST(GlbMetadata, RefusesMalformedModels) {
  const std::string unverified = "The model could not be verified.";
  const std::string bounds = "Invalid model bounds.";
  const std::string trailing_zeros = fake_corvi_server::glb(R"({"scenes":[]})" + std::string(2, '\0'));
  // A model that passes on its own, then NUL bytes and more after its JSON.
  const std::string good =
      R"({"accessors":[{"count":3,"min":[0,0,0],"max":[1,2,3]}],"meshes":[{"primitives":[{"attributes":)"
      R"({"POSITION":0}}]}],"nodes":[{"mesh":0}],"scenes":[{"nodes":[0]}]})";
  // Makes sure that the model is valid by itself, so its refusal with a tail can only be due to
  // the tail.
  ASSERT_TRUE(three_d::glb_metadata(fake_corvi_server::glb(good + " \n\t"))) << "white space is padding";
  // The length 4 is needed, as the literal would otherwise end at its first NUL.
  const std::string nul_then_more = fake_corvi_server::glb(good + std::string("\0\0{}", 4));
  // In a GLB header the version is a little-endian number right after the four magic bytes, so
  // byte 4 is its lowest byte.
  std::string version_one = model();
  version_one[4] = 1;
  // The added space leaves the header's total length one byte short of the real size.
  std::string long_total = model() + " ";
  // The far corner is at 1e308 * 1 + 1e308 = 2e308, beyond the largest double of about 1.8e308, so
  // finite input gives an infinite bound.
  std::string overflow = model(R"({"mesh":0,"matrix":[1e308,0,0,0,0,1,0,0,0,0,1,0,1e308,0,0,1]})");
  struct Case {
    std::string name, bytes, message;
  };
  // Most cases change one thing in a valid model. A count of 4 is no whole number of triangles,
  // and 3.0 is refused because a count must be written as an integer. In the last case both bounds
  // are finite, but their distance of 2e308 is not.
  const Case cases[] = {
      {"points", model(R"({"mesh":0})", R"({"attributes":{"POSITION":0},"mode":0})"), unverified},
      {"strip", model(R"({"mesh":0})", R"({"attributes":{"POSITION":0},"mode":5})"), unverified},
      {"count 4",
       model(R"({"mesh":0})", "{\"attributes\":{\"POSITION\":0}}",
             R"([{"count":4,"min":[0,0,0],"max":[1,1,1]}])"),
       unverified},
      {"count 3.0",
       model(R"({"mesh":0})", "{\"attributes\":{\"POSITION\":0}}",
             R"([{"count":3.0,"min":[0,0,0],"max":[1,1,1]}])"),
       unverified},
      {"own child", model(R"({"mesh":0,"children":[0]})"), unverified},
      {"no mesh", model(R"({})"), unverified},
      {"short translation", model(R"({"mesh":0,"translation":[1,2]})"), bounds},
      {"total one byte off", long_total, unverified},
      {"version 1", version_one, unverified},
      {"trailing zero", trailing_zeros, unverified},
      {"NUL padding then more", nul_then_more, unverified},
      {"overflow to infinity", overflow, unverified},
      {"chain of 129", chain(129), unverified},
      {"size past the largest double",
       model(R"({"mesh":0})", "{\"attributes\":{\"POSITION\":0}}",
             R"([{"count":3,"min":[-1e308,0,0],"max":[1e308,1,1]}])"),
       unverified},
  };
  for (const Case& c : cases) {
    auto metadata = three_d::glb_metadata(c.bytes);
    ASSERT_FALSE(metadata) << c.name;
    // The error is itself a JSON text, so the message is read from its "message" field.
    EXPECT_EQ(json_policy::parse(metadata.error()).value_or(Json())["message"], c.message) << c.name;
  }
  // Together with the refused chain of 129 this pins the depth limit to exactly 128 nodes.
  EXPECT_TRUE(three_d::glb_metadata(chain(128))) << "a chain of 128 nodes is deep enough";
}

}  // namespace
