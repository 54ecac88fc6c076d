#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace corvane {

// JSON text written quickly, for files that are rewritten whole while work runs (the settings
// files with the badge map, the state file): plain text is copied in runs rather than byte by
// byte. Pure functions; thread-safe.

// Appends `text`, which must be UTF-8, as a JSON string: quotes, backslashes and control
// characters escaped ("\n", "\u001f"), "/" too when `escapeSlash`, every other byte as it is.
void appendJsonString(std::string& out, std::string_view text, bool escapeSlash = false);

// The text nlohmann::json::dump(-1, ' ', false, error_handler_t::replace) gives for `value`:
// compact, UTF-8 kept as it is, a string that is not UTF-8 written with replacement characters.
std::string compactJsonText(const nlohmann::json& value);
// Appends compactJsonText(value).
void appendCompactJson(std::string& out, const nlohmann::json& value);
// Appends one member of an object as compactJsonText() writes it: "key":value.
void appendCompactJsonMember(std::string& out, const std::string& key, const nlohmann::json& value);

}  // namespace corvane
