#pragma once

#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace corvane {

// Decodes one JSON object or array while the parser reads it, so that no document of the
// whole text is built: the parser hands the frame of the innermost open container each
// member's key, each scalar value and the start of each nested container, and tells it when its
// container ends. A frame whose value does not fit its record keeps the failure and goes on
// reading to the end, so that malformed text later on is still reported first. Records decode
// this way through an overload `std::unique_ptr<JsonFrame> jsonFrame(T& target, std::string path,
// std::optional<DecodingError>& error)` found by argument-dependent lookup: the frame fills
// `target` and, when the value does not decode, sets `error` by the time it is closed.
// Used by one parse on one thread.
class JsonFrame {
public:
    virtual ~JsonFrame() = default;

    // The key of the member whose value comes next (objects only).
    virtual void key(std::string& key) = 0;
    // A null, boolean, number or string value; the frame may move from it.
    virtual void scalar(nlohmann::json& value) = 0;
    // A nested object or array begins; the frame returned receives what it holds.
    virtual std::unique_ptr<JsonFrame> open(bool isObject) = 0;
    // The container ended.
    virtual void close() = 0;
};

}  // namespace corvane
