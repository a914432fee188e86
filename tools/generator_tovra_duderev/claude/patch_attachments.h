// Files the user attaches to an assistant message: which ones can be sent,
// the checks against the model service's limits (with the reason shown for a
// refusal), and the content block that carries a file. No state, no GUI, no
// network: safe on any thread.
#pragma once

#include <QString>

#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace duderev::claude::patch_attachments {

using Json = nlohmann::ordered_json;

inline constexpr long long IMAGE_B64_MAX = 5242880;
inline constexpr long long IMAGE_RAW_MAX = IMAGE_B64_MAX * 3 / 4;  // 3932160
inline constexpr long long PDF_RAW_MAX = 33554432;
inline constexpr long long PDF_PAGE_MAX = 100;
inline constexpr long long TEXT_RAW_MAX = 262144;
inline constexpr int HEADER_BYTES = 16;
inline constexpr int SAMPLE_BYTES = 4096;

extern const char* const ATTACH_HELP;

// "image", "pdf", "text", or empty when the extension is in no list.
QString classify(const QString& path);

// (accepted, reason); the reason is empty for an accepted file.
std::pair<bool, QString> validate(const QString& path, const QString& kind = QString());

// The content block of the file; throws std::runtime_error with the reason
// when the file is refused.
Json build_block(const QString& path, const QString& kind = QString());

// Size text: "3.8 MB", "256 KB".
QString _human(long long n);

// The media type of an image by its leading bytes, or empty.
QString image_media_type(const QByteArray& head);

// The page count of a PDF read from its cross-reference structure; none when
// the document cannot be read.
std::optional<long long> pdf_page_count(const QString& path);

// UTF-8 decoding with one U+FFFD per maximal ill-formed subpart.
std::string decode_utf8_replacing(const QByteArray& bytes);
// Whether the bytes are valid UTF-8; with `allow_cut_tail` an incomplete
// character at the very end counts as valid.
bool is_valid_utf8(const QByteArray& bytes, bool allow_cut_tail);

}  // namespace duderev::claude::patch_attachments
