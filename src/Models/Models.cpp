/*
 * Turns the sync server's records into JSON text and back. Text coming in is first scanned for
 * nesting depth, then parsed in one of two ways: parseJson builds a whole nlohmann::json tree, and
 * parseJsonEvents feeds the parser's events through FrameStack into JsonFrame objects. Each record
 * has one tuple of jsonField entries that pairs JSON keys with members, and its encodeJson,
 * decodeJson, jsonFrame and operator<< all read that tuple, so a new member needs only one more
 * entry. Library exceptions leave as DecodingError or EncodingError. The explicit instantiations
 * at the end supply the public encode and decode templates.
 */
#include "Models/Models.h"

#include <ostream>
#include <tuple>

#include "Models/JsonCoding.h"
#include "Platform/Unicode.h"

namespace corvane {

namespace {

// Deeper texts are refused before they are read: decoding nested records (a folder tree nests
// two levels per folder) recurses once per level, and each level lengthens the key path that
// errors carry. 512 leaves room for folder trees 255 folders deep.
constexpr std::size_t kMaxNestingDepth = 512;

// Counts brackets outside strings; stops at the first one past the limit. Malformed text may be
// miscounted, but the parser refuses it anyway.
bool nestsTooDeep(std::string_view text)
{
    // Counts the containers open at this point; brackets inside strings are skipped and do not
    // count.
    std::size_t depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            // A backslash skips the next character, so an escaped quote does not end the string:
            // in "a\"[" the bracket is still inside the string.
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // Pre-increment: exactly 512 open containers pass, and the 513th returns true at once
            // without scanning the rest.
            if (++depth > kMaxNestingDepth) {
                return true;
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    // Unbalanced text also ends up here and is left for the parser to refuse.
    return false;
}

void refuseDeepNesting(std::string_view text)
{
    // Runs before either parse path, so no recursion starts on text that is nested too deep.
    if (nestsTooDeep(text)) {
        throw DecodingError::dataCorrupted("arrays and objects nested more than " +
                                           std::to_string(kMaxNestingDepth) + " deep");
    }
}

// The parser's text for malformed JSON, as users see it: without the library's
// "[json.exception.parse_error.101] " prefix, and made UTF-8, since it quotes the offending bytes.
DecodingError malformed(const std::string& message)
{
    const std::size_t end = message.find("] ");
    return DecodingError::dataCorrupted(
        Unicode::validUTF8(end == std::string::npos ? message : message.substr(end + 2)));
}

// Hands the parser's events to the frames of the containers open at the moment.
class FrameStack {
public:
    // The root sits at the bottom of m_open and is not owned here, so the caller's frame must
    // outlive the parse.
    explicit FrameStack(JsonFrame& root) { m_open.push_back(&root); }

    const std::optional<std::string>& failure() const { return m_failure; }

    // The member names follow the SAX interface that nlohmann::json::sax_parse calls; returning
    // true lets the parse go on.
    bool null() { return scalar(nlohmann::json(nullptr)); }
    bool boolean(bool value) { return scalar(nlohmann::json(value)); }
    bool number_integer(std::int64_t value) { return scalar(nlohmann::json(value)); }
    bool number_unsigned(std::uint64_t value) { return scalar(nlohmann::json(value)); }
    // The number's source text is ignored; only the parsed double reaches the frame.
    bool number_float(double value, const std::string&) { return scalar(nlohmann::json(value)); }
    // Copied, not moved: the parser builds each text in a buffer grown by doubling, which a
    // record keeping it would hold on to (a hash of 64 digits in 120 bytes).
    bool string(std::string& value) { return scalar(nlohmann::json(value)); }
    // Part of the SAX interface, handled like any other scalar.
    bool binary(nlohmann::json::binary_t& value) { return scalar(nlohmann::json(value)); }
    bool start_object(std::size_t) { return open(true); }
    bool key(std::string& key)
    {
        // Goes to the innermost open frame, which is the object frame that start_object pushed.
        m_open.back()->key(key);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(false); }
    bool end_array() { return close(); }
    // parse_error, and out_of_range for a number too large for a double ("1e400").
    bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& error)
    {
        // Returning false stops sax_parse, which then returns false, and parseJsonEvents throws
        // with this text.
        m_failure = error.what();
        return false;
    }

private:
    bool scalar(nlohmann::json&& value)
    {
        // Each scalar goes to the innermost open container, or to the root when the text is a
        // single value.
        m_open.back()->scalar(value);
        return true;
    }

    bool open(bool isObject)
    {
        // The innermost frame makes the child frame for the new container. The child is kept alive
        // in m_owned and becomes the innermost frame.
        m_owned.push_back(m_open.back()->open(isObject));
        m_open.push_back(m_owned.back().get());
        return true;
    }

    bool close()
    {
        // The frame hears close() while it is still alive. The pointer is popped before its owner
        // is freed, so m_open never holds a freed frame.
        m_open.back()->close();
        m_open.pop_back();
        m_owned.pop_back();
        return true;
    }

    // Kept in step: m_open always has one entry more than m_owned, and balanced events never pop
    // the root.
    std::vector<JsonFrame*> m_open;  // the root, then the frames of m_owned
    std::vector<std::unique_ptr<JsonFrame>> m_owned;
    // Empty unless parse_error was called.
    std::optional<std::string> m_failure;
};

}  // namespace

// Builds the whole tree. The depth check runs first because the library's parser recurses once per
// nesting level.
nlohmann::json parseJson(std::string_view text)
{
    refuseDeepNesting(text);
    try {
        return nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& error) {
        // Any library exception leaves as a DecodingError with the cleaned message.
        throw malformed(error.what());
    }
}

// Decodes straight into the frames without building a tree. The root frame's events arrive in text
// order.
void parseJsonEvents(std::string_view text, JsonFrame& root)
{
    refuseDeepNesting(text);
    FrameStack frames(root);
    if (!nlohmann::json::sax_parse(text, &frames)) {
        // Of the callbacks, only parse_error returns false, so a failure message is normally set;
        // the fallback text covers any other false return.
        throw malformed(frames.failure().value_or("unreadable JSON text"));
    }
}

std::string dumpJson(const nlohmann::json& value)
{
    try {
        // dump() uses the strict error handler by default, which throws type_error for a text that
        // is not valid UTF-8.
        return value.dump();
    } catch (const nlohmann::json::type_error&) {
        throw EncodingError("a text is not valid UTF-8");
    }
}

// Each record's keys in its key order, which decoding follows (it differs from the declaration
// order for SyncEvent, UploadInitRequest, UploadInitResponse and FileChangedEvent), so the first
// failing key decides the error. Member order in the written text is not significant.

namespace {

// Each jsonField pairs a key with a member pointer. The same tuple drives encodeFields,
// decodeFields and recordFrame, so every path uses the same keys in the same order.
constexpr auto kUserFields = std::tuple{
    jsonField("id", &User::id),
    jsonField("email", &User::email),
    jsonField("name", &User::name),
};

constexpr auto kFolderFields = std::tuple{
    jsonField("id", &Folder::id),
    jsonField("name", &Folder::name),
    jsonField("path", &Folder::path),
    jsonField("owner_id", &Folder::ownerId),
    jsonField("parent_id", &Folder::parentId),
    jsonField("created_at", &Folder::createdAt),
    jsonField("updated_at", &Folder::updatedAt),
};

constexpr auto kFileInfoFields = std::tuple{
    jsonField("id", &FileInfo::id),
    jsonField("name", &FileInfo::name),
    jsonField("path", &FileInfo::path),
    jsonField("hash", &FileInfo::hash),
    jsonField("size", &FileInfo::size),
    jsonField("version", &FileInfo::version),
    jsonField("owner_id", &FileInfo::ownerId),
    jsonField("folder_id", &FileInfo::folderId),
    jsonField("created_at", &FileInfo::createdAt),
    jsonField("updated_at", &FileInfo::updatedAt),
};

// children and files are lists of FolderTree and FileInfo, so decoding a tree recurses through
// this table and kFileInfoFields.
constexpr auto kFolderTreeFields = std::tuple{
    jsonField("id", &FolderTree::id),       jsonField("name", &FolderTree::name),
    jsonField("path", &FolderTree::path),   jsonField("children", &FolderTree::children),
    jsonField("files", &FolderTree::files),
};

// action and path come before file_id, so if both "action" and "user_id" fail, the error names
// "action".
constexpr auto kSyncEventFields = std::tuple{
    jsonField("id", &SyncEvent::id),
    jsonField("action", &SyncEvent::action),
    jsonField("path", &SyncEvent::path),
    jsonField("metadata", &SyncEvent::metadata),
    jsonField("timestamp", &SyncEvent::timestamp),
    jsonField("file_id", &SyncEvent::fileId),
    jsonField("folder_id", &SyncEvent::folderId),
    jsonField("user_id", &SyncEvent::userId),
};

constexpr auto kUploadInitRequestFields = std::tuple{
    jsonField("path", &UploadInitRequest::path),
    jsonField("hash", &UploadInitRequest::hash),
    jsonField("size", &UploadInitRequest::size),
    jsonField("folder_id", &UploadInitRequest::folderId),
    jsonField("base_version", &UploadInitRequest::baseVersion),
};

// file is checked before upload_id, though the struct declares uploadId first.
constexpr auto kUploadInitResponseFields = std::tuple{
    jsonField("status", &UploadInitResponse::status),
    jsonField("file", &UploadInitResponse::file),
    jsonField("upload_id", &UploadInitResponse::uploadId),
};

constexpr auto kVerifyResponseFields = std::tuple{
    jsonField("token", &VerifyResponse::token),
    jsonField("user", &VerifyResponse::user),
};

// action precedes path and hash, and user_id precedes folder_id, matching the server's key order
// rather than the struct's.
constexpr auto kFileChangedEventFields = std::tuple{
    jsonField("id", &FileChangedEvent::id),
    jsonField("action", &FileChangedEvent::action),
    jsonField("path", &FileChangedEvent::path),
    jsonField("hash", &FileChangedEvent::hash),
    jsonField("version", &FileChangedEvent::version),
    jsonField("timestamp", &FileChangedEvent::timestamp),
    jsonField("user_id", &FileChangedEvent::userId),
    jsonField("folder_id", &FileChangedEvent::folderId),
};

// event nests a FileChangedEvent, which is decoded through kFileChangedEventFields.
constexpr auto kWSMessageFields = std::tuple{
    jsonField("type", &WSMessage::type),
    jsonField("event", &WSMessage::event),
};

}  // namespace

void encodeJson(nlohmann::json& out, const User& value)
{
    // Writes each field through the table; an absent optional member leaves no key behind.
    encodeFields(out, value, kUserFields);
}

User decodeJson(const JsonReader& reader, std::type_identity<User>)
{
    // The type_identity tag picks the overload by the wanted result type, since return types alone
    // cannot overload.
    return decodeFields<User>(reader, kUserFields);
}

std::unique_ptr<JsonFrame> jsonFrame(User& target, std::string path,
                                     std::optional<DecodingError>& error)
{
    // Builds the streaming decoder from the same table, so tree decoding and streaming decoding
    // check keys in the same order.
    return recordFrame(target, std::move(path), error, kUserFields);
}

void encodeJson(nlohmann::json& out, const Folder& value)
{
    encodeFields(out, value, kFolderFields);
}

Folder decodeJson(const JsonReader& reader, std::type_identity<Folder>)
{
    return decodeFields<Folder>(reader, kFolderFields);
}

std::unique_ptr<JsonFrame> jsonFrame(Folder& target, std::string path,
                                     std::optional<DecodingError>& error)
{
    return recordFrame(target, std::move(path), error, kFolderFields);
}

void encodeJson(nlohmann::json& out, const FileInfo& value)
{
    encodeFields(out, value, kFileInfoFields);
}

FileInfo decodeJson(const JsonReader& reader, std::type_identity<FileInfo>)
{
    return decodeFields<FileInfo>(reader, kFileInfoFields);
}

std::unique_ptr<JsonFrame> jsonFrame(FileInfo& target, std::string path,
                                     std::optional<DecodingError>& error)
{
    return recordFrame(target, std::move(path), error, kFileInfoFields);
}

void encodeJson(nlohmann::json& out, const FolderTree& value)
{
    // Recurses through encodeJson for each child tree and file.
    encodeFields(out, value, kFolderTreeFields);
}

FolderTree decodeJson(const JsonReader& reader, std::type_identity<FolderTree>)
{
    return decodeFields<FolderTree>(reader, kFolderTreeFields);
}

std::unique_ptr<JsonFrame> jsonFrame(FolderTree& target, std::string path,
                                     std::optional<DecodingError>& error)
{
    // Nested children get their own frames through FrameStack::open, one per container.
    return recordFrame(target, std::move(path), error, kFolderTreeFields);
}

void encodeJson(nlohmann::json& out, const SyncEvent& value)
{
    encodeFields(out, value, kSyncEventFields);
}

SyncEvent decodeJson(const JsonReader& reader, std::type_identity<SyncEvent>)
{
    return decodeFields<SyncEvent>(reader, kSyncEventFields);
}

std::unique_ptr<JsonFrame> jsonFrame(SyncEvent& target, std::string path,
                                     std::optional<DecodingError>& error)
{
    // The metadata member stays a text field; its content is not parsed here.
    return recordFrame(target, std::move(path), error, kSyncEventFields);
}

void encodeJson(nlohmann::json& out, const UploadInitRequest& value)
{
    encodeFields(out, value, kUploadInitRequestFields);
}

UploadInitRequest decodeJson(const JsonReader& reader, std::type_identity<UploadInitRequest>)
{
    return decodeFields<UploadInitRequest>(reader, kUploadInitRequestFields);
}

std::unique_ptr<JsonFrame> jsonFrame(UploadInitRequest& target, std::string path,
                                     std::optional<DecodingError>& error)
{
    return recordFrame(target, std::move(path), error, kUploadInitRequestFields);
}

void encodeJson(nlohmann::json& out, const UploadInitResponse& value)
{
    encodeFields(out, value, kUploadInitResponseFields);
}

UploadInitResponse decodeJson(const JsonReader& reader, std::type_identity<UploadInitResponse>)
{
    return decodeFields<UploadInitResponse>(reader, kUploadInitResponseFields);
}

std::unique_ptr<JsonFrame> jsonFrame(UploadInitResponse& target, std::string path,
                                     std::optional<DecodingError>& error)
{
    return recordFrame(target, std::move(path), error, kUploadInitResponseFields);
}

void encodeJson(nlohmann::json& out, const VerifyResponse& value)
{
    encodeFields(out, value, kVerifyResponseFields);
}

VerifyResponse decodeJson(const JsonReader& reader, std::type_identity<VerifyResponse>)
{
    return decodeFields<VerifyResponse>(reader, kVerifyResponseFields);
}

std::unique_ptr<JsonFrame> jsonFrame(VerifyResponse& target, std::string path,
                                     std::optional<DecodingError>& error)
{
    return recordFrame(target, std::move(path), error, kVerifyResponseFields);
}

void encodeJson(nlohmann::json& out, const FileChangedEvent& value)
{
    encodeFields(out, value, kFileChangedEventFields);
}

FileChangedEvent decodeJson(const JsonReader& reader, std::type_identity<FileChangedEvent>)
{
    return decodeFields<FileChangedEvent>(reader, kFileChangedEventFields);
}

std::unique_ptr<JsonFrame> jsonFrame(FileChangedEvent& target, std::string path,
                                     std::optional<DecodingError>& error)
{
    return recordFrame(target, std::move(path), error, kFileChangedEventFields);
}

void encodeJson(nlohmann::json& out, const WSMessage& value)
{
    encodeFields(out, value, kWSMessageFields);
}

WSMessage decodeJson(const JsonReader& reader, std::type_identity<WSMessage>)
{
    return decodeFields<WSMessage>(reader, kWSMessageFields);
}

std::unique_ptr<JsonFrame> jsonFrame(WSMessage& target, std::string path,
                                     std::optional<DecodingError>& error)
{
    // A nested event is streamed through the FileChangedEvent table.
    return recordFrame(target, std::move(path), error, kWSMessageFields);
}

namespace {

// Printing must never fail, so bytes that are not UTF-8 are shown replaced.
template <typename T>
std::ostream& print(std::ostream& out, const T& value)
{
    nlohmann::json json;
    // encodeValue is used instead of encodeJson so that the same generic path used for nested
    // values fills the tree.
    encodeValue(json, value);
    // No indentation and ensure_ascii off. error_handler_t::replace writes U+FFFD for bytes that
    // are not UTF-8 instead of throwing.
    return out << json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const User& value)
{
    // Every operator<< forwards to print, so log output matches the encoded form apart from
    // replaced bytes.
    return print(out, value);
}

std::ostream& operator<<(std::ostream& out, const Folder& value)
{
    return print(out, value);
}

std::ostream& operator<<(std::ostream& out, const FileInfo& value)
{
    return print(out, value);
}

std::ostream& operator<<(std::ostream& out, const FolderTree& value)
{
    return print(out, value);
}

std::ostream& operator<<(std::ostream& out, const SyncEvent& value)
{
    return print(out, value);
}

std::ostream& operator<<(std::ostream& out, const UploadInitRequest& value)
{
    return print(out, value);
}

std::ostream& operator<<(std::ostream& out, const UploadInitResponse& value)
{
    return print(out, value);
}

std::ostream& operator<<(std::ostream& out, const VerifyResponse& value)
{
    return print(out, value);
}

std::ostream& operator<<(std::ostream& out, const FileChangedEvent& value)
{
    return print(out, value);
}

std::ostream& operator<<(std::ostream& out, const WSMessage& value)
{
    return print(out, value);
}

// The public encode() and decode() for every record, every list of records and the two maps.
#define CORVANE_INSTANTIATE_CODING(Type)                                                           \
    template std::string encode<Type>(const Type&);                                                \
    template Type decode<Type>(std::string_view);                                                  \
    template std::string encode<std::vector<Type>>(const std::vector<Type>&);                      \
    template std::vector<Type> decode<std::vector<Type>>(std::string_view);

// The header only declares encode and decode, so callers link against these instantiations; a new
// record type needs its own line here.
CORVANE_INSTANTIATE_CODING(User)
CORVANE_INSTANTIATE_CODING(Folder)
CORVANE_INSTANTIATE_CODING(FileInfo)
CORVANE_INSTANTIATE_CODING(FolderTree)
CORVANE_INSTANTIATE_CODING(SyncEvent)
CORVANE_INSTANTIATE_CODING(UploadInitRequest)
CORVANE_INSTANTIATE_CODING(UploadInitResponse)
CORVANE_INSTANTIATE_CODING(VerifyResponse)
CORVANE_INSTANTIATE_CODING(FileChangedEvent)
CORVANE_INSTANTIATE_CODING(WSMessage)
template std::string encode<TextMap>(const TextMap&);
// The maps are instantiated only as whole values; no list of maps is provided.
template TextMap decode<TextMap>(std::string_view);
template std::string encode<BooleanMap>(const BooleanMap&);
// A BooleanMap decodes only when every member's value is a JSON boolean.
template BooleanMap decode<BooleanMap>(std::string_view);

#undef CORVANE_INSTANTIATE_CODING

}  // namespace corvane
