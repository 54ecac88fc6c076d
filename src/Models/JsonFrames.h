#pragma once

// Private to the core libraries: the frames that decode records while the parser reads the text
// (see JsonFrame). They decode exactly as JsonReader does over a parsed document (the same
// failures, kinds and key paths), but hold only the records being built, never the document.

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "Models/DecodingError.h"
#include "Models/JsonFrame.h"
#include "Models/JsonReader.h"

namespace corvane {

template <typename T>
struct IsOptional : std::false_type {
};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {
};

// Records that offer a frame of their own; any other record is decoded from a parsed document.
template <typename T>
concept HasJsonFrame = requires(T& target, std::string path, std::optional<DecodingError>& error)
{
    {
        jsonFrame(target, std::move(path), error)
        } -> std::same_as<std::unique_ptr<JsonFrame>>;
};

// Whether a T can be decoded while the text is read, all the way down.
template <typename T>
constexpr bool decodesWhileRead()
{
    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::int64_t> ||
                  std::is_same_v<T, double> || std::is_same_v<T, bool>) {
        return true;
    } else if constexpr (IsVector<T>::value) {
        return decodesWhileRead<typename T::value_type>();
    } else if constexpr (IsTextKeyedMap<T>::value) {
        return decodesWhileRead<typename T::mapped_type>();
    } else {
        return HasJsonFrame<T>;
    }
}

inline std::string memberPathOf(const std::string& objectPath, std::string_view key)
{
    std::string path = objectPath;
    if (!path.empty()) {
        path += '.';
    }
    path += key;
    return path;
}

inline std::string elementPathOf(const std::string& arrayPath, std::size_t index)
{
    return arrayPath + "[" + std::to_string(index) + "]";
}

// Keeps the failure of reading `value` as a T at `path`; JsonReader names it.
template <typename T>
void keepFailure(const nlohmann::json& value, const std::string& path,
                 std::optional<DecodingError>& error)
{
    try {
        static_cast<void>(JsonReader(value, path).read<T>());
    } catch (const DecodingError& failure) {
        error.emplace(failure);
    }
}

// A scalar value read into `target`. The common cases skip JsonReader, so that a path is made
// only when a value does not fit. `path` makes the value's key path.
template <typename T, typename PathOf>
void readScalar(T& target, nlohmann::json& value, const PathOf& path,
                std::optional<DecodingError>& error)
{
    if constexpr (std::is_same_v<T, std::string>) {
        if (value.is_string()) {
            target = std::move(value.get_ref<std::string&>());
            return;
        }
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        if (value.is_number_integer() && !value.is_number_unsigned()) {
            target = value.get<std::int64_t>();
            return;
        }
    }
    try {
        target = JsonReader(value, path()).read<T>();
    } catch (const DecodingError& failure) {
        error.emplace(failure);
    }
}

// Reads and drops a container that is ignored or does not fit.
class SkippedFrame final : public JsonFrame {
public:
    void key(std::string&) override {}
    void scalar(nlohmann::json&) override {}
    std::unique_ptr<JsonFrame> open(bool) override { return std::make_unique<SkippedFrame>(); }
    void close() override {}
};

template <typename T>
std::unique_ptr<JsonFrame> openValue(T& target, std::string path, bool isObject,
                                     std::optional<DecodingError>& error);

// A JSON array into a list, element by element; the first element that fails decides.
template <typename T>
class ListFrame final : public JsonFrame {
public:
    ListFrame(std::vector<T>& target, std::string path, std::optional<DecodingError>& error)
        : m_target(target), m_path(std::move(path)), m_error(error)
    {
        m_target.clear();
    }

    void key(std::string&) override {}

    void scalar(nlohmann::json& value) override
    {
        const std::size_t index = m_count++;
        if (!m_error) {
            readScalar(
                m_target.emplace_back(), value, [&] { return elementPathOf(m_path, index); },
                m_error);
        }
    }

    std::unique_ptr<JsonFrame> open(bool isObject) override
    {
        const std::size_t index = m_count++;
        if (m_error) {
            return std::make_unique<SkippedFrame>();
        }
        return openValue(m_target.emplace_back(), elementPathOf(m_path, index), isObject, m_error);
    }

    // The list grew by doubling; what it did not use goes back.
    void close() override { m_target.shrink_to_fit(); }

private:
    std::vector<T>& m_target;
    const std::string m_path;
    std::optional<DecodingError>& m_error;
    std::size_t m_count = 0;
};

// A JSON object into a map from text. A key given twice keeps its last value; the failure of
// the first key in sorted order decides, as when the members are read from a parsed document
// (which keeps them sorted).
template <typename T>
class MapFrame final : public JsonFrame {
public:
    MapFrame(std::map<std::string, T>& target, std::string path,
             std::optional<DecodingError>& error)
        : m_target(target), m_path(std::move(path)), m_error(error)
    {
        m_target.clear();
    }

    void key(std::string& key) override
    {
        m_key = key;
        m_target.erase(m_key);
        m_failures.erase(m_key);
    }

    void scalar(nlohmann::json& value) override
    {
        readScalar(
            m_target[m_key], value, [&] { return memberPathOf(m_path, m_key); }, m_failures[m_key]);
    }

    std::unique_ptr<JsonFrame> open(bool isObject) override
    {
        return openValue(m_target[m_key], memberPathOf(m_path, m_key), isObject, m_failures[m_key]);
    }

    void close() override
    {
        for (auto& [key, failure] : m_failures) {
            if (failure) {
                m_error.emplace(std::move(*failure));
                return;
            }
        }
    }

private:
    std::map<std::string, T>& m_target;
    const std::string m_path;
    std::optional<DecodingError>& m_error;
    std::string m_key;
    std::map<std::string, std::optional<DecodingError>> m_failures;
};

// A JSON object into a record with a table of fields (see JsonField in JsonCoding.h). What each
// field received is kept until the object ends; then the fields are settled in the table's
// order, so that the first field that fails in that order decides, wherever it stood in the
// text. A key given twice keeps its last value; keys outside the table are read and dropped.
template <typename Record, typename Fields>
class RecordFrame final : public JsonFrame {
public:
    RecordFrame(Record& target, std::string path, std::optional<DecodingError>& error,
                const Fields& fields)
        : m_target(target), m_path(std::move(path)), m_error(error), m_fields(fields)
    {
    }

    void key(std::string& key) override
    {
        const auto keys = std::apply(
            [](const auto&... field) {
                return std::array<std::string_view, kFieldCount>{field.key...};
            },
            m_fields);
        m_current =
            static_cast<std::size_t>(std::find(keys.begin(), keys.end(), key) - keys.begin());
        if (m_current != kNoField) {
            // A later value of the key replaces whatever an earlier one left.
            m_received[m_current] = Received{true, false, std::nullopt};
        }
    }

    void scalar(nlohmann::json& value) override
    {
        if (m_current == kNoField) {
            return;
        }
        Received& received = m_received[m_current];
        if (value.is_null()) {
            received.null = true;
            return;
        }
        withCurrentField([&](const auto& field) {
            readScalar(
                valueOf(m_target.*field.member), value,
                [&] { return memberPathOf(m_path, field.key); }, received.failure);
        });
    }

    std::unique_ptr<JsonFrame> open(bool isObject) override
    {
        if (m_current == kNoField) {
            return std::make_unique<SkippedFrame>();
        }
        std::unique_ptr<JsonFrame> frame;
        withCurrentField([&](const auto& field) {
            frame = openValue(valueOf(m_target.*field.member), memberPathOf(m_path, field.key),
                              isObject, m_received[m_current].failure);
        });
        return frame;
    }

    void close() override
    {
        std::size_t index = 0;
        std::apply([&](const auto&... field) { (settle(field, m_received[index++]) && ...); },
                   m_fields);
    }

private:
    static constexpr std::size_t kFieldCount = std::tuple_size_v<Fields>;
    static constexpr std::size_t kNoField = kFieldCount;

    // What one field's key brought.
    struct Received {
        bool present = false;
        bool null = false;
        std::optional<DecodingError> failure;
    };

    template <typename Visit>
    void withCurrentField(const Visit& visit)
    {
        std::size_t index = 0;
        std::apply(
            [&](const auto&... field) { ((index++ == m_current ? visit(field) : void()), ...); },
            m_fields);
    }

    template <typename Member>
    static Member& valueOf(Member& member)
    {
        return member;
    }

    template <typename Member>
    static Member& valueOf(std::optional<Member>& member)
    {
        return member.emplace();
    }

    // False, with the record's failure kept, when the field fails.
    template <typename Field>
    bool settle(const Field& field, Received& received)
    {
        auto& member = m_target.*field.member;
        if constexpr (IsOptional<std::remove_reference_t<decltype(member)>>::value) {
            if (!received.present || received.null) {
                member.reset();
                return true;
            }
        } else {
            if (!received.present) {
                m_error.emplace(DecodingError::keyNotFound(field.key, m_path));
                return false;
            }
            if (received.null) {
                m_error.emplace(DecodingError::valueNotFound(field.key, m_path));
                return false;
            }
        }
        if (received.failure) {
            m_error.emplace(std::move(*received.failure));
            return false;
        }
        return true;
    }

    Record& m_target;
    const std::string m_path;
    std::optional<DecodingError>& m_error;
    const Fields& m_fields;
    std::array<Received, kFieldCount> m_received{};
    std::size_t m_current = kNoField;
};

template <typename Record, typename Fields>
std::unique_ptr<JsonFrame> recordFrame(Record& target, std::string path,
                                       std::optional<DecodingError>& error, const Fields& fields)
{
    return std::make_unique<RecordFrame<Record, Fields>>(target, std::move(path), error, fields);
}

// The frame for a container that begins where a T is expected. A container of the wrong kind
// is skipped and fails as JsonReader fails it.
template <typename T>
std::unique_ptr<JsonFrame> openValue(T& target, std::string path, bool isObject,
                                     std::optional<DecodingError>& error)
{
    static_assert(decodesWhileRead<T>(), "a record without a frame of its own");
    if constexpr (IsVector<T>::value) {
        if (!isObject) {
            return std::make_unique<ListFrame<typename T::value_type>>(target, std::move(path),
                                                                       error);
        }
    } else if constexpr (IsTextKeyedMap<T>::value) {
        if (isObject) {
            return std::make_unique<MapFrame<typename T::mapped_type>>(target, std::move(path),
                                                                       error);
        }
    } else if constexpr (HasJsonFrame<T>) {
        if (isObject) {
            return jsonFrame(target, std::move(path), error);
        }
    }
    keepFailure<T>(isObject ? nlohmann::json::object() : nlohmann::json::array(), path, error);
    return std::make_unique<SkippedFrame>();
}

// The one value of the whole text.
template <typename T>
class RootFrame final : public JsonFrame {
public:
    RootFrame(T& target, std::optional<DecodingError>& error) : m_target(target), m_error(error) {}

    void key(std::string&) override {}
    void scalar(nlohmann::json& value) override
    {
        readScalar(
            m_target, value, [] { return std::string(); }, m_error);
    }
    std::unique_ptr<JsonFrame> open(bool isObject) override
    {
        return openValue(m_target, std::string(), isObject, m_error);
    }
    void close() override {}

private:
    T& m_target;
    std::optional<DecodingError>& m_error;
};

}  // namespace corvane
