// Any file bytes through the import decoder, then through the reader of a source kind that the
// first byte picks: the decoder gives strict UTF-8 under one of its four labels or refuses the
// file, and a reader gives rows or a failure text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "common/utf8.hpp"
#include "import_export/decode.hpp"
#include "import_export/sources.hpp"

using namespace tessaryn;
using namespace tessaryn::import_export;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto source = static_cast<ImportSource>(data[0] % kImportSourceCount);
  auto decoded = decode_import_text(WipedBytes(data + 1, data + size));
  if (!decoded) {
    if (decoded.error() != "import_encoding_unsupported") std::abort();
    return 0;
  }
  const std::string_view text(decoded->text.data(), decoded->text.size());
  if (!is_valid_utf8(text)) std::abort();
  const std::string_view label = decoded->encoding;
  if (label != kEncodingUtf8 && label != kEncodingUtf8Bom && label != kEncodingUtf16Le && label != kEncodingUtf16Be)
    std::abort();
  auto parsed = parse_import_source(source, text);
  if (!parsed && parsed.error().empty()) std::abort();
  return 0;
}
