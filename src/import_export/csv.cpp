#include "import_export/csv.hpp"

#include <algorithm>
#include <string>

#include "import_export/text.hpp"

namespace tessaryn::import_export {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Reads one record at a time into a reused buffer.
class CsvScanner {
 public:
  enum class Next { end, record, unreadable };

  explicit CsvScanner(std::string_view text) : text_(text) {}

  Next next() {
    while (at_ < text_.size() && (text_[at_] == '\r' || text_[at_] == '\n')) ++at_;  // lines holding nothing
    if (at_ == text_.size()) return Next::end;
    buffer_.clear();
    ends_.clear();
    for (;;) {
      if (at_ < text_.size() && text_[at_] == '"' && !read_quoted()) return Next::unreadable;
      // The unquoted field, or what follows a closing quote before the delimiter.
      const std::size_t stop = std::min(text_.find_first_of(",\r\n", at_), text_.size());
      buffer_.append(text_.substr(at_, stop - at_));
      ends_.push_back(buffer_.size());
      at_ = stop;
      if (at_ == text_.size()) return Next::record;
      const char c = text_[at_++];
      if (c == ',') continue;
      if (c == '\r' && at_ < text_.size() && text_[at_] == '\n') ++at_;
      return Next::record;
    }
  }

  std::size_t size() const { return ends_.size(); }
  std::string_view field(std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(buffer_).substr(begin, ends_[i] - begin);
  }

 private:
  // At an opening quote: appends the field's text up to its closing quote. False when the text
  // ends inside the quotes.
  bool read_quoted() {
    ++at_;
    for (;;) {
      const std::size_t quote = text_.find('"', at_);
      if (quote == std::string_view::npos) {
        at_ = text_.size();
        return false;
      }
      buffer_.append(text_.substr(at_, quote - at_));
      at_ = quote + 1;
      if (at_ < text_.size() && text_[at_] == '"') {
        buffer_.push_back('"');
        ++at_;
        continue;
      }
      return true;
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
  WipedString buffer_;
  std::vector<std::size_t> ends_;
};

Result<std::shared_ptr<const ImportColumns>> read_header(const CsvScanner& scanner) {
  if (scanner.size() == 0 || scanner.size() > kMaxCsvColumns) return fail("import_csv_column_limit");
  WipedVector<WipedString> names;
  names.reserve(scanner.size());
  // The header's cells together take the field limit, before anything is built from them: the
  // preview echoes every name, so a larger header would make an answer many times the file.
  std::size_t header_bytes = 0;
  for (std::size_t i = 0; i < scanner.size(); ++i) header_bytes += scanner.field(i).size();
  if (header_bytes > kMaxImportFieldBytes) return fail("import_field_too_large:1");
  for (std::size_t i = 0; i < scanner.size(); ++i) {
    // Marks and white space in any order ("\uFEFF url", " \uFEFF url"): a mark is no character
    // of the name, so the white space behind it is trimmed like the white space before it.
    std::string_view name = trim_import_text(scanner.field(i));
    while (name.starts_with(kByteOrderMark)) {
      name.remove_prefix(kByteOrderMark.size());
      name = trim_import_text(name);
    }
    if (name.empty()) return fail("import_csv_empty_header");
    WipedString lower = ascii_lower(name);
    if (std::find(names.begin(), names.end(), lower) != names.end())
      return fail("import_csv_duplicate_header:" + std::string(name));
    names.push_back(std::move(lower));
  }
  return std::make_shared<const ImportColumns>(std::move(names));
}

}  // namespace

Result<ImportCsvTable> read_import_csv(std::string_view text) {
  if (trim_import_text(text).empty()) return fail("import_empty_file");
  CsvScanner scanner(text);
  if (scanner.next() != CsvScanner::Next::record) return fail("import_csv_missing_header");
  auto headers = read_header(scanner);
  if (!headers) return fail(headers.error());

  ImportCsvTable table;
  table.headers = std::move(*headers);
  const std::size_t width = table.headers->size();
  for (;;) {
    const CsvScanner::Next next = scanner.next();
    if (next == CsvScanner::Next::end) break;
    const std::string row = std::to_string(table.records.size() + 2);
    if (table.records.size() == kMaxImportRecords) return fail("import_record_limit");
    if (next == CsvScanner::Next::unreadable) return fail("import_csv_invalid_row:" + row);
    std::size_t kept_filled = 0, kept_bytes = 0;
    for (std::size_t i = 0; i < scanner.size(); ++i) {
      const std::size_t length = scanner.field(i).size();
      if (length > kMaxImportFieldBytes) return fail("import_field_too_large:" + row);
      if (i < width && length != 0) ++kept_filled, kept_bytes += length;
    }
    if (scanner.size() > width)
      table.issues.push_back({"extra_columns", "该行包含标题之外的额外列", table.records.size() + 2, false});
    auto values = make_import_values();
    values->reserve(width, kept_filled, kept_bytes);
    for (std::size_t i = 0; i < width; ++i) values->append(i < scanner.size() ? scanner.field(i) : std::string_view());
    table.records.emplace_back(table.headers, std::move(values));
  }
  return table;
}

}  // namespace tessaryn::import_export
