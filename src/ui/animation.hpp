#pragma once
// Retained animations. A widget keeps no motion state of its own: each frame it asks `animate` for
// the value to draw under a stable 64-bit id and the value it wants now (the target); the store
// starts, retargets, eases and settles the motion, and forgets every id not asked for in a frame.
//
// Sections: easing curves and the animation value; the store and its frame bracket; animate;
// animation ids; staggered entrances.
//
// Times are seconds: frame times as f64 since the program started, durations and delays as f32.
// Non-finite inputs are not guarded; a NaN target never equals the current one, so it restarts.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include "ui/draw_list.hpp"
#include "base/siphash.hpp"

namespace kestrune::ui {

// ---- Easing curves and the animation value ----

// The easing of a tween; `spring` passed to `animate` makes a damped spring instead, and a tween
// that carries it eases like `ease`.
enum class Curve : std::uint32_t {
    linear = 0,
    ease = 1,         // cubic-bezier(0.22, 0.7, 0.25, 1)
    ease_out = 2,     // 1 - (1 - p)^3
    ease_in_out = 3,  // cubic-bezier(0.42, 0, 0.58, 1)
    spring = 4,
};

// One retained motion. The alternatives' order is the kind number.
struct Animation {
    enum class Kind : std::uint32_t { constant = 0, tween = 1, spring = 2 };

    struct Constant {
        float value = 0;
        bool operator==(const Constant&) const = default;
    };
    // From `from` to `to` along `curve`, starting `delay` after the frame time `start`.
    struct Tween {
        float from = 0, to = 0, duration = 0, delay = 0;
        double start = 0;
        Curve curve = Curve::linear;
        bool operator==(const Tween&) const = default;
    };
    // A damped spring released at `start` (its delay already added) from `start_value` with
    // `velocity` (units per second); it holds its start value until then.
    struct Spring {
        float target = 0;
        double start = 0;
        float start_value = 0, velocity = 0, omega = 0, zeta = 0;
        bool operator==(const Spring&) const = default;
    };

    std::variant<Constant, Tween, Spring> value;

    template <class T>
    requires std::is_constructible_v<decltype(value), T> Animation(T v) : value(std::move(v)) {}

    Kind kind() const { return static_cast<Kind>(value.index()); }
    bool operator==(const Animation&) const = default;
};

// The value an animation is heading for: a constant's value, a tween's `to`, a spring's target.
float animation_target(const Animation& a);

// The animation's value at frame time `t`.
float evaluate_animation(const Animation& a, double t);

// A spring's velocity (units per second) at frame time `t`; 0 while it holds before its start.
// The velocity formula at the start is used while it holds, so a retarget keeps its momentum.
float spring_velocity(const Animation::Spring& s, double t);

// The CSS cubic-bezier timing function with control points (x1, y1), (x2, 1): the y at which the
// curve's x equals `x`. Exactly 0 for x <= 0 and exactly 1 for x >= 1.
float cubic_bezier_ease(float x1, float y1, float x2, float x);

// ---- The store and its frame bracket ----

// The ids asked for in a frame, in a list whose memory stays from frame to frame: a set would make
// and free a node for every animated widget of every frame (a playing track draws 15 frames a
// second). Sorted when first asked, after the ids of a frame are in.
class UsedAnimationIds {
   public:
    void insert(std::uint64_t id) {
        ids_.push_back(id);
        sorted_ = false;
    }
    bool contains(std::uint64_t id) const {
        if (!sorted_) {
            std::sort(ids_.begin(), ids_.end());
            ids_.erase(std::unique(ids_.begin(), ids_.end()), ids_.end());
            sorted_ = true;
        }
        return std::binary_search(ids_.begin(), ids_.end(), id);
    }
    void clear() {
        ids_.clear();
        sorted_ = true;
    }

   private:
    mutable std::vector<std::uint64_t> ids_;
    mutable bool sorted_ = true;
};

struct AnimationStore {
    std::unordered_map<std::uint64_t, Animation> entries;  // the live animations
    UsedAnimationIds used;                                 // ids asked for since the frame began
    double now = 0;                                        // frame time, set before each frame
    bool reduce_motion = false;  // every new motion jumps to its target; running ones finish
};

// Before a frame: set the frame time and forget which ids were used.
void anim_store_begin_frame(AnimationStore& store, double now);

// After a frame: remove every entry whose id was not used during it (all of them when none was),
// then answer whether another frame is needed at once — some remaining entry is not a constant,
// which includes a motion still waiting out its delay.
bool anim_store_end_frame(AnimationStore& store);

// Puts an animation under an id, replacing and returning any previous one. Does not mark it used.
std::optional<Animation> anim_store_insert(AnimationStore& store, std::uint64_t id, Animation a);

// Drops the animation under an id, so the next ask starts afresh; false when there was none.
bool anim_store_remove(AnimationStore& store, std::uint64_t id);

// Keeps an id alive through this frame without animating it.
void mark_anim_used(AnimationStore& store, std::uint64_t id);

// ---- animate ----

// The value to draw this frame for `id` heading to `target`. A new id shows its target at once; a
// change of target by more than 1e-6 restarts from the current value: a jump when `duration_s`
// <= 0 or motion is reduced, a spring (keeping a running spring's velocity; damping from
// `bounce`) for `Curve::spring`, else a tween from the current value including its delay.
float animate(AnimationStore& store, std::uint64_t id, float target, float duration_s, float delay_s,
              Curve curve, float bounce = 0);

// As `animate`, but an id the store does not hold yet starts at `start` (unless motion is reduced),
// so a thing shown for the first time moves from start to target.
float animate_from(AnimationStore& store, std::uint64_t id, float start, float target, float duration_s,
                   float delay_s, Curve curve, float bounce = 0);

// ---- Animation ids ----
// SipHash-1-3 with keys 0 over the motion name's UTF-8 bytes, the byte 0xFF, then a key.

std::uint64_t anim_id(std::string_view name);
std::uint64_t anim_id_u32(std::string_view name, std::uint32_t index);  // index: 4 bytes LE
std::uint64_t anim_id_u64(std::string_view name, std::uint64_t index);  // index: 8 bytes LE

// The id of `name` with a key that `write_key(SipHasher13&)` feeds after the 0xFF byte; the form
// behind the widget ids and any id with a key of several fields.
template <class WriteKey>
std::uint64_t anim_id_with(std::string_view name, WriteKey&& write_key) {
    SipHasher13 h;
    h.write(name);
    h.write_u8(0xFF);
    write_key(h);
    return h.finish();
}

// ---- Staggered entrances ----

// The "entrance" motion of element `index`: a spring from 0 to 1 over 0.5 s (bounce 0.12) that
// starts 0.06 s per index late. Sets `needs_frame` while the value is below 0.999.
float entrance_anim(AnimationStore& store, bool& needs_frame, std::uint64_t index);

// The fade-and-rise of list row `row_index`, given the list's entrance progress (0.6 s, linear,
// 0 -> 1). Each row starts 28 ms after the one above and fades in over 0.26 s; rows from the 13th
// on start together. While a row is not yet fully shown it sets `needs_frame`, appends two
// PushLayers (opacity, then a rise of up to 10 DIPs) and returns true: the caller draws the row and
// appends two PopLayers. Otherwise it appends nothing and returns false.
bool fade_in_row(DrawList& draw_list, bool& needs_frame, float progress, std::size_t row_index);

}  // namespace kestrune::ui
