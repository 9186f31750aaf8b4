/*
 * Implements a text map over a shared header and shared values, with a sorted list of entries
 * private to each map. A lookup tries the private entries, then finds the column by binary search
 * and its value by rank. Changes only set hidden bits or edit the private list, so other maps over
 * the same record do not see them. Iteration merges the two sorted sequences, which relies on no
 * visible column sharing its name with a private entry.
 */
#include "import_export/fields.hpp"

#include <algorithm>
#include <bit>
#include <numeric>

namespace tessaryn::import_export {

// Sorts positions instead of the names, because values are stored by file position. For the names
// url, b, a the index becomes 2, 1, 0.
ImportColumns::ImportColumns(WipedVector<WipedString> names) : names_(std::move(names)), by_name_(names_.size()) {
  std::iota(by_name_.begin(), by_name_.end(), 0U);
  std::sort(by_name_.begin(), by_name_.end(),
            [&](std::uint32_t a, std::uint32_t b) { return std::string_view(names_[a]) < std::string_view(names_[b]); });
}

std::optional<std::size_t> ImportColumns::find(std::string_view name) const {
  auto at = std::lower_bound(by_name_.begin(), by_name_.end(), name,
                             [&](std::uint32_t c, std::string_view n) { return std::string_view(names_[c]) < n; });
  if (at == by_name_.end() || std::string_view(names_[*at]) != name) return std::nullopt;
  return *at;
}

void ImportValues::reserve(std::size_t count, std::size_t filled, std::size_t bytes) {
  filled_.reserve((count + 63) / 64);
  ends_.reserve(filled);
  text_.reserve(bytes);
}

// An empty value only leaves its bit clear. Appending "ab", "" and "c" sets bits 0 and 2 and
// stores the ends 2 and 3.
void ImportValues::append(std::string_view value) {
  if (count_ % 64 == 0) filled_.push_back(0);
  if (!value.empty()) {
    filled_.back() |= std::uint64_t{1} << (count_ % 64);
    text_.append(value);
    ends_.push_back(static_cast<std::uint32_t>(text_.size()));
  }
  ++count_;
}

// `i` must be below size(). With "ab", "" and "c" stored, index 2 has one set bit before it, so
// its rank is 1 and its text runs from end 2 to end 3, giving "c". The view points into the buffer
// and must not outlive it.
std::string_view ImportValues::at(std::size_t i) const {
  const std::uint64_t word = filled_[i / 64];
  const std::uint64_t bit = std::uint64_t{1} << (i % 64);
  if ((word & bit) == 0) return {};
  // The value's place among the non-empty ones: the set bits before its own.
  std::size_t rank = static_cast<std::size_t>(std::popcount(word & (bit - 1)));
  for (std::size_t w = 0; w < i / 64; ++w) rank += static_cast<std::size_t>(std::popcount(filled_[w]));
  const std::size_t begin = rank == 0 ? 0 : ends_[rank - 1];
  return std::string_view(text_).substr(begin, ends_[rank] - begin);
}

ImportFields::ImportFields(std::shared_ptr<const ImportColumns> columns, std::shared_ptr<const ImportValues> values)
    : columns_(std::move(columns)), values_(std::move(values)) {}

ImportFields::ImportFields(OwnEntries sorted_entries) : own_(std::move(sorted_entries)) {}

ImportFields::OwnEntries::const_iterator ImportFields::own_lower_bound(std::string_view name) const {
  return std::lower_bound(own_.begin(), own_.end(), name,
                          [](const auto& entry, std::string_view n) { return std::string_view(entry.first) < n; });
}

// A column with an empty value is found and gives an empty view; only a missing or hidden name
// gives nullopt.
std::optional<std::string_view> ImportFields::find(std::string_view name) const {
  auto at = own_lower_bound(name);
  if (at != own_.end() && std::string_view(at->first) == name) return std::string_view(at->second);
  if (!columns_) return std::nullopt;
  const auto column = columns_->find(name);
  if (!column || hidden(*column)) return std::nullopt;
  return values_->at(*column);
}

std::size_t ImportFields::size() const {
  std::size_t hidden_count = 0;
  for (std::uint64_t word : hidden_) hidden_count += static_cast<std::size_t>(std::popcount(word));
  return column_count() - hidden_count + own_.size();
}

void ImportFields::hide(std::size_t column) {
  if (hidden_.empty()) hidden_.assign((column_count() + 63) / 64, 0);
  hidden_[column / 64] |= std::uint64_t{1} << (column % 64);
}

// Hiding the column first keeps each name held once; otherwise size() and iteration would count it
// twice. Names arriving in ascending order land at the end of the list, so no entries have to
// move.
void ImportFields::set(std::string_view name, std::string_view value) {
  if (columns_) {
    if (const auto column = columns_->find(name); column && !hidden(*column)) hide(*column);
  }
  auto at = own_.begin() + (own_lower_bound(name) - own_.cbegin());
  if (at != own_.end() && std::string_view(at->first) == name) {
    at->second = WipedString(value);
    return;
  }
  own_.emplace(at, WipedString(name), WipedString(value));
}

ImportFields::const_iterator::const_iterator(const ImportFields* map, std::size_t column, std::size_t own)
    : map_(map), column_(column), own_(own) {
  skip_hidden();
}

void ImportFields::const_iterator::skip_hidden() {
  const auto count = map_->column_count();
  while (column_ < count && map_->hidden(map_->columns_->by_name()[column_])) ++column_;
}

// Tells which side holds the smaller next name. The names cannot be equal, since set() hides a
// column it replaces. At the end position this is false, so the iterator must not be dereferenced
// there.
bool ImportFields::const_iterator::column_first() const {
  if (column_ >= map_->column_count()) return false;
  if (own_ >= map_->own_.size()) return true;
  return map_->column_name(map_->columns_->by_name()[column_]) < std::string_view(map_->own_[own_].first);
}

ImportFields::Entry ImportFields::const_iterator::operator*() const {
  if (column_first()) {
    const std::uint32_t c = map_->columns_->by_name()[column_];
    return {map_->column_name(c), map_->values_->at(c)};
  }
  const auto& entry = map_->own_[own_];
  return {std::string_view(entry.first), std::string_view(entry.second)};
}

ImportFields::const_iterator& ImportFields::const_iterator::operator++() {
  if (column_first()) {
    ++column_;
    skip_hidden();
  } else {
    ++own_;
  }
  return *this;
}

ImportFields::const_iterator ImportFields::end() const { return const_iterator(this, column_count(), own_.size()); }

// Comparing sizes first keeps std::equal from running past the other map's end. Only visible
// entries count, so maps can be equal with different storage.
bool ImportFields::operator==(const ImportFields& other) const {
  return size() == other.size() && std::equal(begin(), end(), other.begin());
}

}  // namespace tessaryn::import_export
