/*
 * Turns a build folder into a key-sorted list of assets, and refuses the whole folder at the first
 * thing that may not be served. The scan walks the tree, derives a URL key and a media type from
 * each file's path, and checks the content before the file joins the list. Pages also go through a
 * set of regular expressions that look for inline code. Sorting comes last, because the check for
 * the index page, like later lookups in the table, is a binary search.
 */
#include "shell/asset_scan.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <regex>
#include <system_error>

#include "common/utf8.hpp"

namespace tessaryn::shell {

namespace fs = std::filesystem;

namespace {

bool ends_with(std::string_view text, std::string_view tail) {
  // The length is compared first: with a longer tail the unsigned subtraction would wrap around.
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

bool is_text_type(std::string_view key) {
  const std::string k = ascii_lower(key);
  return ends_with(k, ".js") || ends_with(k, ".mjs") || ends_with(k, ".css") || ends_with(k, ".html");
}

}  // namespace

std::string_view content_type_for(std::string_view key) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},
      {".gif", "image/gif"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
  };
  // The order of the table does not matter, since each extension includes its dot and no entry is
  // the tail of another: "/a.mjs" does not end in ".js", nor "/f.woff2" in ".woff".
  const std::string k = ascii_lower(key);
  for (const auto& [ext, type] : kTypes)
    if (ends_with(k, ext)) return type;
  return "application/octet-stream";
}

std::vector<std::string> page_problems(std::string_view html) {
  std::vector<std::string> problems;
  const std::string text(html);
  // The body is matched lazily, so each script ends at its own closing tag and two scripts are
  // judged separately.
  static const std::regex script(R"(<script\b([^>]*)>([\s\S]*?)</script\s*>)", std::regex::icase);
  static const std::regex src(R"(\bsrc\s*=)", std::regex::icase);
  static const std::regex blank(R"(^\s*$)");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), script); it != std::sregex_iterator(); ++it) {
    const std::string attrs = (*it)[1].str();
    const std::string body = (*it)[2].str();
    // A script passes with a src attribute and a blank body. `<script src="a.js">x()</script>` is
    // still reported because of its body.
    if (!std::regex_search(attrs, src) || !std::regex_match(body, blank)) problems.push_back("inline script");
  }
  static const std::regex handler(R"(<[^>]*\son[a-z]+\s*=)", std::regex::icase);
  if (std::regex_search(text, handler)) problems.push_back("inline event handler");
  static const std::regex javascript_url(R"(\b(href|src|action)\s*=\s*["']?\s*javascript:)", std::regex::icase);
  if (std::regex_search(text, javascript_url)) problems.push_back("javascript: URL");
  return problems;
}

// On refusal `out` may still hold the files read up to that point, so it counts only when the
// result is true.
bool scan_asset_folder(const fs::path& root, std::vector<LoadedAsset>& out, std::string& error) {
  out.clear();
  std::error_code ec;
  if (!fs::is_directory(root, ec)) {
    error = "not a folder: " + root.string();
    return false;
  }
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // Looks at the entry itself without following links, so a link is refused below even when it
    // points to a regular file.
    const fs::file_status st = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_directory(st)) continue;
    // Generic form gives forward slashes: `root`/assets/b.js becomes "assets/b.js" and then the
    // key "/assets/b.js".
    const std::string rel = it->path().lexically_relative(root).generic_string();
    if (!fs::is_regular_file(st)) {
      error = "not a regular file: " + rel;
      return false;
    }
    const std::string key = "/" + rel;
    if (ends_with(ascii_lower(key), ".map")) {
      error = "source map in the build output: " + rel;
      return false;
    }
    std::ifstream in(it->path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
      error = "unable to read " + rel;
      return false;
    }
    if (is_text_type(key) && bytes.find("sourceMappingURL=") != std::string::npos) {
      error = "source map reference in " + rel;
      return false;
    }
    if (ends_with(ascii_lower(key), ".html")) {
      if (auto problems = page_problems(bytes); !problems.empty()) {
        error = problems.front() + " in " + rel;
        return false;
      }
    }
    out.push_back({key, std::string(content_type_for(key)), std::move(bytes)});
  }
  // A failed listing ends the loop just as the end of the tree does; this check keeps a partial
  // list from passing as complete.
  if (ec) {
    error = "unable to list " + root.string() + ": " + ec.message();
    return false;
  }
  std::sort(out.begin(), out.end(), [](const LoadedAsset& a, const LoadedAsset& b) { return a.key < b.key; });
  if (!std::binary_search(out.begin(), out.end(), LoadedAsset{"/index.html", {}, {}},
                          [](const LoadedAsset& a, const LoadedAsset& b) { return a.key < b.key; })) {
    error = "no index.html in " + root.string();
    return false;
  }
  return true;
}

}  // namespace tessaryn::shell
