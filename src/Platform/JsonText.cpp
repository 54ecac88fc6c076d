/*
 * Writes compact JSON text by hand. appendJsonString copies bytes that need no escape in runs and
 * escapes only quotes, backslashes, control bytes and, on request, slashes. appendValue walks an
 * nlohmann::json value and recurses into objects and arrays. Strings that are not valid UTF-8, and
 * all numbers, booleans and null, are written by nlohmann's own dump.
 */
#include "Platform/JsonText.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "Platform/Unicode.h"

namespace corvane {
namespace {

using nlohmann::json;

// The escape of the byte `c` inside a JSON string; empty when it stands as it is.
std::string_view escapeOf(unsigned char c, bool escapeSlash, char (&scratch)[7])
{
    static constexpr char kHex[] = "0123456789abcdef";
    switch (c) {
    case '"':
        return "\\\"";
    case '\\':
        return "\\\\";
    case '/':
        return escapeSlash ? "\\/" : "";
    case '\b':
        return "\\b";
    case '\f':
        return "\\f";
    case '\n':
        return "\\n";
    case '\r':
        return "\\r";
    case '\t':
        return "\\t";
    default:
        // Bytes from 0x20 up stand as they are, every UTF-8 lead and continuation byte among them.
        if (c >= 0x20) {
            return "";
        }
        scratch[0] = '\\';
        scratch[1] = 'u';
        scratch[2] = '0';
        scratch[3] = '0';
        scratch[4] = kHex[c >> 4];
        scratch[5] = kHex[c & 0x0F];
        return {scratch, 6};
    }
}

// A key or a string value.
void appendText(std::string& out, const std::string& text)
{
    // Valid UTF-8 takes the run-copying path; anything else goes through nlohmann's dump, which
    // writes replacement characters for the bad bytes.
    if (Unicode::isValidUTF8(text)) {
        appendJsonString(out, text);
    } else {
        out += json(text).dump(-1, ' ', false, json::error_handler_t::replace);
    }
}

void appendValue(std::string& out, const json& value)
{
    switch (value.type()) {
    case json::value_t::object: {
        out += '{';
        bool first = true;
        // Members come in the order of nlohmann's object map, which its default object type keeps
        // sorted by key.
        for (const auto& [key, member] : value.get_ref<const json::object_t&>()) {
            // std::exchange returns the old flag and clears it, so a comma goes before every
            // member but the first.
            if (!std::exchange(first, false)) {
                out += ',';
            }
            appendCompactJsonMember(out, key, member);
        }
        out += '}';
        break;
    }
    case json::value_t::array: {
        out += '[';
        bool first = true;
        for (const json& element : value) {
            if (!std::exchange(first, false)) {
                out += ',';
            }
            appendValue(out, element);
        }
        out += ']';
        break;
    }
    case json::value_t::string:
        appendText(out, value.get_ref<const std::string&>());
        break;
    default:  // numbers, booleans and null in nlohmann's own form
        out += value.dump();
        break;
    }
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text, bool escapeSlash)
{
    out += '"';
    // Each escape first flushes the bytes from `plain` up to i, then moves `plain` past byte i.
    std::size_t plain = 0;  // start of the run not yet copied
    char scratch[7];
    for (std::size_t i = 0; i < text.size(); ++i) {
        const std::string_view escape =
            escapeOf(static_cast<unsigned char>(text[i]), escapeSlash, scratch);
        if (escape.empty()) {
            continue;
        }
        // For a"b: at i = 1, "a" is copied, then \", and `plain` becomes 2. The final append after
        // the loop copies "b".
        out.append(text.substr(plain, i - plain));
        out += escape;
        plain = i + 1;
    }
    out.append(text.substr(plain));
    out += '"';
}

std::string compactJsonText(const json& value)
{
    std::string text;
    appendValue(text, value);
    return text;
}

void appendCompactJson(std::string& out, const json& value)
{
    appendValue(out, value);
}

void appendCompactJsonMember(std::string& out, const std::string& key, const json& value)
{
    appendText(out, key);
    out += ':';
    appendValue(out, value);
}

}  // namespace corvane
