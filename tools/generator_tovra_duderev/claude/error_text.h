// The text and the type name of a failure caught by the assistant's tools,
// for their "... failed: {reason}" answers.
#pragma once

#include <cstdlib>
#include <exception>
#include <string>
#include <typeinfo>

#include <cxxabi.h>

namespace duderev::claude {

// The failure's own message ("unknown error" for a non-standard one).
inline std::string error_text(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

// The failure's type as a reader writes it ("std::runtime_error").
inline std::string error_type_name(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        int status = 0;
        char* readable = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
        std::string name = status == 0 && readable ? readable : typeid(e).name();
        std::free(readable);
        return name;
    } catch (...) {
        return "exception";
    }
}

}  // namespace duderev::claude
