// Build-time tool: writes a C++ source that holds files as byte arrays, so that the server
// carries them and opens no file at run time. Beside each file it embeds the encoded forms worth
// keeping (brotli, gzip) and the strong entity tag of every form, so that serving an encoded
// form or answering a conditional request costs no compression and no hashing, and the file's
// content-hashed name ("static/css/output.3f9a1c2e.css": 8 hex digits of the SHA-256 of its bytes
// before the last extension), under which it can be cached for good.
//   embed OUT.cpp NAME=FILE... NAME=@SOURCE...
// NAME is the file's path in the built-in set ("static/css/output.css"), FILE where to read it.
// NAME=@FILE reads NAME from FILE, a style sheet written as if it stood in static/css/, with each
// relative address of a file of static/ in it ("../fonts/a.woff2") turned into that file's
// hashed address: a style sheet at its hashed address names fonts that may be cached for good as
// well. Those files must come before it.
// The source defines morgenfeld::web::embedded::Files() of web/embedded.h.
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "internal/platform/encoding/encoding.h"
#include "web/tools/encode.h"

namespace {

namespace encoding = morgenfeld::platform::encoding;
using morgenfeld::web::tools::Form;

struct Input {
  std::string name;
  std::string hashedName;
  std::string data;
  std::vector<Form> forms;
};

// `name` without its first folder ("static/css/a.css" -> "css/a.css").
std::string withoutFolder(const std::string& name) { return name.substr(name.find('/') + 1); }

// `source`'s bytes with every "../PATH" that names a file of `files` in `source`'s folder set
// ("url(../fonts/a.woff2)" for "static/fonts/a.woff2") at that file's hashed name. Only sheets one
// folder deep are expected; the addresses are plain names (see plainName), so they cannot
// overlap a longer name unless it continues with a name character, which is checked.
std::string withHashedReferences(const Input& source, const std::vector<Input>& files) {
  const std::string folder = source.name.substr(0, source.name.find('/') + 1);
  std::string data = source.data;
  for (const Input& file : files) {
    if (&file == &source || !file.name.starts_with(folder)) continue;
    const std::string from = "../" + withoutFolder(file.name);
    const std::string to = "../" + withoutFolder(file.hashedName);
    for (size_t at = data.find(from); at != std::string::npos; at = data.find(from, at)) {
      const size_t end = at + from.size();
      const char next = end < data.size() ? data[end] : '\0';
      if (std::isalnum(static_cast<unsigned char>(next)) || next == '.' || next == '-' ||
          next == '_' || next == '/') {
        at = end;
        continue;
      }
      data.replace(at, from.size(), to);
      at += to.size();
    }
  }
  return data;
}

bool readFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// Names end up inside a string literal; allow only plain path characters so none needs escaping.
bool plainName(const std::string& name) {
  if (name.empty() || name.front() == '/' || name.back() == '/') return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == '_' || c == '/';
    if (!ok) return false;
  }
  return name.find("//") == std::string::npos;
}

// `name` with ".HASH" before the extension of its last segment, or at its end when that segment
// has none: HASH is the first 8 hex digits of the SHA-256 of `data`.
std::string hashedName(const std::string& name, const std::string& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hash = ".";
  for (int i = 0; i < 4; ++i) {
    hash += kHex[digest[i] >> 4];
    hash += kHex[digest[i] & 0xf];
  }
  size_t segment = name.rfind('/') + 1;  // 0 without a "/"
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot <= segment) return name + hash;
  return name.substr(0, dot) + hash + name.substr(dot);
}

void writeArray(std::ostringstream& out, const std::string& name, const std::string& data) {
  // A zero-length array is not valid C++; an empty file still gets one (unused) byte.
  out << "const unsigned char " << name << "[] = {";
  if (data.empty()) out << "0";
  for (size_t i = 0; i < data.size(); ++i) {
    if (i % 24 == 0) out << "\n";
    out << static_cast<unsigned>(static_cast<unsigned char>(data[i])) << ",";
  }
  out << "\n};\n";
}

// The view of an array written by writeArray.
std::string bytes(const std::string& array, size_t size) {
  return "{reinterpret_cast<const char*>(" + array + "), " + std::to_string(size) + "}";
}

// A tag as a C++ literal; tags hold only base64url characters between their quotes.
std::string tagLiteral(const std::string& data) {
  std::string tag = encoding::StrongTag(data);
  return "\"\\\"" + tag.substr(1, tag.size() - 2) + "\\\"\"";
}

std::string codingName(encoding::Coding c) {
  return c == encoding::Coding::kBrotli ? "Coding::kBrotli" : "Coding::kGzip";
}

std::string source(const std::vector<Input>& files) {
  std::ostringstream out;
  out << "// Generated by web/tools/embed.cpp; do not edit.\n"
      << "#include \"web/embedded.h\"\n\n"
      << "namespace morgenfeld::web::embedded {\nnamespace {\n\n"
      << "using platform::encoding::Coding;\n\n";
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string file = "file" + std::to_string(i);
    writeArray(out, file, files[i].data);
    for (size_t j = 0; j < files[i].forms.size(); ++j) {
      writeArray(out, file + "_" + std::to_string(j), files[i].forms[j].data);
    }
    if (files[i].forms.empty()) continue;
    out << "const Encoded " << file << "_encoded[] = {\n";
    for (size_t j = 0; j < files[i].forms.size(); ++j) {
      const Form& f = files[i].forms[j];
      out << "    {" << codingName(f.coding) << ", "
          << bytes(file + "_" + std::to_string(j), f.data.size()) << ", " << tagLiteral(f.data)
          << "},\n";
    }
    out << "};\n";
  }
  out << "\nconst File files[] = {\n";
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string file = "file" + std::to_string(i);
    out << "    {\"" << files[i].name << "\", \"" << files[i].hashedName << "\", "
        << bytes(file, files[i].data.size()) << ", " << tagLiteral(files[i].data) << ", "
        << (files[i].forms.empty() ? std::string("{}") : file + "_encoded") << "},\n";
  }
  if (files.empty()) out << "    {},\n";
  out << "};\n\n}  // namespace\n\n"
      << "std::span<const File> Files() { return {files, " << files.size() << "}; }\n\n"
      << "}  // namespace morgenfeld::web::embedded\n";
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: embed OUT.cpp NAME=FILE...\n");
    return 2;
  }
  std::vector<Input> files;
  std::set<std::string> names;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    auto eq = arg.find('=');
    std::string name = arg.substr(0, eq);
    if (eq == std::string::npos || !plainName(name) || !names.insert(name).second) {
      std::fprintf(stderr, "embed: bad or repeated name in %s\n", argv[i]);
      return 2;
    }
    Input in{name, {}, {}, {}};
    const std::string from = arg.substr(eq + 1);
    if (from.starts_with("@")) {
      Input sheet{"static/" + withoutFolder(name), {}, {}, {}};
      if (!readFile(from.substr(1), sheet.data)) {
        std::fprintf(stderr, "embed: cannot read %s\n", from.c_str() + 1);
        return 1;
      }
      in.data = withHashedReferences(sheet, files);
    } else if (!readFile(from, in.data)) {
      std::fprintf(stderr, "embed: cannot read %s\n", from.c_str());
      return 1;
    }
    // Every name, plain or hashed, must stay unique, so that each address means one file.
    in.hashedName = hashedName(name, in.data);
    if (!names.insert(in.hashedName).second) {
      std::fprintf(stderr, "embed: the hashed name %s is taken\n", in.hashedName.c_str());
      return 2;
    }
    auto [forms, err] = morgenfeld::web::tools::EncodedForms(name, in.data);
    if (err) {
      std::fprintf(stderr, "embed: cannot encode %s: %s\n", name.c_str(), err.Message().c_str());
      return 1;
    }
    in.forms = std::move(forms);
    files.push_back(std::move(in));
  }

  std::ofstream dst(argv[1], std::ios::binary | std::ios::trunc);
  dst << source(files);
  dst.close();
  if (!dst) {
    std::fprintf(stderr, "embed: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
