// decode() reads the wire records while the parser goes through the text, without a parsed
// document. Its outcome must be exactly that of reading the parsed document with JsonReader:
// the same record, or a DecodingError of the same kind, key path and text. Every text below is
// decoded as every shape, so each one also probes the shapes it was not written for.

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Models/DecodingError.h"
#include "Models/JsonCoding.h"
#include "Models/Models.h"

namespace corvane {
namespace {

template <typename Decode>
std::string outcomeOf(const Decode& decodeText)
{
    try {
        return "decoded " + encode(decodeText());
    } catch (const DecodingError& error) {
        std::ostringstream text;
        text << "failed " << error.kind() << " at \"" << error.codingPath()
             << "\": " << error.localizedDescription();
        return text.str();
    }
}

struct Shape {
    std::string name;
    std::function<std::string(const std::string&)> whileRead;
    std::function<std::string(const std::string&)> fromDocument;
};

template <typename T>
Shape shapeOf(std::string name)
{
    return {std::move(name),
            [](const std::string& text) { return outcomeOf([&] { return decode<T>(text); }); },
            [](const std::string& text) {
                return outcomeOf([&] {
                    const nlohmann::json document = parseJson(text);
                    return JsonReader(document, {}).read<T>();
                });
            }};
}

const std::vector<Shape>& allShapes()
{
    static const std::vector<Shape> shapes = {
        shapeOf<User>("User"),
        shapeOf<Folder>("Folder"),
        shapeOf<FileInfo>("FileInfo"),
        shapeOf<FolderTree>("FolderTree"),
        shapeOf<SyncEvent>("SyncEvent"),
        shapeOf<UploadInitRequest>("UploadInitRequest"),
        shapeOf<UploadInitResponse>("UploadInitResponse"),
        shapeOf<VerifyResponse>("VerifyResponse"),
        shapeOf<FileChangedEvent>("FileChangedEvent"),
        shapeOf<WSMessage>("WSMessage"),
        shapeOf<std::vector<Folder>>("FolderList"),
        shapeOf<std::vector<FileInfo>>("FileList"),
        shapeOf<std::vector<SyncEvent>>("EventList"),
        shapeOf<TextMap>("TextMap"),
        shapeOf<BooleanMap>("BooleanMap"),
    };
    return shapes;
}

const std::string kFile =
    R"({"id":"f1","name":"a.txt","path":"/a.txt","hash":"00","size":3,"version":1,)"
    R"("owner_id":"u","folder_id":"d","created_at":"c","updated_at":"u"})";

std::string fileWith(const std::string& replaced, const std::string& by)
{
    std::string text = kFile;
    text.replace(text.find(replaced), replaced.size(), by);
    return text;
}

const std::vector<std::string> kTexts = {
    // Whole records of each shape.
    kFile,
    "[" + kFile + "," + kFile + "]",
    R"({"id":"r","name":"r","path":"/","children":[{"id":"c","name":"c","path":"/c","files":[)" +
        kFile + R"(]}],"files":[)" + kFile + "]}",
    R"({"id":"d","name":"n","path":"/n","owner_id":"u","parent_id":null,"created_at":"c",)"
    R"("updated_at":"u"})",
    R"({"token":"t","user":{"id":"u","email":"e","name":"n"}})",
    R"({"type":"file_changed","event":{"id":"1","action":"create","version":null,"path":"/a"}})",
    R"({"status":"exists","file":)" + kFile + "}",
    R"({"status":"new","upload_id":"x","file":null})",
    R"({"id":"1","user_id":"u","action":"delete","timestamp":"t","metadata":"{}"})",
    R"({"path":"/a","folder_id":"d","hash":"h","size":1,"base_version":0,"name":"n"})",
    R"({"a":"1","b":"2"})",
    R"({"ok":true,"deleted":false})",
    R"({})",
    R"([])",
    // Values of every JSON type where others are expected, at the top and inside.
    R"(null)",
    R"("text")",
    R"(12)",
    R"(true)",
    fileWith(R"("size":3)", R"("size":"3")"),
    fileWith(R"("size":3)", R"("size":{"n":3})"),
    fileWith(R"("size":3)", R"("size":[3])"),
    fileWith(R"("id":"f1")", R"("id":1)"),
    fileWith(R"("id":"f1")", R"("id":["f1"])"),
    fileWith(R"("id":"f1")", R"("id":null)"),
    fileWith(R"("version":1,)", ""),
    R"({"token":"t","user":"u"})",
    R"({"token":"t","user":["u"]})",
    R"({"type":"file_changed","event":"e"})",
    R"({"type":"file_changed","event":{"action":"create"}})",
    R"({"id":"r","name":"r","path":"/","children":{}})",
    R"({"id":"r","name":"r","path":"/","files":[null]})",
    R"({"id":"r","name":"r","path":"/","files":[)" + kFile + "," + kFile + R"(,7]})",
    // Numbers at the edges of a 64-bit integer, and whole numbers written otherwise.
    fileWith(R"("size":3)", R"("size":9223372036854775807)"),
    fileWith(R"("size":3)", R"("size":9223372036854775808)"),
    fileWith(R"("size":3)", R"("size":-9223372036854775808)"),
    fileWith(R"("size":3)", R"("size":18446744073709551615)"),
    fileWith(R"("size":3)", R"("size":2.0)"),
    fileWith(R"("size":3)", R"("size":1e3)"),
    fileWith(R"("size":3)", R"("size":1.5)"),
    fileWith(R"("size":3)", R"("size":-1)"),
    fileWith(R"("size":3)", R"("size":9.3e18)"),
    // The first failing key in the record's key order decides, wherever it stands in the text.
    R"({"timestamp":1,"user_id":2,"id":"1"})",
    R"({"upload_id":5,"status":6})",
    R"({"files":[1],"children":"c","path":"/","name":"r","id":"r"})",
    R"({"files":[{"size":"x"}],"id":"r","name":"r","path":"/"})",
    fileWith(R"("hash":"00")", R"("hash":0)"),
    R"({"b":1,"a":2,"c":"3"})",
    R"({"z":"1","y":[],"x":{}})",
    R"({"ok":"yes","a":true})",
    // Keys given twice keep their last value, keys outside the record are read and dropped.
    fileWith(R"("id":"f1")", R"("id":1,"id":"f2")"),
    fileWith(R"("id":"f1")", R"("id":"f2","id":null)"),
    fileWith(R"("id":"f1")", R"("id":"f2","id":"f3")"),
    R"({"a":1,"a":"x","b":"y"})",
    R"({"a":"x","a":1})",
    R"({"status":"s","file":)" + kFile + R"(,"file":null})",
    R"({"id":"r","name":"r","path":"/","extra":{"children":[{"x":[1,{"y":null}]}]},"files":[]})",
    // Malformed text counts before any record failure, even one found earlier in the text.
    R"({"id":5,"name":)",
    R"({"size":"x","id":tru})",
    R"([1,2,)",
    R"({"n":1e400})",
    R"({"type":"ping"} x)",
    "",
};

TEST(DecodingWhileReadingTest, EveryTextDecodesAsFromItsParsedDocument)
{
    for (const std::string& text : kTexts) {
        for (const Shape& shape : allShapes()) {
            EXPECT_EQ(shape.whileRead(text), shape.fromDocument(text))
                << shape.name << " of " << text;
        }
    }
}

// A list grows as its elements come; it keeps no more room than they take once it is read.
TEST(DecodingWhileReadingTest, ListsKeepNoSpareRoom)
{
    std::string text = "[";
    for (int i = 0; i < 1000; ++i) {
        text += (i == 0 ? "" : ",") + kFile;
    }
    text += "]";
    const std::vector<FileInfo> files = decode<std::vector<FileInfo>>(text);
    EXPECT_EQ(files.size(), 1000u);
    EXPECT_EQ(files.capacity(), files.size());
}

}  // namespace
}  // namespace corvane
