#pragma once
// The text maps of imported records, built so that what a file repeats is kept once. A CSV
// file's header lives once in ImportColumns and each record's values once in ImportValues (one
// buffer, with an end position per non-empty value); the reader's records and a row's
// `raw_fields` and `custom_fields` are views over those two, so 100,000 records of 256 columns
// cost their text and a few bytes a value instead of a map node each. Names that no column holds
// (KeePass keys, Bitwarden fields, members of an export's JSON column) sit in a small sorted list
// beside.
// Lookups go through the header's index; iteration is in byte-wise order of the names.
// Every text is file content, so every buffer wipes itself when released.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "common/secret.hpp"

namespace tessaryn::import_export {

// A list whose storage is wiped when released: short texts live inside their string objects, so
// the elements' own memory holds file content too.
template <typename T>
using WipedVector = std::vector<T, WipingAllocator<T>>;

// A list of distinct names in file order, with their byte-wise order precomputed.
class ImportColumns {
 public:
  explicit ImportColumns(WipedVector<WipedString> names);

  std::size_t size() const { return names_.size(); }
  const WipedVector<WipedString>& names() const { return names_; }
  // The position (file order) of `name`, if it is one of the names.
  std::optional<std::size_t> find(std::string_view name) const;
  // Positions in byte-wise order of their names.
  const std::vector<std::uint32_t>& by_name() const { return by_name_; }

 private:
  WipedVector<WipedString> names_;
  std::vector<std::uint32_t> by_name_;
};

// One value per column, held in a single buffer. Most columns of a wide file are empty, so only
// the non-empty values carry an end position and the empty ones cost a bit each. Made with
// make_import_values, whose storage is wiped when released.
class ImportValues {
 public:
  // Room for `count` values of which `filled` are not empty, `bytes` long together.
  void reserve(std::size_t count, std::size_t filled, std::size_t bytes);
  void append(std::string_view value);
  std::size_t size() const { return count_; }
  std::string_view at(std::size_t i) const;

 private:
  WipedString text_;
  std::vector<std::uint64_t> filled_;  // a bit per value, set when it is not empty
  std::vector<std::uint32_t> ends_;    // per non-empty value; a record's values are at most 256 MiB
  std::size_t count_ = 0;
};

inline std::shared_ptr<ImportValues> make_import_values() {
  return std::allocate_shared<ImportValues>(WipingAllocator<ImportValues>());
}

// An ordered map from names to texts: the visible columns of a shared record plus names of its
// own. A name is held at most once; every change touches only this map, never the shared parts.
class ImportFields {
 public:
  using Entry = std::pair<std::string_view, std::string_view>;
  using OwnEntries = WipedVector<std::pair<WipedString, WipedString>>;

  ImportFields() = default;
  // Every column with its value; `values` holds one value per column.
  ImportFields(std::shared_ptr<const ImportColumns> columns, std::shared_ptr<const ImportValues> values);
  // Entries of its own only, sorted by name with distinct names.
  explicit ImportFields(OwnEntries sorted_entries);

  std::optional<std::string_view> find(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name).has_value(); }
  std::size_t size() const;
  bool empty() const { return size() == 0; }

  // Inserts or replaces (cheap when names arrive in ascending order).
  void set(std::string_view name, std::string_view value);
  // Keeps only the entries for which keep(name, value) holds.
  template <typename Keep>
  void retain(Keep&& keep);
  // The same map with every value passed through `change`, which returns the new value as a
  // view into the old one (a suffix, say); shared storage is kept when nothing changes.
  template <typename Change>
  ImportFields with_values_changed(Change&& change) const;

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Entry;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Entry;

    const_iterator() = default;
    Entry operator*() const;
    const_iterator& operator++();
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const const_iterator& other) const { return column_ == other.column_ && own_ == other.own_; }

   private:
    friend class ImportFields;
    const_iterator(const ImportFields* map, std::size_t column, std::size_t own);
    bool column_first() const;
    void skip_hidden();

    const ImportFields* map_ = nullptr;
    std::size_t column_ = 0;  // index into the columns' by-name order
    std::size_t own_ = 0;     // index into the own entries
  };
  const_iterator begin() const { return const_iterator(this, 0, 0); }
  const_iterator end() const;

  bool operator==(const ImportFields& other) const;

 private:
  bool hidden(std::size_t column) const {
    return !hidden_.empty() && ((hidden_[column / 64] >> (column % 64)) & 1U) != 0;
  }
  void hide(std::size_t column);
  std::size_t column_count() const { return columns_ ? columns_->size() : 0; }
  std::string_view column_name(std::size_t column) const { return columns_->names()[column]; }
  OwnEntries::const_iterator own_lower_bound(std::string_view name) const;

  std::shared_ptr<const ImportColumns> columns_;
  std::shared_ptr<const ImportValues> values_;
  std::vector<std::uint64_t> hidden_;  // a bit per column (file order); empty while none is hidden
  OwnEntries own_;                     // sorted; no name here is a visible column
};

template <typename Keep>
void ImportFields::retain(Keep&& keep) {
  for (std::size_t c = 0; c < column_count(); ++c)
    if (!hidden(c) && !keep(column_name(c), values_->at(c))) hide(c);
  std::erase_if(own_, [&](const auto& entry) { return !keep(std::string_view(entry.first), std::string_view(entry.second)); });
}

template <typename Change>
ImportFields ImportFields::with_values_changed(Change&& change) const {
  ImportFields out = *this;
  for (auto& [name, value] : out.own_) {
    const std::string_view changed = change(std::string_view(value));
    if (changed != std::string_view(value)) value = WipedString(changed);
  }
  if (!values_) return out;
  bool same = true;
  for (std::size_t c = 0; c < values_->size() && same; ++c) same = change(values_->at(c)) == values_->at(c);
  if (same) return out;
  auto values = make_import_values();
  std::size_t filled = 0, bytes = 0;
  for (std::size_t c = 0; c < values_->size(); ++c) {
    const std::size_t length = change(values_->at(c)).size();
    filled += length != 0 ? 1 : 0;
    bytes += length;
  }
  values->reserve(values_->size(), filled, bytes);
  for (std::size_t c = 0; c < values_->size(); ++c) values->append(change(values_->at(c)));
  out.values_ = std::move(values);
  return out;
}

}  // namespace tessaryn::import_export
