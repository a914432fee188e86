// Which thread renders: the audio device callback or the bridge service
// thread, never both. The application thread hands rendering over; a render
// thread claims each block and gives up when it is not the owner.
#pragma once

namespace tovra {

enum class RenderSource : int { None = 0, Device = 1, Bridge = 2 };

// Render thread, block start: true when `source` owns rendering and no other
// block is in flight; the caller then renders and calls render_leave().
bool render_enter(RenderSource source);
// Render thread, block end.
void render_leave();

// Application thread: makes `next` the owner and waits until no block of
// another source is in flight. None stops all rendering.
void render_hand_over(RenderSource next);

RenderSource render_owner();
// Some block is being rendered right now.
bool render_in_flight();

// Claims a block for the length of a scope.
class RenderTurn {
public:
    explicit RenderTurn(RenderSource source) : held_(render_enter(source)) {}
    ~RenderTurn() {
        if (held_) render_leave();
    }
    RenderTurn(const RenderTurn&) = delete;
    RenderTurn& operator=(const RenderTurn&) = delete;
    explicit operator bool() const { return held_; }

private:
    bool held_;
};

}  // namespace tovra
