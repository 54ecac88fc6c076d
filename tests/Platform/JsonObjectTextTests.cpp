/*
 * Checks that JsonObjectText builds the same text as compactJsonText for the whole object, when it
 * is told each changed key, or told once that everything changed. One object goes through the edit
 * list in order, so each edit starts from what the earlier ones left. The whole list runs once for
 * each of three run lengths.
 */
#include "Platform/JsonObjectText.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Platform/JsonText.h"

namespace corvane {
namespace {

using nlohmann::json;

// Writes one member through appendCompactJsonMember in the form build takes, so members written
// piecemeal match the whole-object text they are compared with.
void appendMember(std::string& out, const std::string& name, const json& value)
{
    appendCompactJsonMember(out, name, value);
}

// Edits of an object, each told to the text as its owner tells it; after each, the text built
// from the kept runs is the text of the whole object built from scratch.
TEST(JsonObjectTextTest, TheTextAfterEachEditIsTheTextOfTheWholeObject)
{
    struct Edit {
        std::string name;
        std::function<void(json& object, JsonObjectText& text)> apply;
    };
    // Each helper edits the object and then reports the same key. erase reports the key even when
    // it was absent, and the "/k99x" edit depends on that.
    const auto set = [](std::string key, json value) {
        return [key, value](json& object, JsonObjectText& text) {
            object[key] = value;
            text.changed(key);
        };
    };
    const auto erase = [](std::string key) {
        return [key](json& object, JsonObjectText& text) {
            object.erase(key);
            text.changed(key);
        };
    };
    const std::vector<Edit> edits{
        {"first members",
         [](json& object, JsonObjectText& text) {
             // Adds thirty members, "/k10" to "/k39". Keys are kept in string order, so "/a" later
             // sorts before all of them, "/z" after them, and "/k205" between "/k20" and "/k21".
             for (int i = 10; i < 40; ++i) {
                 const std::string key = "/k" + std::to_string(i);
                 object[key] = "synced";
                 text.changed(key);
             }
         }},
        {"nothing changed", [](json&, JsonObjectText&) {}},
        {"insert before every run", set("/a", "syncing")},
        {"insert at the end", set("/z", "error")},
        {"insert inside a run", set("/k205", "ignored")},
        {"change a run's first member", set("/k10", "error")},
        {"change a member inside a run", set("/k27", "syncing")},
        {"remove a run's first member", erase("/k13")},
        {"remove a member that is not there", erase("/k99x")},
        {"remove the very first member", erase("/a")},
        {"remove a whole run",
         [](json& object, JsonObjectText& text) {
             for (const char* key : {"/k30", "/k31", "/k32", "/k33"}) {
                 object.erase(key);
                 text.changed(key);
             }
         }},
        {"quotes, backslashes and controls", set("/q\"\\\n\t\x01 \x7f", "synced")},
        {"unicode, precomposed and not", set("/Caf\xC3\xA9 \xF0\x9F\x98\x80 e\xCC\x81", "error")},
        {"not UTF-8", set("/latin \xE9", "syncing")},
        {"a value other than a text", set("/k20", json{{"nested", {1, 2}}})},
        {"many edits in one go",
         [](json& object, JsonObjectText& text) {
             // Touches seventeen keys, i = 0, 3, ..., 48. "/k10", "/k13", "/k16" and "/k19" are
             // set again, while "/k112" onward are new and fall between existing keys.
             for (int i = 0; i < 50; i += 3) {
                 const std::string key = "/k1" + std::to_string(i);
                 object[key] = i % 2 == 0 ? "error" : "synced";
                 text.changed(key);
             }
         }},
        {"replaced as a whole",
         [](json& object, JsonObjectText& text) {
             object = {{"/only", "synced"}, {"/two", "error"}};
             text.changedAll();
         }},
        {"emptied",
         [](json& object, JsonObjectText& text) {
             object = json::object();
             text.changedAll();
         }},
        {"filled again", set("/again", "synced")},
    };
    // Lengths 1 and 3 give many runs; 128 is more members than the object ever holds here.
    for (const std::size_t runLength : {1u, 3u, 128u}) {
        SCOPED_TRACE(runLength);
        json object = json::object();
        JsonObjectText text(runLength);
        EXPECT_EQ(*text.build(object.get_ref<const json::object_t&>(), appendMember), "{}");
        for (const Edit& edit : edits) {
            SCOPED_TRACE(edit.name);
            // The copy lets the check below see whether building again rewrote the earlier text in
            // place.
            const auto before = text.build(object.get_ref<const json::object_t&>(), appendMember);
            const std::string kept = *before;
            edit.apply(object, text);
            EXPECT_EQ(*text.build(object.get_ref<const json::object_t&>(), appendMember),
                      compactJsonText(object));
            // A text handed out stays as it was.
            EXPECT_EQ(*before, kept);
        }
    }
}

}  // namespace
}  // namespace corvane
