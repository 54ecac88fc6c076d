/*
 * Binds the private REST bodies to their JSON keys through one field table per record. Each table
 * serves that record's encoder, its decoder and its streaming frame. The three therefore always
 * agree on which keys exist, and adding or renaming a field means editing only its table.
 */
#include "API/APIRecords.h"

#include <tuple>

#include "Models/JsonCoding.h"

namespace corvane {
namespace {

// The keys are the wire names in snake_case; each one is paired with the member it fills or reads.
constexpr auto kCreateFolderRequestFields = std::tuple{
    jsonField("name", &CreateFolderRequest::name),
    jsonField("parent_id", &CreateFolderRequest::parent_id),
};

constexpr auto kDeleteRequestFields = std::tuple{
    jsonField("path", &DeleteRequest::path),
    jsonField("folder_id", &DeleteRequest::folder_id),
};

// Only "file" is listed, so any other keys in the chunk answer are never copied into the record.
constexpr auto kChunkResponseFields = std::tuple{
    jsonField("file", &ChunkResponse::file),
};

}  // namespace

void encodeJson(nlohmann::json& out, const CreateFolderRequest& value)
{
    encodeFields(out, value, kCreateFolderRequestFields);
}

void encodeJson(nlohmann::json& out, const DeleteRequest& value)
{
    encodeFields(out, value, kDeleteRequestFields);
}

void encodeJson(nlohmann::json& out, const ChunkResponse& value)
{
    encodeFields(out, value, kChunkResponseFields);
}

CreateFolderRequest decodeJson(const JsonReader& reader, std::type_identity<CreateFolderRequest>)
{
    return decodeFields<CreateFolderRequest>(reader, kCreateFolderRequestFields);
}

// The streaming counterpart of decodeJson above, built from the same table, so both accept the
// same keys.
std::unique_ptr<JsonFrame> jsonFrame(CreateFolderRequest& target, std::string path,
                                     std::optional<DecodingError>& error)
{
    return recordFrame(target, std::move(path), error, kCreateFolderRequestFields);
}

DeleteRequest decodeJson(const JsonReader& reader, std::type_identity<DeleteRequest>)
{
    return decodeFields<DeleteRequest>(reader, kDeleteRequestFields);
}

std::unique_ptr<JsonFrame> jsonFrame(DeleteRequest& target, std::string path,
                                     std::optional<DecodingError>& error)
{
    return recordFrame(target, std::move(path), error, kDeleteRequestFields);
}

ChunkResponse decodeJson(const JsonReader& reader, std::type_identity<ChunkResponse>)
{
    return decodeFields<ChunkResponse>(reader, kChunkResponseFields);
}

std::unique_ptr<JsonFrame> jsonFrame(ChunkResponse& target, std::string path,
                                     std::optional<DecodingError>& error)
{
    return recordFrame(target, std::move(path), error, kChunkResponseFields);
}

}  // namespace corvane
