// Evaluating and stepping the retained animations: springs and eased curves.
#include "ui/animation.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kestrune::ui {
namespace {

// Overloaded gathers one lambda per alternative, so std::visit takes a single callable.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
// clang 14 (the fuzz build) does not deduce aggregate template arguments on its own.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

struct SpringState {
    float x, dx;
};

// Position and velocity of a spring at frame time t (closed forms of the damped oscillator).
SpringState spring_state(const Animation::Spring& s, double t) {
    // Before a delayed start, tau is 0, which gives exactly start_value and the initial velocity.
    const float tau = static_cast<float>(std::max(t - s.start, 0.0));
    const float d = s.start_value - s.target;
    const float w = s.omega, z = s.zeta, v0 = s.velocity;
    // Zeta at or above 1 uses the critically damped form x = target + (d + (v0 +
    // w·d)·tau)·e^(−w·tau); animate clamps zeta to at most 1.
    if (z >= 1) {
        const float a = v0 + d * w;
        const float decay = std::exp(-w * tau);
        return {s.target + (a * tau + d) * decay, (a - (a * tau + d) * w) * decay};
    }
    // Underdamped: the oscillation runs at the damped frequency wd. Its amplitude decays by
    // e^(−zeta·w·tau), and b is chosen so the velocity at tau = 0 is v0.
    const float wd = w * std::sqrt(1 - z * z);
    const float b = (v0 + w * z * d) / wd;
    const float decay = std::exp(-z * w * tau);
    const float sn = std::sin(wd * tau), cs = std::cos(wd * tau);
    return {s.target + (b * sn + d * cs) * decay,
            ((wd * b - z * w * d) * cs - (z * w * b + d * wd) * sn) * decay};
}

// ease_out is the cubic 1 − (1 − p)³, so p = 0.5 gives 0.875. Curve::spring and any other value
// fall back to the default bezier when a tween carries them.
float ease(Curve curve, float p) {
    switch (curve) {
        case Curve::linear: return p;
        case Curve::ease_out: return 1 - (1 - p) * (1 - p) * (1 - p);
        case Curve::ease_in_out: return cubic_bezier_ease(0.42f, 0.0f, 0.58f, p);
        case Curve::ease:
        case Curve::spring:
        default: return cubic_bezier_ease(0.22f, 0.7f, 0.25f, p);
    }
}

// Thresholds of a settled spring, relative to the distance it set out to travel.
constexpr float kSpringRestDistance = 0.002f;
// Both thresholds scale with the distance travelled. A spring from 0 to 100 rests once it is
// within 0.2 of its target and slower than 2 per second.
constexpr float kSpringRestSpeed = 0.02f;
// A spring still moving this long after its start is cut to its target.
constexpr double kSpringMaxSeconds = 6.0;

}  // namespace

float animation_target(const Animation& a) {
    return std::visit(Overloaded{[](const Animation::Constant& c) { return c.value; },
                                 [](const Animation::Tween& tw) { return tw.to; },
                                 [](const Animation::Spring& s) { return s.target; }},
                      a.value);
}

// Tween progress runs from the end of the delay. With start 1.0, delay 0.1, duration 0.2 and t =
// 1.2, p is 0.5. The duration floor avoids a division by zero.
float evaluate_animation(const Animation& a, double t) {
    return std::visit(Overloaded{[](const Animation::Constant& c) { return c.value; },
                                 [t](const Animation::Tween& tw) {
                                     const float elapsed = static_cast<float>(t - tw.start);
                                     const float p = std::clamp(
                                         (elapsed - tw.delay) / std::fmax(tw.duration, 0.0001f), 0.0f, 1.0f);
                                     return tw.from + (tw.to - tw.from) * ease(tw.curve, p);
                                 },
                                 [t](const Animation::Spring& s) { return spring_state(s, t).x; }},
                      a.value);
}

float spring_velocity(const Animation::Spring& s, double t) { return spring_state(s, t).dx; }

// Solves a cubic bezier from (0,0) to (1,1) with control points (x1, y1) and (x2, 1): it finds the
// parameter t whose curve_x equals x, then returns curve_y(t).
float cubic_bezier_ease(float x1, float y1, float x2, float x) {
    if (x <= 0) return 0;
    if (x >= 1) return 1;
    const float cx = 3 * x1, bx = 3 * (x2 - x1) - cx, ax = 1 - cx - bx;
    const float cy = 3 * y1, by = 3 * (1 - y1) - cy, ay = 1 - cy - by;
    const auto curve_x = [&](float t) { return ((ax * t + bx) * t + cx) * t; };
    const auto slope_x = [&](float t) { return (3 * ax * t + 2 * bx) * t + cx; };
    const auto curve_y = [&](float t) { return ((ay * t + by) * t + cy) * t; };
    constexpr float kEpsilon = 1e-6f;

    float t = x;
    // Up to seven Newton steps start from t = x. A near-zero slope stops them, and bisection then
    // takes over.
    for (int step = 0; step < 7; ++step) {
        const float err = curve_x(t) - x;
        if (std::fabs(err) < kEpsilon) return curve_y(t);
        const float slope = slope_x(t);
        if (std::fabs(slope) < kEpsilon) break;
        t -= err / slope;
    }
    if (std::fabs(curve_x(t) - x) < kEpsilon) return curve_y(t);

    // Newton failed to converge (flat spot or overshoot): bisect from scratch.
    float lo = 0, hi = 1;
    // Bisection keeps lo ≤ t ≤ hi. Twenty-four halvings narrow the interval to about 6e-8.
    t = x;
    for (int round = 0; round < 24; ++round) {
        const float xt = curve_x(t);
        if (std::fabs(xt - x) < kEpsilon) break;
        if (x > xt)
            lo = t;
        else
            hi = t;
        t = (lo + hi) / 2;
    }
    return curve_y(t);
}

// Clears the used set, so that only the ids touched between this call and anim_store_end_frame
// survive.
void anim_store_begin_frame(AnimationStore& store, double now) {
    store.now = now;
    store.used.clear();
}

// Drops every entry not used this frame. Returns true while any remaining entry is still a tween
// or spring, meaning another frame is needed.
bool anim_store_end_frame(AnimationStore& store) {
    std::erase_if(store.entries, [&](const auto& entry) { return !store.used.contains(entry.first); });
    return std::any_of(store.entries.begin(), store.entries.end(),
                       [](const auto& entry) { return entry.second.kind() != Animation::Kind::constant; });
}

// Returns the animation replaced under the id, or nullopt when the id was new.
std::optional<Animation> anim_store_insert(AnimationStore& store, std::uint64_t id, Animation a) {
    auto [it, inserted] = store.entries.try_emplace(id, a);
    if (inserted) return std::nullopt;
    std::optional<Animation> previous = std::move(it->second);
    it->second = std::move(a);
    return previous;
}

bool anim_store_remove(AnimationStore& store, std::uint64_t id) { return store.entries.erase(id) > 0; }

void mark_anim_used(AnimationStore& store, std::uint64_t id) { store.used.insert(id); }

float animate(AnimationStore& store, std::uint64_t id, float target, float duration_s, float delay_s,
              Curve curve, float bounce) {
    store.used.insert(id);
    const double now = store.now;
    Animation& a = store.entries.try_emplace(id, Animation::Constant{target}).first->second;

    // Written as "not within" so that a NaN target never counts as unchanged.
    if (!(std::fabs(animation_target(a) - target) <= 1e-6f)) {
        // The new motion starts from the value and spring velocity at this moment, so a retarget
        // never jumps. A tween always starts at rest.
        const float v = evaluate_animation(a, now);
        const auto* old_spring = std::get_if<Animation::Spring>(&a.value);
        const float velocity = old_spring ? spring_velocity(*old_spring, now) : 0.0f;
        if (duration_s <= 0 || store.reduce_motion) {
            a = Animation::Constant{target};
        } else if (curve == Curve::spring) {
            // Omega is one full cycle per duration: 0.5 s gives about 12.57 rad/s. The floor of
            // 0.05 s caps it. Bounce 0.12 gives zeta 0.88. The spring's start includes the delay,
            // while a tween keeps its delay separate.
            a = Animation::Spring{.target = target,
                                  .start = now + delay_s,
                                  .start_value = v,
                                  .velocity = velocity,
                                  .omega = 2 * std::numbers::pi_v<float> / std::fmax(duration_s, 0.05f),
                                  .zeta = std::clamp(1 - bounce, 0.05f, 1.0f)};
        } else {
            a = Animation::Tween{.from = v,
                                 .to = target,
                                 .duration = duration_s,
                                 .delay = delay_s,
                                 .start = now,
                                 .curve = curve};
        }
    }

    // The value of this frame is returned even when the motion settles below; from the next
    // frame on the constant gives the exact target.
    if (auto* tw = std::get_if<Animation::Tween>(&a.value)) {
        const float value = evaluate_animation(a, now);
        // A tween becomes its constant once the delay and the duration have both elapsed.
        if (static_cast<float>(now - tw->start) >= tw->duration + tw->delay) a = Animation::Constant{tw->to};
        return value;
    }
    if (auto* s = std::get_if<Animation::Spring>(&a.value)) {
        const SpringState st = spring_state(*s, now);
        // The 0.001 floor keeps the rest thresholds above zero when the spring starts at its
        // target.
        const float m = std::fmax(std::fabs(s->start_value - s->target), 0.001f);
        const bool at_rest =
            std::fabs(st.x - s->target) < kSpringRestDistance * m && std::fabs(st.dx) < kSpringRestSpeed * m;
        // The six seconds are counted from the start after the delay.
        if (at_rest || now - s->start > kSpringMaxSeconds) a = Animation::Constant{s->target};
        return st.x;
    }
    return std::get<Animation::Constant>(a.value).value;
}

float animate_from(AnimationStore& store, std::uint64_t id, float start, float target, float duration_s,
                   float delay_s, Curve curve, float bounce) {
    // A start value is seeded only for an id not yet stored, so later calls carry on from the
    // current motion. Under reduce_motion nothing is seeded, and the id starts at its target.
    if (!store.reduce_motion) store.entries.try_emplace(id, Animation::Constant{start});
    return animate(store, id, target, duration_s, delay_s, curve, bounce);
}

std::uint64_t anim_id(std::string_view name) {
    return anim_id_with(name, [](SipHasher13&) {});
}

std::uint64_t anim_id_u32(std::string_view name, std::uint32_t index) {
    return anim_id_with(name, [index](SipHasher13& h) { h.write_u32(index); });
}

std::uint64_t anim_id_u64(std::string_view name, std::uint64_t index) {
    return anim_id_with(name, [index](SipHasher13& h) { h.write_u64(index); });
}

// Index 3 waits 0.18 s. Frames are requested until the value reaches 0.999.
float entrance_anim(AnimationStore& store, bool& needs_frame, std::uint64_t index) {
    // 60 ms between neighbours makes the elements arrive one after another.
    const float delay = 0.06f * static_cast<float>(index);
    const float value =
        animate_from(store, anim_id_u64("entrance", index), 0.0f, 1.0f, 0.5f, delay, Curve::spring, 0.12f);
    if (value < 0.999f) needs_frame = true;
    return value;
}

// With progress 0.5 and row 5, p is (0.3 − 0.14) / 0.26 ≈ 0.615, giving opacity ≈ 0.943 and a rise
// of about 0.57 DIP. Returns true only when it pushed the two layers.
bool fade_in_row(DrawList& draw_list, bool& needs_frame, float progress, std::size_t row_index) {
    // The list's progress runs over 0.6 s; each row waits 28 ms more than the one above (up to the
    // 13th) and fades over 0.26 s.
    const float since_shown = 0.6f * progress;
    const float k = static_cast<float>(std::min<std::size_t>(row_index, 12));
    const float p = std::clamp((since_shown - 0.028f * k) / 0.26f, 0.0f, 1.0f);
    const float opacity = 1 - (1 - p) * (1 - p) * (1 - p);
    // Once opacity reaches 0.999, no layers are pushed and no frame is requested.
    if (!(opacity < 0.999f)) return false;
    needs_frame = true;
    const DrawCommand fade =
        DrawCommand::PushLayer{.clip = std::nullopt, .transform = std::nullopt, .opacity = opacity};
    const DrawCommand rise = DrawCommand::PushLayer{
        .clip = std::nullopt, .transform = Transform{.dy = 10 * (1 - opacity)}, .opacity = 1};
    draw_list.insert(draw_list.end(), {fade, rise});
    return true;
}

}  // namespace kestrune::ui
