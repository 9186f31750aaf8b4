#include "import_export/bitwarden_json.hpp"

#include <map>
#include <string>

#include "import_export/csv.hpp"
#include "import_export/sources.hpp"
#include "json/parse_tree.hpp"
#include "json/text_source.hpp"
#include "vault/model/builtin_templates.hpp"

namespace tessaryn::import_export {
namespace {

using json::Kind;

constexpr std::uint64_t kHiddenFieldType = 1;
constexpr std::string_view kHiddenFieldPrefix = "secret ";

using FolderNames = std::map<WipedString, WipedString, std::less<>,
                             WipingAllocator<std::pair<const WipedString, WipedString>>>;

// A walk over text that check_json_text has passed, reading the members a row needs and skipping
// the rest, so no tree of the file is ever built: a file of millions of empty objects costs no
// more than its text. The source cannot fail on such text; where it would, the walk stops with
// its error all the same.
class Walk {
 public:
  explicit Walk(std::string_view text) : s_(text, true) {}
  Walk(const Walk&) = delete;
  Walk& operator=(const Walk&) = delete;
  ~Walk() { wipe_string(scratch_); }

  Kind peek() { return s_.peek(); }
  Status skip() { return s_.skip_value(); }

  // `member(key)` for every member of the object at the cursor; it reads or skips the value.
  template <typename F>
  Status members(F&& member) {
    if (s_.peek() != Kind::Object) return fail(s_.peek_error("expected an object"));
    if (auto st = s_.begin_object(); !st) return st;
    bool first = true;
    std::string key;
    for (;;) {
      auto more = s_.next_key(first, key);
      if (!more) return fail(more.error());
      if (!*more) return ok();
      if (auto st = s_.begin_member_value(); !st) return st;
      if (auto st = member(std::string_view(key)); !st) return st;
    }
  }

  // `element(index)` for every element of the array at the cursor; it reads or skips the value.
  template <typename F>
  Status elements(F&& element) {
    if (s_.peek() != Kind::Array) return fail(s_.peek_error("expected an array"));
    if (auto st = s_.begin_array(); !st) return st;
    bool first = true;
    for (std::size_t index = 0;; ++index) {
      auto more = s_.next_element(first);
      if (!more) return fail(more.error());
      if (!*more) return ok();
      if (auto st = element(index); !st) return st;
    }
  }

  // A string value into `out`; any other value is skipped and leaves `out` as it was.
  Status text(WipedString& out) {
    if (s_.peek() != Kind::String) return s_.skip_value();
    if (auto st = s_.read_string(scratch_); !st) return st;
    out.assign(scratch_);
    secure_wipe(scratch_.data(), scratch_.size());
    return ok();
  }

  // An unsigned integer value; any other value is skipped and gives nothing.
  Result<std::optional<std::uint64_t>> unsigned_number() {
    if (s_.peek() != Kind::Number) {
      if (auto st = s_.skip_value(); !st) return fail(st.error());
      return std::nullopt;
    }
    auto number = s_.read_number();
    if (!number) return fail(number.error());
    if (number->type != json::Number::Type::Unsigned) return std::nullopt;
    return number->u;
  }

  // Whether the value is `true` (the boolean, nothing else); skipped otherwise.
  Result<bool> is_true() {
    if (s_.peek() != Kind::Bool) {
      if (auto st = s_.skip_value(); !st) return fail(st.error());
      return false;
    }
    return s_.read_bool();
  }

  // Whether the value holds something: neither null nor the empty string.
  Result<bool> holds_something() {
    if (s_.peek() == Kind::Null) {
      if (auto st = s_.read_null(); !st) return fail(st.error());
      return false;
    }
    if (s_.peek() != Kind::String) {
      if (auto st = s_.skip_value(); !st) return fail(st.error());
      return true;
    }
    if (auto st = s_.read_string(scratch_); !st) return fail(st.error());
    const bool empty = scratch_.empty();
    secure_wipe(scratch_.data(), scratch_.size());
    return !empty;
  }

 private:
  json::TextSource s_;
  std::string scratch_;
};

std::string_view item_type(std::optional<std::uint64_t> type) {
  switch (type.value_or(0)) {
    case 2: return "secure_note";
    case 3: return "bank_card";
    case 4: return "identity";
    default: return "login";
  }
}

// What the root says before any item is read: its folders, whether it is encrypted, and how many
// items it holds (nothing when `items` is missing or not an array).
struct RootFacts {
  FolderNames folders;
  bool encrypted = false;
  std::optional<std::size_t> item_count;
};

// Folder ids the user never sees, to the names the export's `folders` list gives them (the first
// entry of an id counts).
Status read_folders(Walk& walk, FolderNames& names) {
  if (walk.peek() != Kind::Array) return walk.skip();
  return walk.elements([&](std::size_t) -> Status {
    if (walk.peek() != Kind::Object) return walk.skip();
    std::optional<WipedString> id;
    std::optional<WipedString> name;
    auto st = walk.members([&](std::string_view key) -> Status {
      auto* slot = key == "id" ? &id : key == "name" ? &name : nullptr;
      if (slot == nullptr || walk.peek() != Kind::String) return walk.skip();
      return walk.text(slot->emplace());
    });
    if (st && id && name) names.emplace(std::move(*id), std::move(*name));
    return st;
  });
}

Result<RootFacts> read_root_facts(std::string_view text) {
  Walk walk(text);
  RootFacts facts;
  if (walk.peek() != Kind::Object) return fail("import_bitwarden_items_missing");
  auto st = walk.members([&](std::string_view key) -> Status {
    if (key == "encrypted") {
      auto value = walk.is_true();
      if (!value) return fail(value.error());
      facts.encrypted = *value;
      return ok();
    }
    if (key == "folders") return read_folders(walk, facts.folders);
    if (key == "items" && walk.peek() == Kind::Array) {
      std::size_t count = 0;
      auto counted = walk.elements([&](std::size_t) {
        ++count;
        return walk.skip();
      });
      facts.item_count = count;
      return counted;
    }
    return walk.skip();
  });
  if (!st) return fail("import_json_invalid");
  return facts;
}

Status read_login(Walk& walk, ImportRow& row) {
  if (walk.peek() != Kind::Object) return walk.skip();
  return walk.members([&](std::string_view key) -> Status {
    if (key == "username") return walk.text(row.username);
    if (key == "password") return walk.text(row.password);
    if (key == "totp") return walk.text(row.totp);
    if (key != "uris" || walk.peek() != Kind::Array) return walk.skip();
    // The first element's `uri` only; later elements are not read.
    return walk.elements([&](std::size_t index) -> Status {
      if (index != 0 || walk.peek() != Kind::Object) return walk.skip();
      return walk.members([&](std::string_view name) { return name == "uri" ? walk.text(row.url) : walk.skip(); });
    });
  });
}

Status read_custom_fields(Walk& walk, ImportFields& out) {
  if (walk.peek() != Kind::Array) return walk.skip();
  std::map<WipedString, WipedString, std::less<>, WipingAllocator<std::pair<const WipedString, WipedString>>> gathered;
  auto st = walk.elements([&](std::size_t) -> Status {
    std::optional<WipedString> name;
    WipedString value;
    bool hidden = false;
    if (walk.peek() != Kind::Object) {
      if (auto skipped = walk.skip(); !skipped) return skipped;
    } else {
      auto read = walk.members([&](std::string_view key) -> Status {
        if (key == "name") return walk.peek() == Kind::String ? walk.text(name.emplace()) : walk.skip();
        if (key == "value") return walk.text(value);
        if (key != "type") return walk.skip();
        auto type = walk.unsigned_number();
        if (!type) return fail(type.error());
        hidden = *type == kHiddenFieldType;
        return ok();
      });
      if (!read) return read;
    }
    if (value.size() > kMaxImportFieldBytes) return fail("import_field_too_large");
    WipedString key = name ? std::move(*name) : WipedString("custom");
    // A hidden field (type 1) is a secret whatever its name: one whose name does not say so is
    // named so, and the masked view and reveal then treat it as one.
    if (hidden && !vault::is_secret_import_name(key)) key = WipedString(kHiddenFieldPrefix) + key;
    gathered.insert_or_assign(std::move(key), std::move(value));
    return ok();
  });
  if (!st) return st;
  ImportFields::OwnEntries entries;
  entries.reserve(gathered.size());
  while (!gathered.empty()) {
    auto node = gathered.extract(gathered.begin());
    entries.emplace_back(std::move(node.key()), std::move(node.mapped()));
  }
  out = ImportFields(std::move(entries));
  return ok();
}

// Whether a card's or an identity's details hold a value, which a row has no field for: the
// preview says so rather than drop them unseen.
Result<bool> holds_details(Walk& walk) {
  if (walk.peek() != Kind::Object) {
    if (auto st = walk.skip(); !st) return fail(st.error());
    return false;
  }
  bool holds = false;
  auto st = walk.members([&](std::string_view) -> Status {
    auto something = walk.holds_something();
    if (!something) return fail(something.error());
    holds = holds || *something;
    return ok();
  });
  if (!st) return fail(st.error());
  return holds;
}

// One element of `items`. The custom fields' size limit is the one failure of its own.
Status read_item(Walk& walk, const FolderNames& folders, std::size_t index, ParsedImport& parsed) {
  ImportRow row;
  row.source_label = std::string(import_source_label(ImportSource::bitwarden_json));
  std::optional<std::uint64_t> type;
  WipedString folder_id;
  bool card_details = false;
  bool identity_details = false;
  if (walk.peek() != Kind::Object) {
    if (auto st = walk.skip(); !st) return st;
  } else {
    auto st = walk.members([&](std::string_view key) -> Status {
      if (key == "id") return walk.text(row.source_id);
      if (key == "name") return walk.text(row.title);
      if (key == "notes") return walk.text(row.notes);
      if (key == "folderId") return walk.text(folder_id);
      if (key == "login") return read_login(walk, row);
      if (key == "fields") return read_custom_fields(walk, row.custom_fields);
      if (key == "favorite") {
        auto favorite = walk.is_true();
        if (!favorite) return fail(favorite.error());
        row.favorite = *favorite;
        return ok();
      }
      if (key == "type") {
        auto number = walk.unsigned_number();
        if (!number) return fail(number.error());
        type = *number;
        return ok();
      }
      if (key == "card" || key == "identity") {
        auto holds = holds_details(walk);
        if (!holds) return fail(holds.error());
        (key == "card" ? card_details : identity_details) = *holds;
        return ok();
      }
      return walk.skip();
    });
    if (!st) return st;
  }
  row.item_type = item_type(type);
  const auto folder = folders.find(folder_id);
  row.folder = folder != folders.end() ? folder->second : folder_id;
  if ((row.item_type == "bank_card" && card_details) || (row.item_type == "identity" && identity_details))
    parsed.issues.push_back({"content_not_imported", "该条目的卡片或身份信息未导入", index + 1, false});
  parsed.rows.push_back(std::move(row));
  return ok();
}

}  // namespace

Result<ParsedImport> read_bitwarden_json(std::string_view text) {
  if (!json::check_json_text(text)) return fail("import_json_invalid");
  auto facts = read_root_facts(text);
  if (!facts) return fail(facts.error());
  if (facts->encrypted) return fail("import_bitwarden_encrypted");
  if (!facts->item_count) return fail("import_bitwarden_items_missing");
  if (*facts->item_count > kMaxImportRecords) return fail("import_record_limit");

  ParsedImport parsed;
  parsed.rows.reserve(*facts->item_count);
  Walk walk(text);
  auto st = walk.members([&](std::string_view key) -> Status {
    if (key != "items") return walk.skip();
    return walk.elements([&](std::size_t index) { return read_item(walk, facts->folders, index, parsed); });
  });
  if (!st) return fail(st.error() == "import_field_too_large" ? st.error() : std::string("import_json_invalid"));
  parsed.headers.emplace_back("items");
  parsed.unknown_fields.emplace_back("custom_fields");
  return parsed;
}

}  // namespace tessaryn::import_export
