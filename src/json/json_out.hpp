#pragma once
// JsonOut: a one-pass JSON text writer into one growing buffer. Compact by default; the pretty
// layout (two-space indent, ": " after keys, no final line feed) serves the vault file envelope.
// Texts are escaped the way the vault file has always been written: `"` and `\` with a backslash,
// \b \t \n \f \r, other bytes below 0x20 as \u00xx in lower case, everything else (the solidus,
// DEL and all non-ASCII UTF-8) unchanged.
// The buffer wipes itself on release, since the document text it holds is the decrypted vault.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/secret.hpp"

namespace tessaryn::json {

class JsonOut {
 public:
  explicit JsonOut(bool pretty = false) : pretty_(pretty) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }

  // The separator, the key and the colon of the next object member.
  void key(std::string_view name) {
    before_value();
    append_quoted(name);
    if (pretty_)
      buf_.append(": ", 2);
    else
      buf_.push_back(':');
    after_key_ = true;
  }

  // The same for a key that needs no escape, such as the names of the schema tables.
  void plain_key(std::string_view name) {
    before_value();
    buf_.push_back('"');
    buf_.append(name.data(), name.size());
    if (pretty_)
      buf_.append("\": ", 3);
    else
      buf_.append("\":", 2);
    after_key_ = true;
  }

  void string(std::string_view text) {
    before_value();
    append_quoted(text);
  }
  // The Base64 text of `bytes` as a string value, encoded straight into the buffer: its digits
  // need no escape, and a body of megabytes is not built twice. Public bytes only (the encoder is
  // table-driven): a secret buffer's bytes do not compile here.
  void base64_string(std::span<const std::uint8_t> bytes);
  template <typename T>
  void base64_string(SecretSpan<T>) = delete;
  void boolean(bool value) {
    before_value();
    buf_.append(value ? "true" : "false");
  }
  void null() {
    before_value();
    buf_.append("null");
  }
  void u64(std::uint64_t value);
  void i64(std::int64_t value);
  // Shortest round-trip form; JSON has no NaN or infinity, so those are written as null.
  void f64(double value);
  // The same, but an integral value keeps ".0" (2.0, not 2), for texts that must read back as a
  // floating-point number rather than an integer.
  void f64_with_point(double value);
  // A value already written as JSON text, such as a literal.
  void raw_value(std::string_view json_text) {
    before_value();
    buf_.append(json_text.data(), json_text.size());
  }
  // The same for a value whose text comes in parts, one after the other.
  template <typename Parts>
  void raw_value_in_parts(const Parts& parts) {
    before_value();
    for (std::string_view part : parts) buf_.append(part.data(), part.size());
  }

  void reserve(std::size_t bytes) { buf_.reserve(bytes); }
  const WipedString& text() const noexcept { return buf_; }
  std::string_view view() const noexcept { return {buf_.data(), buf_.size()}; }
  WipedString take() { return std::move(buf_); }
  std::string str() const { return std::string(buf_.data(), buf_.size()); }

  // Appends `text` as a JSON string literal to `out` (shared with other writers).
  static void append_quoted(WipedString& out, std::string_view text);

 private:
  // The hot path of every value, kept inline: one document writes hundreds of thousands.
  void open(char bracket) {
    before_value();
    buf_.push_back(bracket);
    ++depth_;
    if (depth_ <= kBitLevels)
      nonempty_ &= ~(std::uint64_t{1} << (depth_ - 1));
    else
      deeper_.push_back(false);
  }
  void close(char bracket) {
    bool had_members;
    if (depth_ <= kBitLevels) {
      had_members = (nonempty_ >> (depth_ - 1)) & 1;
    } else {
      had_members = deeper_.back();
      deeper_.pop_back();
    }
    --depth_;
    if (pretty_ && had_members) newline_indent();
    buf_.push_back(bracket);
  }
  void before_value() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (depth_ == 0) return;
    bool had_members;
    if (depth_ <= kBitLevels) {
      const std::uint64_t bit = std::uint64_t{1} << (depth_ - 1);
      had_members = (nonempty_ & bit) != 0;
      nonempty_ |= bit;
    } else {
      had_members = deeper_.back();
      deeper_.back() = true;
    }
    if (had_members) buf_.push_back(',');
    if (pretty_) newline_indent();
  }
  void newline_indent();
  void append_quoted(std::string_view text) { append_quoted(buf_, text); }

  WipedString buf_;
  bool pretty_;
  // Per open container, set once it holds a member, so the next one needs a comma: one bit each
  // for the first 64 levels (documents rarely nest deeper), a list for the levels beyond.
  static constexpr int kBitLevels = 64;
  std::uint64_t nonempty_ = 0;
  std::vector<bool> deeper_;
  int depth_ = 0;
  bool after_key_ = false;
};

}  // namespace tessaryn::json
