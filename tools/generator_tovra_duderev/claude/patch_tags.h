// The assistant's tag tools: reading the patch's tag model, the controlled
// vocabulary with the grammar of the structured comment block, and the
// all-or-nothing edit that commits a new model through the same path as a
// hand edit in the Browser; plus the tag side of the finished-patch check.
// UI thread only.
#pragma once

#include <QStringList>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tools.h"

namespace duderev::canvas {
class DuderevCanvas;
}

namespace duderev::claude {

// One finding per missing tag kind (Type first, then Character); empty when
// the minimum is met or the canvas has no main tool.
QStringList audit_tags_minimum(canvas::DuderevCanvas* canvas);

namespace patch_tags {

// The keys of the structured block in their written order.
const std::vector<std::string>& TOVRA_BLOCK_KEYS();

// {"prose", "tovra"} of a stored comment; reads any key of a hand-written block.
Json parse_comment(const Json& comment);
// The prose, then the block of the known keys with a value, in their order.
std::string _serialize_comment(const std::string& prose, const Json& tovra);
// (the clean map, the errors).
std::pair<Json, std::vector<std::string>> _validate_tovra_block(const Json& tovra);
// (canonical voices text, empty) or (nothing, the error).
std::pair<std::optional<std::string>, std::string> _validate_voices(const std::string& value);
// The new sorted list of a types or characters edit, and its errors. A null
// `replace` is not passed; `add` and `remove` count when not empty.
std::pair<std::vector<std::string>, std::vector<std::string>> _apply_list_edit(
    const Json& current, const Json& replace, const Json& add, const Json& remove,
    const std::vector<std::string>& vocabulary, const std::string& label);

Json get_tags(canvas::DuderevCanvas* canvas);
Json list_tag_vocabulary();
Json set_tags(const ToolCall& call);

std::vector<std::pair<std::string, ToolHandler>> handlers();

}  // namespace patch_tags

}  // namespace duderev::claude
