/*
 * Turns two comma-separated texts into scalars, arrays and macro slots, and checks their names
 * against the built-in ones. parse_script_lists cuts each text with for_each_item and hands memory
 * items to add_memory_item. It does not check names itself; check_reserved_names does that on the
 * filled lists. Both report failure as false plus a reason in error, which copy_error_text can fit
 * into a fixed-size buffer.
 */
#include "dsp_script/script_lists.h"

#include <cstring>
#include <exception>

namespace tovra {

namespace {

// The script's own variables and functions.
const char* const kReservedNames[] = {
    "in1",  "in2",  "in3",  "in4",  "cv1",     "cv2",     "cv3",     "cv4",   "out1", "out2",
    "out3", "out4", "out_cv1", "out_cv2", "out_cv3", "out_cv4", "sr", "dt", "v", "polyphony",
    "pi",   "beat", "playing", "rand", "rand_range", "noise", "lerp", "wrap", "clip", "changed"};

// Calls item(text) for every non-empty comma-separated item that has a colon.
template <class F>
void for_each_item(const std::string& csv, F&& item) {
    size_t start = 0;
    while (start <= csv.size()) {
        size_t end = csv.find(',', start);
        if (end == std::string::npos) end = csv.size();
        const std::string text = csv.substr(start, end - start);
        if (!text.empty() && text.find(':') != std::string::npos) item(text);
        start = end + 1;
    }
}

// Appends the memory item; false with error set when it is refused.
bool add_memory_item(const std::string& item, ScriptLists& lists, std::string& error) {
    const size_t colon = item.find(':');
    const std::string key = item.substr(0, colon);
    const std::string value = item.substr(colon + 1);
    const size_t lb = key.find('[');
    const size_t rb = key.find(']');
    // An array needs at least one character between the brackets: buf[4] has lb 3 and rb 5, which
    // just meets lb + 2. Other keys are taken as scalars.
    if (lb == std::string::npos || rb == std::string::npos || rb < lb + 2) {
        if (key.empty()) {
            error = "Scalar with empty name in mem_csv: " + item;
            return false;
        }
        lists.scalars.emplace_back(key, std::stod(value));
        return true;
    }
    const std::string name = key.substr(0, lb);
    const std::string size_text = key.substr(lb + 1, rb - lb - 1);
    // Throws when the text has no leading number or it overflows int; the catch in
    // parse_script_lists turns that into an error.
    const int size = std::stoi(size_text);
    if (size < 1 || size > kScriptMaxArraySize) {
        error = "Array size out of range (1.." + std::to_string(kScriptMaxArraySize) + "): " + name + "[" +
                size_text + "]";
        return false;
    }
    if (name.empty()) {
        error = "Array with empty name in mem_csv: " + item;
        return false;
    }
    lists.arrays.emplace_back(name, size);
    return true;
}

}  // namespace

std::string fold_case(const std::string& s) {
    std::string out = s;
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool parse_script_lists(const std::string& mem_csv, const std::string& macro_csv, ScriptLists& lists,
                        std::string& error) {
    // Entries of an earlier call go first. After a failure the lists can still hold items read
    // before it.
    lists = ScriptLists{};
    try {
        bool ok = true;
        // for_each_item cannot stop early, so ok turns the remaining items into no-ops and error
        // keeps the first refusal.
        for_each_item(mem_csv, [&](const std::string& item) {
            if (ok) ok = add_memory_item(item, lists, error);
        });
        if (!ok) return false;
        for_each_item(macro_csv, [&](const std::string& item) {
            const size_t colon = item.find(':');
            const std::string name = item.substr(0, colon);
            const int slot = std::stoi(item.substr(colon + 1));
            // A slot out of range or an empty name drops the binding without an error: with 8
            // slots, x:8 is skipped, while x:abc throws.
            if (slot >= 0 && slot < kScriptMacroSlots && !name.empty()) lists.macros.emplace_back(name, slot);
        });
    } catch (const std::exception& e) {
        error = std::string("Failed to parse memory/macro CSV: ") + e.what();
        return false;
    } catch (...) {
        error = "Failed to parse memory/macro CSV: unknown exception";
        return false;
    }
    return true;
}

bool check_reserved_names(const ScriptLists& lists, std::string& error) {
    auto reserved = [](const std::string& name) {
        // Only the name is folded, so entries in kReservedNames must be lower case to match.
        const std::string folded = fold_case(name);
        for (const char* r : kReservedNames)
            if (folded == r) return true;
        return false;
    };
    auto refuse = [&](const std::string& name, const char* what) {
        error = "Reserved name '" + name + "' (built-in variable/function) \xE2\x80\x94 rename the " + what;
        return false;
    };
    for (const auto& s : lists.scalars)
        if (reserved(s.first)) return refuse(s.first, "@memory var");
    for (const auto& a : lists.arrays)
        if (reserved(a.first)) return refuse(a.first, "@memory array");
    for (const auto& m : lists.macros)
        if (reserved(m.first)) return refuse(m.first, "@param");
    return true;
}

void copy_error_text(const std::string& text, char* buffer, int length) {
    // Has to precede the subtraction: a length of 0 would wrap to a huge size_t.
    if (!buffer || length < 1) return;
    const size_t room = static_cast<size_t>(length) - 1;
    const size_t n = text.size() < room ? text.size() : room;
    std::memcpy(buffer, text.data(), n);
    // n is at most length - 1, so at least one NUL is written: 10 bytes of text with length 8
    // copies 7 and clears 1.
    std::memset(buffer + n, 0, static_cast<size_t>(length) - n);
}

}  // namespace tovra
