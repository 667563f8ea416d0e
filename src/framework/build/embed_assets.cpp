// Build tool: turns a folder of interface files into a C++ source holding the
// asset table (every file Brotli-compressed, keyed by "/" + its relative
// path), the script hashes the security policy admits on every HTML document
// (one per --hash-script file), the hashes of each document's own inline
// scripts, and optionally the window icon as raw RGBA.
//
//   embed_assets --dist DIR --out FILE --function ns::name
//                [--hash-script FILE]... [--icon-function ns::name [--icon PNG]]

#include <brotli/encode.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

[[noreturn]] void die(const std::string& message) {
  std::cerr << "embed_assets: " << message << "\n";
  std::exit(1);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string compress(const std::string& bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 1024, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data())))
    die("Brotli compression failed");
  out.resize(size);
  return out;
}

// "'sha256-<Base64 of the digest>'", the policy's hash-source form.
std::string hash_source(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  std::string base64(4 * ((length + 2) / 3) + 1, '\0');
  const int written =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), digest, static_cast<int>(length));
  base64.resize(static_cast<std::size_t>(written));
  return "'sha256-" + base64 + "'";
}

// The bodies of the document's inline scripts (script elements without src).
std::vector<std::string_view> inline_scripts(std::string_view html) {
  std::vector<std::string_view> out;
  std::string lower(html);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  std::size_t at = 0;
  while ((at = lower.find("<script", at)) != std::string::npos) {
    const auto tag_end = lower.find('>', at);
    if (tag_end == std::string::npos) break;
    const std::string_view tag = std::string_view(lower).substr(at, tag_end - at);
    const auto close = lower.find("</script", tag_end);
    if (close == std::string::npos) break;
    if (tag.find(" src=") == std::string_view::npos && tag.find("\tsrc=") == std::string_view::npos &&
        tag.find("\nsrc=") == std::string_view::npos)
      out.push_back(html.substr(tag_end + 1, close - tag_end - 1));
    at = close;
  }
  return out;
}

// Bytes as C++ string-literal lines.
void write_literal(std::ostream& out, std::string_view bytes) {
  static const char* kOctal = "01234567";
  std::string line;
  std::size_t column = 0;
  out << "    \"";
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      line.push_back(static_cast<char>(c));
    } else {
      line += {'\\', kOctal[(c >> 6) & 7], kOctal[(c >> 3) & 7], kOctal[c & 7]};
    }
    if (++column == 96) {
      out << line << "\"\n    \"";
      line.clear();
      column = 0;
    }
  }
  out << line << "\"";
}

void write_string(std::ostream& out, std::string_view text) {
  out << '"';
  for (char c : text) {
    if (c == '"' || c == '\\') out << '\\';
    out << c;
  }
  out << '"';
}

struct QualifiedName {
  std::string namespaces;  // "a::b"
  std::string name;
};

QualifiedName split_name(const std::string& qualified) {
  const auto at = qualified.rfind("::");
  if (at == std::string::npos) die("function name must be namespace-qualified: " + qualified);
  return {qualified.substr(0, at), qualified.substr(at + 2)};
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dist, out_path, icon;
  std::string function, icon_function;
  std::vector<fs::path> hash_scripts;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) die("missing value after " + std::string(arg));
    const std::string value = argv[++i];
    if (arg == "--dist")
      dist = value;
    else if (arg == "--out")
      out_path = value;
    else if (arg == "--function")
      function = value;
    else if (arg == "--hash-script")
      hash_scripts.emplace_back(value);
    else if (arg == "--icon-function")
      icon_function = value;
    else if (arg == "--icon")
      icon = value;
    else
      die("unknown argument " + std::string(arg));
  }
  if (dist.empty() || out_path.empty() || function.empty()) die("--dist, --out and --function are required");
  if (!fs::is_directory(dist)) die(dist.string() + " is not a folder");

  struct File {
    std::string key;
    std::string bytes;
    std::future<std::string> compressed;
  };
  std::vector<File> files;
  for (const auto& entry : fs::recursive_directory_iterator(dist)) {
    if (entry.is_symlink()) die("refusing the link " + entry.path().string());
    if (!entry.is_regular_file()) continue;
    files.push_back(
        {"/" + entry.path().lexically_relative(dist).generic_string(), read_file(entry.path()), {}});
  }
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.key < b.key; });
  for (File& file : files)
    file.compressed = std::async(std::launch::async, compress, std::cref(file.bytes));

  std::ostringstream out;
  out << "// Generated by embed_assets from the interface build; do not edit.\n"
         "#include <optional>\n#include <span>\n#include <string_view>\n\n#include \"framework/assets.h\"\n\n"
         "namespace {\n\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    out << "// " << files[i].key << "\nconstexpr char kData" << i << "[] =\n";
    write_literal(out, files[i].compressed.get());
    out << ";\n\n";
  }
  out << "constexpr framework::AssetEntry kEntries[] = {\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    out << "    {";
    write_string(out, files[i].key);
    out << ", {kData" << i << ", sizeof(kData" << i << ") - 1}, " << files[i].bytes.size() << "},\n";
  }
  if (files.empty()) out << "    {},\n";
  out << "};\n\n";

  out << "constexpr std::string_view kScriptHashes[] = {\n";
  for (const fs::path& script : hash_scripts) {
    out << "    ";
    write_string(out, hash_source(read_file(script)));
    out << ",\n";
  }
  out << "    \"\",\n};\n\n";

  std::vector<std::pair<std::string, std::size_t>> documents;
  for (const File& file : files) {
    if (!file.key.ends_with(".html")) continue;
    const std::size_t index = documents.size();
    documents.emplace_back(file.key, 0);
    out << "constexpr std::string_view kDocument" << index << "[] = {\n";
    for (std::string_view script : inline_scripts(file.bytes)) {
      out << "    ";
      write_string(out, hash_source(script));
      out << ",\n";
      ++documents.back().second;
    }
    out << "    \"\",\n};\n";
  }
  out << "\nconstexpr framework::DocumentHashes kDocuments[] = {\n";
  for (std::size_t i = 0; i < documents.size(); ++i) {
    out << "    {";
    write_string(out, documents[i].first);
    out << ", std::span<const std::string_view>(kDocument" << i << ", " << documents[i].second << ")},\n";
  }
  if (documents.empty()) out << "    {},\n";
  out << "};\n\n";

  int icon_width = 0, icon_height = 0;
  if (!icon_function.empty() && !icon.empty()) {
    GError* error = nullptr;
    GdkPixbuf* loaded = gdk_pixbuf_new_from_file(icon.c_str(), &error);
    if (loaded == nullptr)
      die("cannot read the icon " + icon.string() + ": " + (error ? error->message : "unknown"));
    GdkPixbuf* rgba = gdk_pixbuf_add_alpha(loaded, FALSE, 0, 0, 0);
    icon_width = gdk_pixbuf_get_width(rgba);
    icon_height = gdk_pixbuf_get_height(rgba);
    const int stride = gdk_pixbuf_get_rowstride(rgba);
    const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
    std::string bytes;
    for (int y = 0; y < icon_height; ++y)
      bytes.append(reinterpret_cast<const char*>(pixels + static_cast<std::ptrdiff_t>(y) * stride),
                   static_cast<std::size_t>(icon_width) * 4);
    out << "constexpr char kIcon[] =\n";
    write_literal(out, bytes);
    out << ";\n\n";
    g_object_unref(rgba);
    g_object_unref(loaded);
  }
  out << "}  // namespace\n\n";

  const QualifiedName table = split_name(function);
  out << "namespace " << table.namespaces << " {\n\nframework::AssetTable " << table.name << "() {\n"
      << "  return framework::AssetTable(std::span(kEntries, " << files.size()
      << "), std::span(kScriptHashes, " << hash_scripts.size() << "), std::span(kDocuments, "
      << documents.size() << "));\n}\n\n}  // namespace " << table.namespaces << "\n";
  if (!icon_function.empty()) {
    const QualifiedName name = split_name(icon_function);
    out << "\nnamespace " << name.namespaces << " {\n\nstd::optional<framework::Icon> " << name.name
        << "() {\n";
    if (icon_width > 0)
      out << "  return framework::Icon{" << icon_width << ", " << icon_height
          << ", std::span(reinterpret_cast<const std::uint8_t*>(kIcon), sizeof(kIcon) - 1)};\n";
    else
      out << "  return std::nullopt;\n";
    out << "}\n\n}  // namespace " << name.namespaces << "\n";
  }

  // Replace the output only when it changed, so an unchanged interface build
  // does not recompile the table.
  const std::string text = out.str();
  if (fs::exists(out_path) && read_file(out_path) == text) return 0;
  fs::create_directories(out_path.parent_path());
  const fs::path temporary = out_path.string() + ".tmp";
  {
    std::ofstream file(temporary, std::ios::binary);
    file << text;
    if (!file) die("cannot write " + temporary.string());
  }
  fs::rename(temporary, out_path);
  return 0;
}
