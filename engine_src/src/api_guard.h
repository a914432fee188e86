// Keeps C++ exceptions inside the C interface: a call whose work throws (an
// allocation that fails, a system call wrapper that reports an error) logs
// the reason and answers its failure value. The calls themselves arrange
// their work so that a throw leaves the engine's state as it was.
#pragma once

#include <exception>
#include <new>

namespace tovra {

// Logs "Engine: <call> failed: <reason>" at error level, without allocating.
void log_api_failure(const char* call, const char* reason) noexcept;

// Runs body(); an exception is logged and swallowed. True when body returned.
template <class F>
bool api_guard(const char* call, F&& body) noexcept {
    try {
        body();
        return true;
    } catch (const std::bad_alloc&) {
        log_api_failure(call, "out of memory");
    } catch (const std::exception& e) {
        log_api_failure(call, e.what());
    } catch (...) {
        log_api_failure(call, "unknown exception");
    }
    return false;
}

// The same for a call with a result: `failed` when body throws.
template <class R, class F>
R api_guard(const char* call, R failed, F&& body) noexcept {
    R result = failed;
    if (!api_guard(call, [&] { result = body(); })) return failed;
    return result;
}

}  // namespace tovra
