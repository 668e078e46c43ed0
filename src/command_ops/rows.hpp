#pragma once
// Private to command_ops: the building blocks of a table row. A row lists its argument keys
// as types (Req<"itemId", Text>, Opt<"requestId", Text>); from them come the argument specs
// the tests read, and one binder that decodes the keys in order, stops at the first failure,
// and binds the decoded values to the row's body.

#include <algorithm>
#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

#include "command_ops/command_ops.hpp"

namespace morrowdesk::command_ops::rows {

// A string literal usable as a template argument.
template <std::size_t N>
struct Key {
    char chars[N]{};
    constexpr Key(const char (&text)[N]) { std::copy_n(text, N, chars); }
    constexpr std::string_view view() const { return {chars, N - 1}; }
};

template <class T>
struct TypeName {
    static constexpr std::string_view name = [] {
        if constexpr (std::is_same_v<T, std::string>)
            return std::string_view("text");
        else if constexpr (std::is_same_v<T, bool>)
            return std::string_view("flag");
        else if constexpr (std::is_same_v<T, nlohmann::json>)
            return std::string_view("object");
        else if constexpr (models::codec::IsEnum<T>)
            return models::EnumDesc<T>::name;
        else
            return models::RecordDesc<T>::name;
    }();
    static constexpr bool list = false;
};
template <class T>
struct TypeName<std::vector<T>> {
    static constexpr std::string_view name = TypeName<T>::name;
    static constexpr bool list = true;
};

// A required argument.
template <Key K, class T>
struct Req {
    using type = T;
    static constexpr ArgSpec spec{K.view(), TypeName<T>::name, TypeName<T>::list, false};
    static std::expected<type, std::string> read(const ArgReader& r) { return r.read<T>(spec.key); }
};

// An optional argument: null or a missing key gives none.
template <Key K, class T>
struct Opt {
    using type = std::optional<T>;
    static constexpr ArgSpec spec{K.view(), TypeName<T>::name, TypeName<T>::list, true};
    static std::expected<type, std::string> read(const ArgReader& r) {
        return r.read_optional<T>(spec.key);
    }
};

template <class... A>
inline constexpr std::array<ArgSpec, sizeof...(A)> arg_specs{A::spec...};

// Decodes the keys in order; the first failure is the answer and later keys are not looked at.
template <auto Body, class... A>
std::expected<BoundCall, std::string> bind(const ArgReader& r) {
    std::tuple<std::optional<typename A::type>...> values;
    std::optional<std::string> failure;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        static_cast<void>((... && [&] {
            using Arg = std::tuple_element_t<I, std::tuple<A...>>;
            auto v = Arg::read(r);
            if (!v) {
                failure = std::move(v.error());
                return false;
            }
            std::get<I>(values) = std::move(*v);
            return true;
        }()));
    }
    (std::index_sequence_for<A...>{});
    if (failure) return std::unexpected(std::move(*failure));
    return BoundCall([values = std::move(values)]() -> CommandResult {
        return std::apply([](const auto&... v) { return Body(*v...); }, values);
    });
}

// Calls an operation slot and encodes what it returns: nothing or Status gives null, a failure
// text is the rejection unchanged, a value is written by encode_result.
template <class R>
CommandResult encode_outcome(R&& r) {
    using T = std::remove_cvref_t<R>;
    if constexpr (std::is_same_v<T, Status>) {
        if (!r) return std::unexpected(r.error());
        return nlohmann::ordered_json(nullptr);
    } else if constexpr (requires { typename T::error_type; }) {
        if (!r) return std::unexpected(r.error());
        return encode_result(*r);
    } else {
        return encode_result(r);
    }
}

template <auto Slot, class... V>
CommandResult call_slot(const V&... v) {
    const auto& fn = operations().*Slot;
    using R = decltype(fn(v...));
    if constexpr (std::is_void_v<R>) {
        fn(v...);
        return nlohmann::ordered_json(nullptr);
    } else {
        return encode_outcome(fn(v...));
    }
}

template <auto Slot>
bool slot_installed() {
    return static_cast<bool>(operations().*Slot);
}
inline bool always_installed() { return true; }

// A row whose body is exactly its operation slot.
template <auto Slot, class... A>
constexpr CommandRow op(std::string_view name, ThreadKind kind = ThreadKind::Main,
                        std::string_view join_error = {}) {
    return {name,
            kind,
            arg_specs<A...>,
            &bind<&call_slot<Slot, typename A::type...>, A...>,
            &slot_installed<Slot>,
            join_error};
}

// A row with a body of its own.
template <auto Body, auto Installed, class... A>
constexpr CommandRow body(std::string_view name, ThreadKind kind = ThreadKind::Main,
                          std::string_view join_error = {}) {
    return {name, kind, arg_specs<A...>, &bind<Body, A...>, Installed, join_error};
}

}  // namespace morrowdesk::command_ops::rows
