#pragma once
// An import file's bytes to text: UTF-8 with or without a byte order mark, UTF-16 LE or BE with
// one. Malformed input fails the whole file; no replacement character is ever handed on.
#include <string_view>

#include "common/result.hpp"
#include "common/secret.hpp"

namespace tessaryn::import_export {

inline constexpr std::string_view kEncodingUtf8 = "UTF-8";
inline constexpr std::string_view kEncodingUtf8Bom = "UTF-8 BOM";
inline constexpr std::string_view kEncodingUtf16Le = "UTF-16 LE";
inline constexpr std::string_view kEncodingUtf16Be = "UTF-16 BE";

struct DecodedImportText {
  WipedString text;           // UTF-8, without any byte order mark that was removed
  std::string_view encoding;  // one of the four labels above: what the file started with
};

// The label comes from the first bytes (EF BB BF, else FF FE, else FE FF, else plain UTF-8); the
// body after that mark is sniffed for a mark once more, which is removed too and whose encoding
// then decodes the body. Fails with "import_encoding_unsupported" on an invalid UTF-8 sequence,
// an odd trailing byte or an unpaired surrogate. `bytes` is wiped and released on every path.
Result<DecodedImportText> decode_import_text(WipedBytes&& bytes);

}  // namespace tessaryn::import_export
