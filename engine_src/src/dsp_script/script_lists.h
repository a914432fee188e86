// The two lists a DSP Script compile starts from: memory declarations
// (scalars name:value, arrays name[size]:anything) and macro bindings
// (name:slot), plus the names a script may not take for them.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tovra {

constexpr int kScriptMaxArraySize = 1048576;
constexpr int kScriptMacroSlots = 8;

struct ScriptLists {
    std::vector<std::pair<std::string, double>> scalars;
    std::vector<std::pair<std::string, int>> arrays;
    std::vector<std::pair<std::string, int>> macros;
};

// Splits both lists; false with the reason in error for the first bad item.
bool parse_script_lists(const std::string& mem_csv, const std::string& macro_csv, ScriptLists& lists,
                        std::string& error);

// Every scalar, then every array, then every macro against the built-in
// names, ignoring letter case as the expression library does; false with the
// reason in error at the first match.
bool check_reserved_names(const ScriptLists& lists, std::string& error);

// ASCII lower case, as the expression library folds symbol names.
std::string fold_case(const std::string& s);

// text cut to length - 1 bytes, padded with NUL up to the last byte, which is
// NUL too. Nothing for a null buffer or a length below 1.
void copy_error_text(const std::string& text, char* buffer, int length);

}  // namespace tovra
