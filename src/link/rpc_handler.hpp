#pragma once
// Method handlers and the descriptors dispatch reads from them: immediate or asynchronous, how
// many positional arguments (min..max), whether named options are taken, and a typed adapter that
// converts the JSON arguments or throws TypeError.
//
//   table.add("cancel", immediate("cancel_audio", [&](const Json& id) { ... }));
//   table.add("play", asynchronous("play", [&](Json req) -> awaitable<Json> { ... }));
//
// Parameter types: Arg (anything), Json (any JSON value), Bytes (the data of a binary request), std::string, bool,
// std::int64_t, double, and std::optional<T> for trailing optional arguments. Arg, Json and Bytes
// taken as const& see the stored argument; taken by value, they get it moved in: never a copy.
// Results: Json (a JSON string goes out as TEXT), Bytes (BINARY), ReplyBody (BINARY, sent where
// it lies), std::string (TEXT), bool, numbers, void (null), std::optional<T> (null when empty).
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/asio.hpp"
#include "core/bytes.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"
#include "link/reply_body.hpp"
#include "link/rpc_message.hpp"

namespace ns {

using Arg = std::variant<Json, Bytes>;
using Result = std::variant<Json, Bytes, ReplyBody>;

struct CallArgs {
    std::vector<Arg> positional;
    std::optional<Json> named;  // an object of named options, for handlers that take them
};

struct MethodHandler {
    bool immediate = false;
    bool named_options = false;
    std::function<Result(CallArgs&)> call_now;              // immediate handlers
    std::function<awaitable<Result>(CallArgs)> call_async;  // asynchronous handlers
};

namespace handler_detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
struct is_awaitable : std::false_type {};
template <class T>
struct is_awaitable<awaitable<T>> : std::true_type {
    using value_type = T;
};

std::string kind_of(const Arg& a);
std::string plural(std::size_t n, const char* word);
void check_arity(const std::string& name, std::size_t given, std::size_t min, std::size_t max);

inline TypeError argument_error(const Arg& a, const std::string& name, std::size_t index, const char* want) {
    return TypeError(name + "() argument " + std::to_string(index + 1) + " must be " + want + ", not " +
                     kind_of(a));
}

// A parameter taken by value gets the argument moved into it: the call owns its arguments, and a
// binary request's data or a large JSON value is never copied.
template <class T>
T convert(Arg& a, const std::string& name, std::size_t index) {
    auto fail = [&](const char* want) { return argument_error(a, name, index, want); };
    if constexpr (std::is_same_v<T, Arg>) {
        return std::move(a);  // any argument, bytes included
    } else if constexpr (is_optional<T>::value) {
        return convert<typename T::value_type>(a, name, index);
    } else if constexpr (std::is_same_v<T, Bytes>) {
        if (auto* b = std::get_if<Bytes>(&a)) return std::move(*b);
        throw fail("bytes");
    } else {
        Json* j = std::get_if<Json>(&a);
        if constexpr (std::is_same_v<T, Json>) {
            if (j) return std::move(*j);
            throw fail("a JSON value");
        } else if constexpr (std::is_same_v<T, std::string>) {
            if (j && j->is_string()) return std::move(j->get_ref<std::string&>());
            throw fail("str");
        } else if constexpr (std::is_same_v<T, bool>) {
            if (j && j->is_boolean()) return j->get<bool>();
            throw fail("bool");
        } else if constexpr (std::is_integral_v<T>) {
            // A boolean counts as the integer 0 or 1. Integers beyond T's range saturate: a huge
            // queue limit is still a large positive one, a huge ID still matches nothing.
            if (j && j->is_number_unsigned()) {
                const auto v = j->get<std::uint64_t>();
                constexpr auto hi = static_cast<std::uint64_t>(std::numeric_limits<T>::max());
                return v > hi ? std::numeric_limits<T>::max() : static_cast<T>(v);
            }
            if (j && j->is_number_integer()) {
                const auto v = j->get<std::int64_t>();
                if (std::cmp_less(v, std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
                if (std::cmp_greater(v, std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
                return static_cast<T>(v);
            }
            if (j && j->is_boolean()) return static_cast<T>(j->get<bool>());
            throw fail("int");
        } else if constexpr (std::is_floating_point_v<T>) {
            if (j && (j->is_number() || j->is_boolean()))
                return j->is_boolean() ? T(j->get<bool>()) : j->get<T>();
            throw fail("float");
        } else {
            static_assert(sizeof(T) == 0, "unsupported handler parameter type");
        }
    }
}

template <class R>
Result to_result(R&& r) {
    using D = std::decay_t<R>;
    if constexpr (std::is_same_v<D, Result>) {
        return std::forward<R>(r);
    } else if constexpr (std::is_same_v<D, Bytes>) {
        return Result(std::in_place_index<1>, std::forward<R>(r));
    } else if constexpr (std::is_same_v<D, ReplyBody>) {
        return Result(std::in_place_index<2>, std::forward<R>(r));
    } else if constexpr (is_optional<D>::value) {
        if (!r) return Result(std::in_place_index<0>, nullptr);
        return to_result(*std::forward<R>(r));
    } else {
        return Result(std::in_place_index<0>, Json(std::forward<R>(r)));
    }
}

template <class... A>
constexpr std::size_t required_count() {
    std::size_t n = 0;
    bool done = false;
    ((is_optional<std::decay_t<A>>::value ? void(done = true) : void(done ? 0 : ++n)), ...);
    return n;
}

// A parameter declared const Arg&, const Json& or const Bytes& sees the stored argument itself.
template <class A>
inline constexpr bool borrows_v =
    std::is_lvalue_reference_v<A>&& std::is_const_v<std::remove_reference_t<A>> &&
    (std::is_same_v<std::decay_t<A>, Arg> || std::is_same_v<std::decay_t<A>, Json> ||
     std::is_same_v<std::decay_t<A>, Bytes>);

template <class A>
decltype(auto) argument(std::vector<Arg>& p, std::size_t i, const std::string& name) {
    using T = std::decay_t<A>;
    if constexpr (borrows_v<A>) {
        static const T missing{};
        if (i >= p.size()) return static_cast<const T&>(missing);
        Arg& a = p[i];
        if constexpr (std::is_same_v<T, Arg>) {
            return static_cast<const T&>(a);
        } else {
            if (const T* v = std::get_if<T>(&a)) return *v;
            throw argument_error(a, name, i, std::is_same_v<T, Bytes> ? "bytes" : "a JSON value");
        }
    } else {
        return i < p.size() ? convert<T>(p[i], name, i) : T{};
    }
}

template <class F, class R, class... A, std::size_t... I>
decltype(auto) invoke(F& fn, const std::string& name, CallArgs& args, std::index_sequence<I...>) {
    auto& p = args.positional;
    return fn(argument<A>(p, I, name)...);
}

template <class F, class R, class... A>
auto make_call(F fn, std::string name, std::function<R(A...)>*) {
    return [fn = std::move(fn), name = std::move(name)](CallArgs& args) mutable -> decltype(auto) {
        if (args.named && !args.named->empty())
            throw TypeError(name + "() got an unexpected keyword argument '" + args.named->begin().key() +
                            "'");
        check_arity(name, args.positional.size(), required_count<A...>(), sizeof...(A));
        return invoke<F, R, A...>(fn, name, args, std::index_sequence_for<A...>{});
    };
}

}  // namespace handler_detail

// A handler that runs to completion on the event-loop thread.
template <class F>
MethodHandler immediate(std::string name, F fn) {
    using Sig = decltype(std::function{fn});
    auto call = handler_detail::make_call(std::move(fn), std::move(name), static_cast<Sig*>(nullptr));
    MethodHandler h;
    h.immediate = true;
    h.call_now = [call = std::move(call)](CallArgs& args) mutable -> Result {
        using R = decltype(call(args));
        if constexpr (std::is_void_v<R>) {
            call(args);
            return Result(std::in_place_index<0>, nullptr);
        } else {
            return handler_detail::to_result(call(args));
        }
    };
    return h;
}

namespace handler_detail {

// Free coroutines: the frame owns its captures, so a handler copied out of the table may go away
// while its call still runs.
template <class Call>
awaitable<Result> run_async(std::shared_ptr<Call> call, CallArgs args) {
    using A = decltype((*call)(args));
    using R = typename is_awaitable<std::decay_t<A>>::value_type;
    auto pending = (*call)(args);  // arity and conversion errors throw here
    if constexpr (std::is_void_v<R>) {
        co_await std::move(pending);
        co_return Result(std::in_place_index<0>, nullptr);
    } else {
        co_return to_result(co_await std::move(pending));
    }
}

template <class F>
awaitable<Result> run_named(std::shared_ptr<F> fn, std::string name, CallArgs args) {
    check_arity(name, args.positional.size(), 0, 0);
    Json options = args.named ? *args.named : Json::object();
    co_return to_result(co_await (*fn)(std::move(options)));
}

}  // namespace handler_detail

// A handler that returns awaitable<R>; dispatch awaits it.
template <class F>
MethodHandler asynchronous(std::string name, F fn) {
    using Sig = decltype(std::function{fn});
    auto made = handler_detail::make_call(std::move(fn), std::move(name), static_cast<Sig*>(nullptr));
    auto call = std::make_shared<decltype(made)>(std::move(made));
    MethodHandler h;
    h.call_async = [call](CallArgs args) { return handler_detail::run_async(call, std::move(args)); };
    return h;
}

// An asynchronous handler that takes named options only (an object; empty when none are given).
template <class F>
MethodHandler with_named_options(std::string name, F fn) {
    MethodHandler h;
    h.named_options = true;
    h.call_async = [fn = std::make_shared<F>(std::move(fn)), name = std::move(name)](CallArgs args) {
        return handler_detail::run_named(fn, name, std::move(args));
    };
    return h;
}

// The methods offered to the peer. Each component adds its own rows; the shell lists the
// components and hands the whole table to the RPC layer. A name added twice keeps the later row.
class MethodTable {
public:
    void add(std::string_view name, MethodHandler handler) { rows_.emplace_back(name, std::move(handler)); }
    const std::vector<std::pair<std::string, MethodHandler>>& rows() const { return rows_; }

private:
    std::vector<std::pair<std::string, MethodHandler>> rows_;
};

}  // namespace ns
