/*
 * Tests the retained animation layer: id hashing, cubic-bezier easing, tween and spring
 * evaluation, and how animate and animate_from turn repeated per-frame requests into motions held
 * in an AnimationStore. They also cover the store's begin/end frame bracket, which drops entries
 * nobody asked for, and the staggered entrance and row fade-in helpers. Most tests drive one store
 * by hand: they set its time, then ask for the same id again and again. The first request for an
 * id only records a constant at the target, and a later, different target is what starts a tween
 * or spring.
 */
#include "ui/animation.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <vector>

namespace kestrune::ui {
namespace {

// A NaN target compares unequal to every value, so it checks that such a target still restarts a
// motion and that a later finite target recovers from it.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The y of cubic-bezier(x1, y1, x2, 1) at x, found by bisection in double precision.
double reference_bezier(double x1, double y1, double x2, double x) {
    // Bernstein form of a cubic whose end points are fixed at 0 and 1, with p1 and p2 as the two
    // inner control values, so the same lambda gives x (from x1, x2) and y (from y1, 1).
    const auto bez = [](double p1, double p2, double t) {
        return 3 * (1 - t) * (1 - t) * t * p1 + 3 * (1 - t) * t * t * p2 + t * t * t;
    };
    // Bisection works because x(t) rises with t for inner x controls in [0, 1], as in every case
    // below: a mid whose x is below the wanted x moves lo up, otherwise hi comes down.
    double lo = 0, hi = 1;
    // Eighty halvings shrink the bracket to 2^-80, finer than a double resolves near 1, so t is as
    // exact as double arithmetic allows.
    for (int i = 0; i < 80; ++i) {
        const double mid = (lo + hi) / 2;
        (bez(x1, x2, mid) < x ? lo : hi) = mid;
    }
    // The y is read at the centre of the final bracket.
    return bez(y1, 1.0, (lo + hi) / 2);
}

// Reads through at(), which on a standard map throws for a missing id rather than adding an entry,
// so a test expecting an entry fails loudly.
const Animation& entry(const AnimationStore& s, std::uint64_t id) { return s.entries.at(id); }

// One frame at time t that asks for one motion; the store's frame bracket is left to the tests
// that are about it.
float frame(AnimationStore& s, double t, std::uint64_t id, float target, float duration, float delay,
            Curve curve, float bounce = 0) {
    // Time is set directly rather than through anim_store_begin_frame, so no entry is dropped
    // between these calls however many frames a test plays.
    s.now = t;
    return animate(s, id, target, duration, delay, curve, bounce);
}

// The case labels spell out the hashed bytes: the name, one 0xff byte, then the key's bytes
// little-endian. So index 3 hashed as 4 bytes and as 8 bytes gives two different ids, while an
// 8-byte key written through anim_id_with matches anim_id_u64 exactly, as the shared expected
// value shows.
TEST(AnimIds, NameThenFFThenKeyBytes) {
    // Reference: CPython 3.11's bytes hash with PYTHONHASHSEED=0 (SipHash-1-3, keys 0) of the
    // byte strings written out by hand.
    struct Case {
        const char* name;
        std::uint64_t got;
        std::int64_t want;
    };
    const Case cases[] = {
        {"name alone: b'hover\\xff'", anim_id("hover"), -5998324471095063628},
        {"empty name: b'\\xff'", anim_id(""), 3476900567878811119},
        {"u32 index, 4 bytes LE", anim_id_u32("entrance", 3), -7122872895748162556},
        {"u64 index, 8 bytes LE", anim_id_u64("entrance", 3), -224409363893404121},
        {"scroll area id as u64", anim_id_u64("scroll", 2), -7523961035815137020},
        {"a key of fields written by the caller",
         anim_id_with("entrance", [](SipHasher13& h) { h.write_u64(3); }), -224409363893404121},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The expected values are written signed, so the unsigned id is reinterpreted as int64
        // before comparing.
        EXPECT_EQ(static_cast<std::int64_t>(c.got), c.want);
    }
}

// Anything at or below 0 (-0 and -infinity included) must give exactly 0, and anything at or above
// 1 exactly 1, with no solver round-off; values in between are checked against the
// double-precision bisection.
TEST(CubicBezierEase, EndsAreExactAndTheCurveIsInverted) {
    const float inf = std::numeric_limits<float>::infinity();
    for (float x : {-1.0f, -0.0f, 0.0f, -inf}) EXPECT_EQ(cubic_bezier_ease(0.22f, 0.7f, 0.25f, x), 0.0f) << x;
    for (float x : {1.0f, 1.5f, inf}) EXPECT_EQ(cubic_bezier_ease(0.22f, 0.7f, 0.25f, x), 1.0f) << x;

    struct Case {
        const char* name;
        float x1, y1, x2;
    };
    // The identity case must give y equal to x; the flat-start and steep-middle cases load the
    // solver where a derivative step misbehaves, as their labels say.
    const Case cases[] = {
        {"ease", 0.22f, 0.7f, 0.25f},
        {"ease-in-out", 0.42f, 0.0f, 0.58f},
        {"flat start: Newton stalls near 0 and bisection takes over", 0.0f, 0.3f, 1.0f},
        {"the identity curve", 0.0f, 0.0f, 1.0f},
        {"steep middle: Newton overshoots", 0.95f, 0.1f, 0.05f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        float previous = 0;
        // The samples run from near 0 to near 1 and include the close pair 0.5 and 0.5001, so the
        // monotonic check also sees a very small step.
        for (float x : {1e-7f, 1e-4f, 0.01f, 0.1f, 0.25f, 0.5f, 0.5001f, 0.75f, 0.9f, 0.999f}) {
            const float y = cubic_bezier_ease(c.x1, c.y1, c.x2, x);
            // The solver stops once the curve's x is within 1e-6 of x, so y may lie anywhere the
            // curve takes it over that window (wide where the curve is steep).
            EXPECT_GE(y, reference_bezier(c.x1, c.y1, c.x2, x - 2e-6) - 1e-6) << "x " << x;
            EXPECT_LE(y, reference_bezier(c.x1, c.y1, c.x2, x + 2e-6) + 1e-6) << "x " << x;
            // With y1 in [0, 1] and the last inner y at 1 in every case, the eased value must not
            // fall as x grows.
            EXPECT_GE(y, previous) << "x " << x;
            previous = y;
        }
    }
}

// Each tween runs 2 -> 6, so its value is 2 + 4 * ease(p) with p = (t - start - delay) / duration;
// at t = 10.3, p = (10.3 - 10.1) / 0.4 = 0.5, and ease-out gives 2 + 4 * 0.875 = 5.5.
TEST(EvaluateAnimation, TweenEasesByItsCurve) {
    struct Case {
        const char* name;
        Curve curve;
        float want_at_half;
    };
    const Case cases[] = {
        {"linear", Curve::linear, 0.5f},
        {"ease-out: 1 - 0.5^3", Curve::ease_out, 0.875f},
        {"ease-in-out is symmetric", Curve::ease_in_out, 0.5f},
        {"ease", Curve::ease, static_cast<float>(reference_bezier(0.22, 0.7, 0.25, 0.5))},
        {"a tween carrying the spring code eases like ease", Curve::spring,
         static_cast<float>(reference_bezier(0.22, 0.7, 0.25, 0.5))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // 2 -> 6 over 0.4 s after a 0.1 s delay, begun at t = 10.
        const Animation a = Animation::Tween{
            .from = 2, .to = 6, .duration = 0.4f, .delay = 0.1f, .start = 10, .curve = c.curve};
        // Before the start and through the delay (10 to 10.1) the tween holds its from value; from
        // 10.5 = 10 + 0.1 + 0.4 on it holds its to value.
        EXPECT_FLOAT_EQ(evaluate_animation(a, 9.0), 2.0f);
        EXPECT_FLOAT_EQ(evaluate_animation(a, 10.05), 2.0f);
        EXPECT_NEAR(evaluate_animation(a, 10.3), 2 + 4 * c.want_at_half, 5e-5);
        EXPECT_FLOAT_EQ(evaluate_animation(a, 10.5), 6.0f);
        EXPECT_FLOAT_EQ(evaluate_animation(a, 50.0), 6.0f);
    }
}

// The first animate for an id returns its target and stores a Constant. animate_from instead
// starts a tween from its start value, so at t = 3.3, which is 0.3 s into a 0.6 s linear run from
// 0 to 1, the value is 0.5.
TEST(Animate, FirstAskShowsTheTargetAndAnimateFromStartsAtItsStart) {
    AnimationStore s;
    s.now = 3;
    EXPECT_EQ(animate(s, 1, 0.7f, 0.12f, 0, Curve::ease_out), 0.7f);
    EXPECT_EQ(entry(s, 1), Animation(Animation::Constant{0.7f}));

    EXPECT_EQ(animate_from(s, 2, 0, 1, 0.6f, 0, Curve::linear), 0.0f);
    EXPECT_FLOAT_EQ(frame(s, 3.3, 2, 1, 0.6f, 0, Curve::linear), 0.5f);
    // Only a new id takes the start value.
    s.now = 3.3;
    // The id already has an entry, so the start value 0 is ignored and the tween's current 0.5
    // comes back.
    EXPECT_FLOAT_EQ(animate_from(s, 2, 0, 1, 0.6f, 0, Curve::linear), 0.5f);
}

// A new target restarts only when it differs from the current one by more than 1e-6; a change of
// exactly that size in either direction keeps the Constant.
TEST(Animate, OnlyATargetChangeAbove1e6Restarts) {
    struct Case {
        const char* name;
        float new_target;
        bool restarts;
    };
    const Case cases[] = {
        {"same target", 0.0f, false},     {"exactly 1e-6", 1e-6f, false},
        {"exactly -1e-6", -1e-6f, false}, {"just above 1e-6", 1.5e-6f, true},
        {"a real change", 1.0f, true},    {"a NaN target never equals the current one", kNaN, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AnimationStore s;
        // The first frame only records Constant 0; the second, one second later, is the one that
        // may turn it into a tween.
        frame(s, 1, 9, 0, 0.5f, 0, Curve::linear);
        frame(s, 2, 9, c.new_target, 0.5f, 0, Curve::linear);
        EXPECT_EQ(entry(s, 9).kind(), c.restarts ? Animation::Kind::tween : Animation::Kind::constant);
    }
}

// Constant 0 at t = 1 is retargeted to 2 in the same frame with a 0.1 s delay and 0.4 s duration.
// At 1.3, p = (1.3 - 1.1) / 0.4 = 0.5, and ease-out gives 2 * 0.875 = 1.75; at 1.5 = 1.0 + 0.1 +
// 0.4 the tween becomes Constant 2.
TEST(Animate, TweenRunsFromTheCurrentValueAndSettlesAtDurationPlusDelay) {
    AnimationStore s;
    frame(s, 1.0, 5, 0, 0.4f, 0.1f, Curve::ease_out);
    // The retarget frame returns the value the motion starts from, not the target.
    EXPECT_EQ(frame(s, 1.0, 5, 2, 0.4f, 0.1f, Curve::ease_out), 0.0f);
    EXPECT_EQ(frame(s, 1.05, 5, 2, 0.4f, 0.1f, Curve::ease_out), 0.0f) << "waits out its delay";
    EXPECT_NEAR(frame(s, 1.3, 5, 2, 0.4f, 0.1f, Curve::ease_out), 1.75f, 1e-5);
    frame(s, 1.499, 5, 2, 0.4f, 0.1f, Curve::ease_out);
    // One millisecond before its end the motion is still a tween; it settles only once the full
    // delay plus duration has passed.
    EXPECT_EQ(entry(s, 5).kind(), Animation::Kind::tween);
    EXPECT_NEAR(frame(s, 1.5, 5, 2, 0.4f, 0.1f, Curve::ease_out), 2.0f, 1e-6);
    EXPECT_EQ(entry(s, 5), Animation(Animation::Constant{2}));
    EXPECT_EQ(frame(s, 1.6, 5, 2, 0.4f, 0.1f, Curve::ease_out), 2.0f);

    // A retarget in mid-flight starts from where the motion was, waiting out its delay again.
    frame(s, 2.0, 5, 0, 1.0f, 0, Curve::linear);
    // Constant 2 was retargeted to 0 at t = 2 over 1 s linear, so at 2.5 it is half way, at 1.
    const float mid = frame(s, 2.5, 5, 0, 1.0f, 0, Curve::linear);
    EXPECT_NEAR(mid, 1.0f, 1e-5);
    // Retargeting to 4 with a 0.2 s delay holds mid until 2.7; at 3.2, p = (3.2 - 2.7) / 1 = 0.5,
    // so the value is halfway from mid to 4.
    EXPECT_EQ(frame(s, 2.5, 5, 4, 1.0f, 0.2f, Curve::linear), mid);
    EXPECT_EQ(frame(s, 2.6, 5, 4, 1.0f, 0.2f, Curve::linear), mid);
    EXPECT_NEAR(frame(s, 3.2, 5, 4, 1.0f, 0.2f, Curve::linear), mid + (4 - mid) * 0.5f, 1e-5);
}

// A non-positive duration or reduced motion makes a new motion a Constant at its target at once,
// whatever its curve, bounce or delay, and this includes a new id asked for through animate_from.
TEST(Animate, ZeroDurationOrReducedMotionJumps) {
    struct Case {
        const char* name;
        float duration;
        bool reduce;
        Curve curve;
    };
    const Case cases[] = {
        {"zero duration tween", 0, false, Curve::ease_out},
        {"negative duration spring", -1, false, Curve::spring},
        {"reduced motion tween", 0.3f, true, Curve::linear},
        {"reduced motion spring", 0.3f, true, Curve::spring},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AnimationStore s;
        s.reduce_motion = c.reduce;
        frame(s, 1, 3, 0, c.duration, 0, c.curve, 0.4f);
        EXPECT_EQ(frame(s, 2, 3, 1, c.duration, 0.1f, c.curve, 0.4f), 1.0f);
        EXPECT_EQ(entry(s, 3), Animation(Animation::Constant{1}));
        EXPECT_EQ(animate_from(s, 4, 0, 1, c.duration, 0, c.curve, 0.4f), 1.0f)
            << "a new id starts at its target";
    }
    // Reduced motion applies to new motions only: one already running finishes.
    AnimationStore s;
    // A linear tween 0 -> 1 over 1 s starts at t = 0 before reduced motion is switched on, so at
    // 0.5 it is still half way.
    frame(s, 0, 3, 0, 1, 0, Curve::linear);
    frame(s, 0, 3, 1, 1, 0, Curve::linear);
    s.reduce_motion = true;
    EXPECT_NEAR(frame(s, 0.5, 3, 1, 1, 0, Curve::linear), 0.5f, 1e-6);
}

// The cases fit omega = 2 * pi / max(duration, 0.05) and zeta = 1 - bounce, with bounce clamped to
// [0, 0.95]. Bounce 0.4 gives 0.6, 1.5 clamps to 0.95 and gives 0.05, -0.5 clamps to 0 and gives
// 1, and a 0.01 s duration uses 0.05 s.
TEST(Spring, DampingAndStiffnessComeFromBounceAndDuration) {
    struct Case {
        const char* name;
        float duration, bounce, want_omega, want_zeta;
    };
    const float two_pi = 2 * std::numbers::pi_v<float>;
    const Case cases[] = {
        {"bounce 0 is critically damped", 0.4f, 0, two_pi / 0.4f, 1},
        {"press spring", 0.3f, 0.4f, two_pi / 0.3f, 0.6f},
        {"bounce 0.95 clamps to 0.05", 0.3f, 0.95f, two_pi / 0.3f, 0.05f},
        {"bounce above 1 clamps to 0.05", 0.3f, 1.5f, two_pi / 0.3f, 0.05f},
        {"negative bounce clamps to 1", 0.3f, -0.5f, two_pi / 0.3f, 1},
        {"very short springs use 0.05 s", 0.01f, 0, two_pi / 0.05f, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AnimationStore s;
        frame(s, 1, 7, 0, c.duration, 0.25f, Curve::spring, c.bounce);
        frame(s, 1, 7, 1, c.duration, 0.25f, Curve::spring, c.bounce);
        // std::get throws if the retarget made anything but a spring, which fails the test.
        const auto& sp = std::get<Animation::Spring>(entry(s, 7).value);
        EXPECT_FLOAT_EQ(sp.omega, c.want_omega);
        EXPECT_FLOAT_EQ(sp.zeta, c.want_zeta);
        // Both frames run at t = 1 with a 0.25 s delay, so the spring starts at 1.25.
        EXPECT_EQ(sp.start, 1.25) << "the delay is part of the start";
        EXPECT_EQ(sp.start_value, 0.0f);
    }
}

// Critically damped, underdamped and barely damped springs, all from -1 toward 1 with initial
// velocity 3. spring_velocity must match a central difference of evaluate_animation, and only the
// critical one must stay at or below the target.
TEST(Spring, ClosedFormsAgreeAndCriticalDampingNeverOvershoots) {
    for (float zeta : {1.0f, 0.6f, 0.05f}) {
        SCOPED_TRACE(zeta);
        const Animation::Spring sp{
            .target = 1, .start = 2, .start_value = -1, .velocity = 3, .omega = 15, .zeta = zeta};
        const Animation a = sp;
        EXPECT_FLOAT_EQ(evaluate_animation(a, 1.5), -1.0f) << "holds its start value before its start";
        EXPECT_NEAR(spring_velocity(sp, 2.0), 3.0f, 1e-5);
        float peak = -1;
        for (int i = 1; i < 200; ++i) {
            // 199 samples at 0.01 s steps over the two seconds after the start.
            const double t = 2 + 0.01 * i;
            const double h = 1e-3;
            const double slope = (evaluate_animation(a, t + h) - evaluate_animation(a, t - h)) / (2 * h);
            // The absolute 0.02 plus 0.2 % of the slope allows for float rounding in the positions
            // being differenced.
            EXPECT_NEAR(spring_velocity(sp, t), slope, 0.02 + 0.002 * std::fabs(slope)) << "t " << t;
            peak = std::fmax(peak, evaluate_animation(a, t));
        }
        // Underdamped springs must clearly overshoot, by more than 1 %, within the two sampled
        // seconds.
        if (zeta >= 1)
            EXPECT_LE(peak, 1.0f + 1e-6f);
        else
            EXPECT_GT(peak, 1.01f);
    }
}

// A 0.3 s spring 0 -> 1 begun at t = 0 is retargeted to 0.2 at t = 0.05, while it moves faster
// than 1 per second; the new spring must take over the old one's position and velocity.
TEST(Spring, RetargetKeepsPositionAndVelocity) {
    for (float bounce : {0.0f, 0.4f}) {
        SCOPED_TRACE(bounce);
        AnimationStore s;
        frame(s, 0, 1, 0, 0.3f, 0, Curve::spring, bounce);
        frame(s, 0, 1, 1, 0.3f, 0, Curve::spring, bounce);
        const auto old = std::get<Animation::Spring>(entry(s, 1).value);
        const float x = evaluate_animation(old, 0.05);
        const float v = spring_velocity(old, 0.05);
        ASSERT_GT(v, 1.0f) << "the spring is moving when retargeted";

        // The retarget frame shows the old spring's position unchanged.
        EXPECT_FLOAT_EQ(frame(s, 0.05, 1, 0.2f, 0.3f, 0, Curve::spring, bounce), x);
        const auto fresh = std::get<Animation::Spring>(entry(s, 1).value);
        EXPECT_EQ(fresh.start_value, x);
        EXPECT_EQ(fresh.velocity, v);
        // No kink: the new spring leaves with the old one's slope.
        const double h = 1e-4;
        // A one-sided difference over 0.1 ms after the retarget must match the old velocity within
        // 2 %.
        EXPECT_NEAR((evaluate_animation(fresh, 0.05 + h) - x) / h, v, 0.02 * std::fabs(v));
    }
}

TEST(Spring, SettlesWhenStillOrAfterSixSeconds) {
    // A spring comes to rest near its target well before 6 s, slow as well as close (a bouncy
    // one is not cut while it swings through its target); the frame that settles it still shows
    // its evaluated value, every later one the exact target.
    AnimationStore s;
    for (float bounce : {0.0f, 0.4f}) {
        SCOPED_TRACE(bounce);
        // Separate ids let both springs live in one store, since nothing here calls the frame
        // bracket that would drop them.
        const std::uint64_t id = bounce == 0 ? 1 : 2;
        frame(s, 0, id, 0, 0.3f, 0, Curve::spring, bounce);
        frame(s, 0, id, 1, 0.3f, 0, Curve::spring, bounce);
        double t = 0;
        float last = 0;
        Animation::Spring before = std::get<Animation::Spring>(entry(s, id).value);
        // Frames every 0.5 ms until the entry stops being a spring, with 7 s as a bound past the 6
        // s cut.
        while (t < 7) {
            t += 0.0005;
            // Captured before the frame, so the spring's state at the moment it settles can still
            // be checked afterwards.
            before = std::get<Animation::Spring>(entry(s, id).value);
            last = frame(s, t, id, 1, 0.3f, 0, Curve::spring, bounce);
            if (entry(s, id).kind() != Animation::Kind::spring) break;
        }
        // Settling must come from the spring being near and slow, well before the 6 s cut.
        EXPECT_LT(t, 1.5);
        EXPECT_NEAR(last, 1.0f, 0.002f);
        EXPECT_LT(std::fabs(spring_velocity(before, t)), 0.02f);
        EXPECT_EQ(frame(s, t + 0.02, id, 1, 0.3f, 0, Curve::spring, bounce), 1.0f);
    }

    // A slow, barely damped spring is still swinging at 6 s and is cut then.
    frame(s, 10, 3, 0, 10, 0, Curve::spring, 0.95f);
    // A ten-second duration with bounce 0.95 gives omega 2 * pi / 10 and zeta 0.05. Begun at t =
    // 10, it is still a spring at 16.0 and is cut to Constant 1 at 16.01 while more than 0.1 from
    // its target.
    frame(s, 10, 3, 1, 10, 0, Curve::spring, 0.95f);
    frame(s, 16.0, 3, 1, 10, 0, Curve::spring, 0.95f);
    EXPECT_EQ(entry(s, 3).kind(), Animation::Kind::spring);
    const float cut = frame(s, 16.01, 3, 1, 10, 0, Curve::spring, 0.95f);
    EXPECT_GT(std::fabs(cut - 1.0f), 0.1f);
    EXPECT_EQ(entry(s, 3), Animation(Animation::Constant{1}));
}

TEST(Animate, ALaterFiniteTargetRecoversFromANaNTarget) {
    AnimationStore s;
    frame(s, 0, 6, 0, 0.2f, 0, Curve::linear);
    // The NaN target counts as a change, and the value returned that frame is NaN.
    EXPECT_TRUE(std::isnan(frame(s, 0.1, 6, kNaN, 0.2f, 0, Curve::linear)));
    // The finite target differs from NaN, so a new 0.2 s tween starts at 0.2 and ends at 0.4; by
    // 0.45 it has settled, and 0.5 shows exactly 1.
    frame(s, 0.2, 6, 1, 0.2f, 0, Curve::linear);
    frame(s, 0.45, 6, 1, 0.2f, 0, Curve::linear);
    EXPECT_EQ(frame(s, 0.5, 6, 1, 0.2f, 0, Curve::linear), 1.0f);
}

// Each frame, anim_store_begin_frame sets the store's time, and anim_store_end_frame drops every
// entry not asked for since then and returns whether any remaining entry still moves;
// mark_anim_used keeps an entry alive without animating it.
TEST(AnimStore, AnEntryLivesOnlyWhileSomethingAsksForIt) {
    AnimationStore s;
    const std::uint64_t hover = anim_id("hover"), press = anim_id("press"), kept = anim_id("kept");

    anim_store_begin_frame(s, 1.0);
    animate(s, hover, 0, 0.12f, 0, Curve::ease_out);
    animate(s, press, 0, 0.3f, 0, Curve::spring, 0.4f);
    // anim_store_insert returns the entry it replaced, and none for a new id.
    EXPECT_EQ(anim_store_insert(s, kept, Animation::Constant{5}), std::nullopt);
    mark_anim_used(s, kept);
    // Hover and press were asked for the first time, so they are Constants, as is kept.
    EXPECT_FALSE(anim_store_end_frame(s)) << "only constants: no frame needed";
    EXPECT_EQ(s.entries.size(), 3u);

    anim_store_begin_frame(s, 2.0);
    EXPECT_EQ(s.now, 2.0);
    // Hover retargets to 1 with a 0.5 s delay, so it is a tween that has not begun to move yet.
    animate(s, hover, 1, 0.12f, 0.5f, Curve::ease_out);
    EXPECT_TRUE(anim_store_end_frame(s)) << "a motion waiting out its delay still runs";
    EXPECT_EQ(s.entries.size(), 1u) << "press and kept were not asked for";

    // A motion that comes back starts afresh: its entrance plays again.
    anim_store_begin_frame(s, 3.0);
    // Press was dropped at the last end_frame, so animate_from treats it as new and returns its
    // start value 0.
    EXPECT_EQ(animate_from(s, press, 0, 1, 0.3f, 0, Curve::spring, 0.4f), 0.0f);
    EXPECT_TRUE(anim_store_end_frame(s));
    EXPECT_FALSE(s.entries.contains(hover)) << "a moving entry not asked for is dropped too";

    anim_store_begin_frame(s, 4.0);
    EXPECT_FALSE(anim_store_end_frame(s)) << "a frame that asks for nothing empties the store";
    EXPECT_TRUE(s.entries.empty());
}

// Insert replaces by id and returns the previous entry; remove returns whether an entry was there.
TEST(AnimStore, InsertAndRemoveReplaceByIdentity) {
    AnimationStore s;
    EXPECT_EQ(anim_store_insert(s, 8, Animation::Constant{1}), std::nullopt);
    EXPECT_EQ(anim_store_insert(s, 8, Animation::Constant{2}), Animation(Animation::Constant{1}));
    s.now = 1;
    // Target 2 equals the inserted Constant's value, so nothing restarts and 2 comes back.
    EXPECT_EQ(animate(s, 8, 2, 0.2f, 0, Curve::linear), 2.0f) << "the inserted constant is the current value";
    EXPECT_TRUE(anim_store_remove(s, 8));
    EXPECT_FALSE(anim_store_remove(s, 8));
    EXPECT_EQ(animate_from(s, 8, 0, 2, 0.2f, 0, Curve::linear), 0.0f) << "a removed motion starts afresh";
}

// entrance_anim keys each index as anim_id_u64("entrance", index) and eases from 0 to 1, raising
// needs_frame while the motion still runs; a later index waits longer before it starts.
TEST(EntranceAnim, ElementsArriveOneAfterAnother) {
    AnimationStore s;
    bool needs_frame = false;
    s.now = 0;
    EXPECT_EQ(entrance_anim(s, needs_frame, 0), 0.0f);
    EXPECT_EQ(entrance_anim(s, needs_frame, 2), 0.0f);
    EXPECT_TRUE(needs_frame);

    s.now = 0.1;
    // Cleared before each frame so its value reflects only that frame's calls.
    needs_frame = false;
    EXPECT_GT(entrance_anim(s, needs_frame, 0), 0.1f);
    EXPECT_EQ(entrance_anim(s, needs_frame, 2), 0.0f) << "index 2 waits 0.12 s";
    EXPECT_TRUE(needs_frame);

    // About three seconds at 60 frames per second lets both entries settle, so the last frame
    // leaves needs_frame false.
    for (double t = 0.1; t < 3; t += 1.0 / 60) {
        s.now = t;
        needs_frame = false;
        entrance_anim(s, needs_frame, 0);
        entrance_anim(s, needs_frame, 2);
    }
    EXPECT_FALSE(needs_frame);
    EXPECT_EQ(entrance_anim(s, needs_frame, 2), 1.0f);
    EXPECT_EQ(entry(s, anim_id_u64("entrance", 2)), Animation(Animation::Constant{1}));
}

// The cases fit rows that start 28 ms apart, with the delay capped at row 12 (0.336 s), each
// fading over 0.26 s on ease-out, so at 0.13 s the opacity is 1 - 0.5^3 = 0.875. Below full
// opacity a row pushes an opacity layer, then a transform layer lowered by 10 * (1 - opacity)
// DIPs; a finished row pushes nothing.
TEST(FadeInRow, RowsFadeInOneAfterAnotherAndRise) {
    struct Case {
        const char* name;
        float seconds_shown;
        std::size_t row;
        float want_opacity;  // 1 when the row draws without layers
    };
    const Case cases[] = {
        {"row 0 at the start", 0, 0, 0},
        {"row 0 halfway: 1 - 0.5^3", 0.13f, 0, 0.875f},
        {"row 0 is done after 0.26 s", 0.26f, 0, 1},
        {"row 1 starts 28 ms later", 0.028f, 1, 0},
        {"row 12 starts at 0.336 s", 0.336f, 12, 0},
        {"row 40 starts with row 12", 0.336f, 40, 0},
        {"row 40 halfway with row 12", 0.466f, 40, 0.875f},
        {"row 40 done with row 12", 0.596f, 40, 1},
        {"the whole list shown", 0.6f, 40, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DrawList list;
        bool needs_frame = false;
        // The helper takes the fraction of the whole 0.6 s reveal, so the seconds are divided by
        // 0.6.
        const bool layered = fade_in_row(list, needs_frame, c.seconds_shown / 0.6f, c.row);
        EXPECT_EQ(layered, c.want_opacity < 1);
        EXPECT_EQ(needs_frame, layered);
        if (!layered) {
            EXPECT_TRUE(list.empty());
            continue;
        }
        ASSERT_EQ(list.size(), 2u);
        const auto& fade = std::get<DrawCommand::PushLayer>(list[0].value);
        const auto& rise = std::get<DrawCommand::PushLayer>(list[1].value);
        EXPECT_NEAR(fade.opacity, c.want_opacity, 1e-4);
        EXPECT_FALSE(fade.clip || fade.transform);
        EXPECT_FALSE(rise.clip);
        ASSERT_TRUE(rise.transform);
        // At halfway the row still sits 10 * 0.125 = 1.25 DIPs low.
        EXPECT_NEAR(rise.transform->dy, 10 * (1 - c.want_opacity), 1e-3);
        EXPECT_EQ(rise.transform->dx, 0.0f);
        EXPECT_EQ(rise.transform->m11, 1.0f);
        EXPECT_EQ(rise.opacity, 1.0f);
    }
}

}  // namespace
}  // namespace kestrune::ui
