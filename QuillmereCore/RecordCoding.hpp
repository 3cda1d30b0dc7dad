#pragma once
#include "QuillmereCore/Mount.hpp"  // DecodingError

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace qm {

namespace sql {
class Statement;
}

namespace coding {

// Reads the fields of a stored record by column name. A required column that is missing or NULL,
// or a value of the wrong type, throws DecodingError; an optional one reads as nothing.
class RowReader {
public:
    RowReader(const sql::Statement& row, const char* record) : row_(row), record_(record) {}
    std::string text(const char* column) const;
    std::int64_t integer(const char* column) const;
    std::optional<std::string> optionalText(const char* column) const;
    std::optional<std::int64_t> optionalInteger(const char* column) const;

private:
    int present(const char* column) const;  // index, or -1 when missing or NULL
    const sql::Statement& row_;
    const char* record_;
};

// The same over a JSON object whose keys are the column names.
class JsonReader {
public:
    JsonReader(const nlohmann::json& object, const char* record);
    std::string text(const char* key) const;
    std::int64_t integer(const char* key) const;
    std::optional<std::string> optionalText(const char* key) const;
    std::optional<std::int64_t> optionalInteger(const char* key) const;

private:
    const nlohmann::json* present(const char* key) const;
    const nlohmann::json& object_;
    const char* record_;
};

}  // namespace coding
}  // namespace qm
