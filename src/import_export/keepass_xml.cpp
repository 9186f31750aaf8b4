#include "import_export/keepass_xml.hpp"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <expat.h>

#include "common/utf8.hpp"
#include "import_export/csv.hpp"
#include "import_export/sources.hpp"
#include "import_export/text.hpp"

namespace tessaryn::import_export {
namespace {

// Expat's buffers hold the document and its values, so they are wiped before they are freed.
void* wiping_malloc(std::size_t size) { return std::malloc(size); }

void wiping_free(void* block) {
  if (block == nullptr) return;
  secure_wipe(block, malloc_usable_size(block));
  std::free(block);
}

void* wiping_realloc(void* block, std::size_t size) {
  if (block == nullptr) return std::malloc(size);
  void* fresh = std::malloc(size == 0 ? 1 : size);
  if (fresh == nullptr) return nullptr;
  std::memcpy(fresh, block, std::min(size, malloc_usable_size(block)));
  wiping_free(block);
  return fresh;
}

const XML_Memory_Handling_Suite kWipingMemory = {wiping_malloc, wiping_realloc, wiping_free};

// A UUID or a flag of Meta is a few dozen bytes; more is no export of ours to read.
constexpr std::size_t kMaxCapturedBytes = 4096;

constexpr std::string_view kRowKeys[] = {"Title", "UserName", "Password", "URL", "Notes", "TOTP"};

using EntryMap = std::map<WipedString, WipedString, std::less<>, WipingAllocator<std::pair<const WipedString, WipedString>>>;

ImportRow entry_row(const EntryMap& entry) {
  const auto value = [&](std::string_view key) {
    const auto at = entry.find(key);
    return at == entry.end() ? WipedString() : at->second;
  };
  ImportRow row;
  row.source_label = std::string(import_source_label(ImportSource::keepass_xml));
  row.title = value("Title");
  row.username = value("UserName");
  row.password = value("Password");
  row.url = value("URL");
  row.notes = value("Notes");
  row.totp = value("TOTP");
  ImportFields::OwnEntries custom;
  ImportFields::OwnEntries raw;
  raw.reserve(entry.size());
  for (const auto& [key, text] : entry) {
    raw.emplace_back(key, text);
    if (std::find(std::begin(kRowKeys), std::end(kRowKeys), key) == std::end(kRowKeys)) custom.emplace_back(key, text);
  }
  row.custom_fields = ImportFields(std::move(custom));
  row.raw_fields = ImportFields(std::move(raw));
  return row;
}

// Empties a buffer that is used again, leaving no value behind in it.
void wipe_clear(WipedString& text) {
  secure_wipe(text.data(), text.capacity());
  text.clear();
}

struct Reader {
  enum class Target { none, key, value };  // what the current element's text goes to

  XML_Parser parser = nullptr;
  std::string_view text;
  const char* error = nullptr;
  std::size_t depth = 0;
  std::size_t elements = 0;
  std::optional<EntryMap> entry;
  bool in_string = false;
  WipedString key;
  WipedString value;
  Target target = Target::none;
  // Non-zero inside a subtree that gives no rows (an entry's History): the depth of its root.
  std::size_t skipped_at = 0;
  bool self_closed = false;  // the coming end event closes a self-closing element
  bool in_cdata = false;
  std::size_t run = 0;  // bytes of the current run of text in a String
  ParsedImport parsed;

  // The recycle bin: Meta names its group, and the entries under that group (at any depth) were
  // deleted in the source, so they are left out. Each Group gets a number; a row keeps the
  // number of the group it was read in.
  static constexpr std::size_t kNoGroup = static_cast<std::size_t>(-1);
  struct Group {
    std::size_t parent = kNoGroup;
    std::size_t depth = 0;
    WipedString uuid;
  };
  std::vector<Group> groups;
  std::vector<std::size_t> open_groups;
  std::vector<std::size_t> row_groups;  // parallel to parsed.rows
  std::size_t meta_at = 0;  // depth of the open Meta, 0 outside it
  WipedString recycle_bin_uuid;
  WipedString recycle_bin_enabled;
  WipedString* capture = nullptr;  // a short text of Meta or a Group's UUID being read

  Reader() = default;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader() {
    wipe_clear(key);
    wipe_clear(value);
  }

  void stop(const char* code) {
    if (error == nullptr) error = code;
    XML_StopParser(parser, XML_FALSE);
  }

  // The start tag being reported ends in "/>". The text is fed to the parser unchanged, so the
  // parser's byte positions are positions in it.
  bool start_tag_self_closing() const {
    const XML_Index at = XML_GetCurrentByteIndex(parser);
    const int count = XML_GetCurrentByteCount(parser);
    if (at < 0 || count < 2) return false;
    const auto end = static_cast<std::size_t>(at) + static_cast<std::size_t>(count);
    return end <= text.size() && text.substr(end - 2, 2) == "/>";
  }

  void start(std::string_view name) {
    if (start_tag_self_closing()) {
      self_closed = true;
      return;
    }
    run = 0;
    if (++depth > kMaxXmlDepth || ++elements > kMaxXmlElements) return stop("import_xml_limit");
    target = name == "Value" ? Target::value : name == "Key" ? Target::key : Target::none;
    if (skipped_at != 0) return;
    if (!entry) start_structure(name);
    if (entry && (name == "History" || name == "Entry")) {
      // Earlier versions of the open entry: taking them would replace its current values.
      skipped_at = depth;
    } else if (name == "Entry") {
      entry.emplace();
      in_string = false;
    } else if (name == "String" && entry) {
      wipe_clear(key);
      wipe_clear(value);
      in_string = true;
    }
  }

  void end(std::string_view name) {
    if (self_closed) {
      self_closed = false;
      return;
    }
    run = 0;
    const std::size_t closed_at = depth;
    if (depth > 0) --depth;
    target = Target::none;
    if (skipped_at != 0) {
      if (closed_at == skipped_at) skipped_at = 0;
      return;
    }
    if (name == "String" && in_string && entry) {
      entry->insert_or_assign(key, value);
      wipe_clear(key);
      wipe_clear(value);
      in_string = false;
    } else if (name == "Entry" && entry) {
      if (parsed.rows.size() == kMaxImportRecords) return stop("import_record_limit");
      parsed.rows.push_back(entry_row(*entry));
      row_groups.push_back(open_groups.empty() ? kNoGroup : open_groups.back());
      entry.reset();
      in_string = false;
    } else if (!entry) {
      end_structure(name, closed_at);
    }
  }

  // Outside entries: the groups, their UUIDs and Meta's recycle-bin settings.
  void start_structure(std::string_view name) {
    capture = nullptr;
    if (name == "Group") {
      groups.push_back({open_groups.empty() ? kNoGroup : open_groups.back(), depth, {}});
      open_groups.push_back(groups.size() - 1);
    } else if (name == "Meta" && meta_at == 0) {
      meta_at = depth;
    } else if (name == "UUID" && !open_groups.empty() && groups[open_groups.back()].depth + 1 == depth) {
      capture = &groups[open_groups.back()].uuid;
    } else if (meta_at != 0 && meta_at + 1 == depth && name == "RecycleBinUUID") {
      capture = &recycle_bin_uuid;
    } else if (meta_at != 0 && meta_at + 1 == depth && name == "RecycleBinEnabled") {
      capture = &recycle_bin_enabled;
    }
    if (capture != nullptr) wipe_clear(*capture);
  }

  void end_structure(std::string_view name, std::size_t closed_at) {
    capture = nullptr;
    if (name == "Group" && !open_groups.empty() && groups[open_groups.back()].depth == closed_at)
      open_groups.pop_back();
    else if (name == "Meta" && meta_at == closed_at)
      meta_at = 0;
  }

  // Drops the rows read inside the recycle bin; answers how many.
  std::size_t drop_recycle_bin_rows() {
    if (!ascii_iequals(trim_import_text(recycle_bin_enabled), "true") || trim_import_text(recycle_bin_uuid).empty()) return 0;
    const std::string_view bin = trim_import_text(recycle_bin_uuid);
    std::vector<char> in_bin(groups.size(), 0);
    for (std::size_t g = 0; g < groups.size(); ++g)  // parents come before their children
      in_bin[g] = trim_import_text(groups[g].uuid) == bin || (groups[g].parent != kNoGroup && in_bin[groups[g].parent]);
    std::size_t dropped = 0, kept = 0;
    for (std::size_t r = 0; r < parsed.rows.size(); ++r) {
      if (row_groups[r] != kNoGroup && in_bin[row_groups[r]]) {
        ++dropped;
        continue;
      }
      if (kept != r) parsed.rows[kept] = std::move(parsed.rows[r]);
      ++kept;
    }
    parsed.rows.erase(parsed.rows.begin() + static_cast<std::ptrdiff_t>(kept), parsed.rows.end());
    return dropped;
  }

  void characters(std::string_view piece) {
    if (capture != nullptr && !in_cdata) {
      if (capture->size() + piece.size() > kMaxCapturedBytes) return stop("import_field_too_large");
      capture->append(piece);
      return;
    }
    if (in_cdata || skipped_at != 0 || !entry || !in_string) return;
    run += piece.size();
    if (run > kMaxImportFieldBytes) return stop("import_field_too_large");
    if (target == Target::value) value.append(piece);
    if (target == Target::key) key.append(piece);
  }
};

Reader& reader_of(void* data) { return *static_cast<Reader*>(data); }

void install_handlers(XML_Parser parser, Reader& reader) {
  XML_SetUserData(parser, &reader);
  XML_SetElementHandler(
      parser, [](void* r, const XML_Char* name, const XML_Char**) { reader_of(r).start(name); },
      [](void* r, const XML_Char* name) { reader_of(r).end(name); });
  XML_SetCharacterDataHandler(parser, [](void* r, const XML_Char* s, int len) {
    reader_of(r).characters(std::string_view(s, static_cast<std::size_t>(len)));
  });
  XML_SetCdataSectionHandler(
      parser,
      [](void* r) {
        reader_of(r).in_cdata = true;
        reader_of(r).run = 0;
      },
      [](void* r) {
        reader_of(r).in_cdata = false;
        reader_of(r).run = 0;
      });
  XML_SetCommentHandler(parser, [](void* r, const XML_Char*) { reader_of(r).run = 0; });
  XML_SetProcessingInstructionHandler(parser, [](void* r, const XML_Char*, const XML_Char*) { reader_of(r).run = 0; });
  XML_SetStartDoctypeDeclHandler(parser, [](void* r, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    reader_of(r).stop("import_xml_dtd_forbidden");
  });
  XML_SetEntityDeclHandler(parser, [](void* r, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                      const XML_Char*, const XML_Char*, const XML_Char*) {
    reader_of(r).stop("import_xml_dtd_forbidden");
  });
}

// Feeds the text in pieces, so the parser never holds a second copy of the whole document.
bool feed(XML_Parser parser, std::string_view text) {
  constexpr std::size_t kPiece = 64 * 1024;
  if (text.empty()) return XML_Parse(parser, "", 0, XML_TRUE) == XML_STATUS_OK;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t n = std::min(kPiece, text.size() - at);
    void* buffer = XML_GetBuffer(parser, static_cast<int>(n));
    if (buffer == nullptr) return false;
    std::memcpy(buffer, text.data() + at, n);
    at += n;
    if (XML_ParseBuffer(parser, static_cast<int>(n), at == text.size()) != XML_STATUS_OK) return false;
  }
  return true;
}

struct ParserFree {
  void operator()(XML_Parser parser) const { XML_ParserFree(parser); }
};

}  // namespace

Result<ParsedImport> read_keepass_xml(std::string_view text) {
  if (text.find("<!DOCTYPE") != std::string_view::npos || text.find("<!ENTITY") != std::string_view::npos)
    return fail("import_xml_dtd_forbidden");
  // The text is decoded already: "UTF-8" overrides whatever the declaration names.
  const std::unique_ptr<XML_ParserStruct, ParserFree> parser(XML_ParserCreate_MM("UTF-8", &kWipingMemory, nullptr));
  if (!parser) return fail("import_xml_invalid");
  Reader reader;
  reader.parser = parser.get();
  reader.text = text;
  install_handlers(parser.get(), reader);
  if (!feed(parser.get(), text)) {
    if (reader.error != nullptr) return fail(reader.error);
    const XML_Error code = XML_GetErrorCode(parser.get());
    if (code == XML_ERROR_UNDEFINED_ENTITY || code == XML_ERROR_BAD_CHAR_REF) return fail("import_xml_invalid_text");
    return fail("import_xml_invalid");
  }
  const std::size_t deleted = reader.drop_recycle_bin_rows();
  ParsedImport parsed = std::move(reader.parsed);
  if (deleted != 0)
    parsed.issues.push_back({"recycle_bin_entries_skipped",
                             "已跳过回收站中的 " + std::to_string(deleted) + " 个条目", 0, false});
  if (parsed.rows.empty()) parsed.issues.push_back({"no_entries", "XML 中没有可导入的条目", 0, true});
  for (std::string_view key : kRowKeys) parsed.headers.emplace_back(key);
  return parsed;
}

}  // namespace tessaryn::import_export
