// Sets the engine's polyphony for the life of a test and restores what it was.
#pragma once

#include "engine_globals.h"

namespace tovra::test {

class PolyScope {
public:
    explicit PolyScope(int voices) : saved_(current_polyphony.load()) { current_polyphony.store(voices); }
    ~PolyScope() { current_polyphony.store(saved_); }
    PolyScope(const PolyScope&) = delete;
    PolyScope& operator=(const PolyScope&) = delete;

private:
    int saved_;
};

}  // namespace tovra::test
