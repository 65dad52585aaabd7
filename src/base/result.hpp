#pragma once
// A value or an error, for operations that can fail in expected ways.
#include <cassert>
#include <utility>
#include <variant>

namespace kestrune {

template <class E>
struct Err {
    E error;
    // A constructor rather than aggregate initialisation, so Err(x) also compiles where
    // parenthesised aggregate initialisation is missing (clang 14, which builds the fuzzers).
    explicit Err(E e) : error(std::move(e)) {}
};
template <class E>
Err(E) -> Err<E>;

template <class T, class E>
class Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    template <class F>
    Result(Err<F> e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & {
        assert(ok() && "value() of a failed Result");
        return std::get<0>(v_);
    }
    const T& value() const& {
        assert(ok() && "value() of a failed Result");
        return std::get<0>(v_);
    }
    T&& value() && {
        assert(ok() && "value() of a failed Result");
        return std::get<0>(std::move(v_));
    }
    const E& error() const {
        assert(!ok() && "error() of a successful Result");
        return std::get<1>(v_);
    }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

private:
    std::variant<T, E> v_;
};

}  // namespace kestrune
