#include "uConsole.h"

#include <httplib.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <unordered_map>

namespace ordalis {

namespace {

constexpr std::string_view kPrefix = "/console";

// Scripts and styles come only from the console's own files: no inline script, no inline
// style attribute, no eval. The API is reached on the same origin; receipt pictures are
// shown through blob URLs. Forms never submit by themselves, so an access code typed into
// a page whose scripts failed to load never leaves it.
constexpr const char* kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob:; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

std::string_view ContentType(std::string_view path) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
  };
  for (const auto& [ext, type] : kTypes) {
    if (path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext) return type;
  }
  return "application/octet-stream";
}

struct TIndexedFile {
  const TConsoleFile* File;
  std::string ETag;  // changes with the content, so a new build is fetched again
};

const std::unordered_map<std::string_view, TIndexedFile>& Index() {
  static const std::unordered_map<std::string_view, TIndexedFile> index = [] {
    std::unordered_map<std::string_view, TIndexedFile> map;
    for (std::size_t i = 0; i < kConsoleFileCount; ++i) {
      const TConsoleFile& f = kConsoleFiles[i];
      std::uint64_t hash = 1469598103934665603ull;  // FNV-1a
      for (std::size_t b = 0; b < f.Size; ++b) hash = (hash ^ f.Data[b]) * 1099511628211ull;
      char tag[24];
      std::snprintf(tag, sizeof(tag), "\"%016llx\"", static_cast<unsigned long long>(hash));
      map.emplace(f.Path, TIndexedFile{&f, tag});
    }
    return map;
  }();
  return index;
}

}  // namespace

const TConsoleFile* FindConsoleFile(std::string_view path) {
  if (path.empty()) path = "index.html";
  auto it = Index().find(path);
  return it == Index().end() ? nullptr : it->second.File;
}

bool ServeConsole(const httplib::Request& req, httplib::Response& res) {
  std::string_view path = req.path;
  if (req.method != "GET" || path.substr(0, kPrefix.size()) != kPrefix) return false;
  path.remove_prefix(kPrefix.size());
  if (!path.empty() && path.front() != '/') return false;  // "/consoles" is not ours

  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Referrer-Policy", "no-referrer");
  if (path.empty()) {
    // Relative module paths resolve against the folder, so the folder needs its slash.
    res.status = 301;
    res.set_header("Location", "/console/");
    return true;
  }
  path.remove_prefix(1);
  const TConsoleFile* file = FindConsoleFile(path);
  if (!file) {
    res.status = 404;
    res.set_content("not found", "text/plain; charset=utf-8");
    return true;
  }
  const std::string& etag = Index().at(file->Path).ETag;
  res.set_header("Content-Security-Policy", kContentSecurityPolicy);
  res.set_header("X-Frame-Options", "DENY");
  res.set_header("Cache-Control", "no-cache");
  res.set_header("ETag", etag);
  if (req.get_header_value("If-None-Match") == etag) {
    res.status = 304;
    return true;
  }
  res.status = 200;
  res.set_content(reinterpret_cast<const char*>(file->Data), file->Size,
                  std::string(ContentType(file->Path)));
  return true;
}

}  // namespace ordalis
